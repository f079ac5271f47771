// Row packing: a camera buffer's padded BGRA rows copied into a packed frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvanta/core/frame.h"

namespace orvanta::capture::rows {

// A packed frame (stride width x 4) of the first width x 4 bytes of each source row, or none
// when the sizes do not describe a complete picture inside `length` bytes.
std::optional<core::VideoFrame> frame_from_bgra_rows(const std::uint8_t* source, std::size_t length,
                                                     std::size_t stride, std::uint32_t width,
                                                     std::uint32_t height, std::uint64_t timestamp);

}  // namespace orvanta::capture::rows
