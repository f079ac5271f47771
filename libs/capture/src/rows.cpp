#include "orvanta/capture/rows.h"

#include <cstring>

namespace orvanta::capture::rows {

std::optional<core::VideoFrame> frame_from_bgra_rows(const std::uint8_t* source, std::size_t length,
                                                     std::size_t stride, std::uint32_t width,
                                                     std::uint32_t height,
                                                     std::uint64_t timestamp) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (source == nullptr || width == 0 || height == 0 || stride < row) return std::nullopt;
  // Larger than any frame can be made: the copy would run past the new frame.
  if (width > core::VideoFrame::kMaxSide || height > core::VideoFrame::kMaxSide) {
    return std::nullopt;
  }
  // The last row needs only its own bytes; the product is checked so it cannot wrap.
  const std::size_t rows_before = height - 1;
  if (rows_before != 0 && stride > (SIZE_MAX - row) / rows_before) return std::nullopt;
  if (length < row + stride * rows_before) return std::nullopt;
  // Every row is copied over, so the new bytes are left unset rather than zero-filled first.
  auto frame = core::VideoFrame::new_bgra_unset(width, height, timestamp);
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(frame.data.data() + y * row, source + y * stride, row);
  }
  return frame;
}

}  // namespace orvanta::capture::rows
