// Frame checks and the row copy into a pixel buffer: every size is checked before a byte moves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/core/device.h"
#include "orvanta/core/frame.h"

namespace orvanta::vdevice_macos::pixels {

// A frame the camera accepts: 1280 x 720, stride of at least one row, and bytes for every row.
core::DeviceResult validate_frame(const core::VideoFrame& frame);

// Copies `height` rows of `width` BGRA pixels between buffers of the given lengths and strides.
core::DeviceResult copy_bgra_rows(const std::uint8_t* source, std::size_t source_length,
                                  std::size_t source_stride, std::uint8_t* destination,
                                  std::size_t destination_length, std::size_t destination_stride,
                                  std::uint32_t width, std::uint32_t height);

}  // namespace orvanta::vdevice_macos::pixels
