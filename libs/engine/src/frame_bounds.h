// Whether a frame's buffer holds the rows its size and stride promise, checked without any
// multiplication that could overflow on a hostile stride or height.
#pragma once

#include <cstdint>

#include "orvanta/core/frame.h"

namespace orvanta::engine::detail {

// `full_stride` also requires rows not to overlap (stride at least width x 4); without it the
// check is only that every row's width x 4 bytes lie inside the buffer.
inline bool holds_rows(const core::VideoFrame& frame, bool full_stride) {
  if (full_stride) return frame.is_readable();
  if (frame.width == 0 || frame.height == 0) return false;
  const std::uint64_t row = std::uint64_t{frame.width} * 4;
  if (frame.data.size() < row) return false;
  if (frame.height == 1) return true;
  const std::uint64_t rest = frame.data.size() - row;
  return frame.stride <= rest / (frame.height - 1);
}

}  // namespace orvanta::engine::detail
