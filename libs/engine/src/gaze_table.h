// The gaze-warp weight table built into the program: kTableFloats little-endian floats,
// generated at build time and compiled in as one constant.
#pragma once

#include <cstddef>
#include <span>

namespace orvanta::engine::gaze::detail {

std::span<const std::byte> builtin_table();

}  // namespace orvanta::engine::gaze::detail
