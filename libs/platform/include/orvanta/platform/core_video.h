// Pixel buffers and pixel-buffer pools, as the capture, virtual-camera and vision adapters use
// them. A buffer is shared by whoever holds it (a retain is a copy of the pointer), and its bytes
// are reachable only between a lock and an unlock of its base address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/status.h"

namespace orvanta::platform::cv {

inline constexpr std::uint32_t kPixelFormatBGRA = core::camera_extension::fourcc("BGRA");
// One 8-bit component per pixel (a person mask).
inline constexpr std::uint32_t kPixelFormatOneComponent8 = core::camera_extension::fourcc("L008");

inline constexpr CVReturn kSuccess = 0;
inline constexpr CVReturn kErrorInvalidArgument = -6661;
inline constexpr CVReturn kErrorAllocationFailed = -6662;

class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t pixel_format() const = 0;
  virtual std::size_t bytes_per_row() const = 0;
  // Reachable bytes: bytes_per_row() x height().
  virtual std::size_t data_size() const = 0;
  virtual CVReturn lock_base_address(bool read_only) = 0;
  virtual CVReturn unlock_base_address(bool read_only) = 0;
  // The first byte while locked; null when not locked or when the buffer has no memory.
  virtual std::uint8_t* base_address() = 0;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

template <typename T>
struct Made {
  CVReturn status = kSuccess;
  T value;  // may be empty even with a zero status
};

// A buffer of the given size and format, rows possibly padded.
Made<PixelBufferRef> create_pixel_buffer(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t pixel_format);

struct PoolAttributes {
  std::int32_t minimum_buffer_count = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t pixel_format = 0;
  bool iosurface_backed = false;
};

class PixelBufferPool {
 public:
  virtual ~PixelBufferPool() = default;
  virtual Made<PixelBufferRef> create_pixel_buffer() = 0;
};

using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

Made<PixelBufferPoolRef> create_pixel_buffer_pool(const PoolAttributes& attributes);

}  // namespace orvanta::platform::cv
