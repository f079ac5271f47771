/*
 * Checks frames against the camera's fixed size and copies pixel rows between buffers whose
 * strides may differ. validate_frame judges the source before a pixel buffer is taken, and
 * copy_bgra_rows then checks both sides against the real destination. Both work out lengths in 128
 * bits.
 */
#include "pixels.h"

#include <cstring>
#include <string>

#include "orvanta/core/camera_extension.h"

namespace orvanta::vdevice_macos::pixels {
namespace cam = core::camera_extension;

namespace {

__extension__ typedef unsigned __int128 Wide;

// std::to_string has no 128-bit overload, so the digits are made here, last one first. The loop
// body runs before the test so that zero gives "0".
std::string decimal(Wide value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// row + stride x (rows - 1), without wrapping: a huge stride must read as "too small", never as
// a short length that passes.
Wide span_of(std::size_t row, std::size_t stride, std::uint32_t rows) {
  // The last row needs its pixels but not its padding: 5120 + 6000 x 719 = 4319120 bytes for a
  // 1280 x 720 frame with stride 6000. `rows` must be at least 1, because rows - 1 wraps at zero.
  return Wide(row) + Wide(stride) * Wide(rows - 1);
}

core::DeviceResult invalid(std::string text) {
  return std::unexpected(core::OrvantaError::invalid_input(std::move(text)));
}

}  // namespace

core::DeviceResult validate_frame(const core::VideoFrame& frame) {
  if (frame.width != cam::kFrameWidth || frame.height != cam::kFrameHeight) {
    return invalid("frame is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                   " but the camera needs " + std::to_string(cam::kFrameWidth) + "x" +
                   std::to_string(cam::kFrameHeight));
  }
  constexpr std::size_t kRow = std::size_t{cam::kFrameWidth} * 4;
  if (frame.stride < kRow) {
    return invalid("frame stride " + std::to_string(frame.stride) + " is smaller than one row (" +
                   std::to_string(kRow) + " bytes)");
  }
  const Wide needed = span_of(kRow, frame.stride, cam::kFrameHeight);
  if (Wide(frame.data.size()) < needed) {
    return invalid("frame data has " + std::to_string(frame.data.size()) + " bytes but " +
                   decimal(needed) + " are needed");
  }
  return {};
}

core::DeviceResult copy_bgra_rows(const std::uint8_t* source, std::size_t source_length,
                                  std::size_t source_stride, std::uint8_t* destination,
                                  std::size_t destination_length, std::size_t destination_stride,
                                  std::uint32_t width, std::uint32_t height) {
  const std::size_t row = std::size_t{width} * 4;
  if (destination_stride < row || source_stride < row) {
    return invalid("row stride is smaller than one row of pixels");
  }
  // Must stay ahead of the span_of calls, which cannot take zero rows.
  if (height == 0) return {};
  if (Wide(source_length) < span_of(row, source_stride, height) ||
      Wide(destination_length) < span_of(row, destination_stride, height)) {
    return invalid("pixel buffer is too small for the frame");
  }
  if (row == 0) return {};
  // Moves the pixels of each row and leaves the destination's padding as it was.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(destination + std::size_t{y} * destination_stride,
                source + std::size_t{y} * source_stride, row);
  }
  return {};
}

}  // namespace orvanta::vdevice_macos::pixels
