/*
 * Holds a frame's pixels in a byte buffer, builds BGRA frames on it and checks that a frame's
 * sides and stride fit its bytes. The buffer's filling methods go through the plain resize, which
 * leaves new bytes unset, and the zeroed frame is the unset one with a fill over it.
 */
#include "orvanta/core/frame.h"

#include <algorithm>
#include <cstring>

namespace orvanta::core {

// Grows to exactly n and keeps the block when shrinking, so bytes past the old size can be stale
// or unset.
void FrameBytes::resize(std::size_t n) {
  if (n > capacity_) {
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
    capacity_ = n;
  }
  size_ = n;
}

void FrameBytes::resize(std::size_t n, std::uint8_t value) {
  const std::size_t old = size_;
  resize(n);
  if (n > old) std::memset(bytes_.get() + old, value, n - old);
}

void FrameBytes::assign(std::size_t n, std::uint8_t value) {
  // With the old size dropped, resize copies nothing and the fill covers all n bytes.
  size_ = 0;
  resize(n, value);
}

bool operator==(const FrameBytes& a, const FrameBytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
}

VideoFrame VideoFrame::new_bgra_unset(std::uint32_t width, std::uint32_t height,
                                      std::uint64_t timestamp) {
  // A larger side is cut without an error; the frame's own width and height tell the real size.
  width = std::min(width, kMaxSide);
  height = std::min(height, kMaxSide);
  VideoFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = static_cast<std::size_t>(width) * 4;
  frame.timestamp = timestamp;
  frame.data = FrameBytes(frame.stride * height);
  return frame;
}

VideoFrame VideoFrame::new_bgra(std::uint32_t width, std::uint32_t height,
                                std::uint64_t timestamp) {
  VideoFrame frame = new_bgra_unset(width, height, timestamp);
  std::fill(frame.data.begin(), frame.data.end(), std::uint8_t{0});
  return frame;
}

bool VideoFrame::is_readable() const {
  if (width == 0 || height == 0) return false;
  const std::uint64_t row = static_cast<std::uint64_t>(width) * 4;
  if (stride < row || data.size() < row) return false;
  // The last row needs only width x 4 bytes, not a whole stride; dividing instead of
  // multiplying keeps a hostile stride or height from overflowing the check.
  if (height == 1) return true;
  // Width 2, height 3, stride 10: row is 8, so 28 bytes pass (20 / 2 = 10) and 27 fail (19 / 2 =
  // 9).
  return stride <= (data.size() - row) / (height - 1);
}

}  // namespace orvanta::core
