// Pixel buffers and pools in memory.
#include "orvanta/platform/core_video.h"

#include <vector>

#include "faults.h"
#include "orvanta/platform/sim/control.h"
#include "pixel_buffer.h"

namespace orvanta::platform {
namespace sim {
namespace {

std::size_t bytes_per_pixel(std::uint32_t format) {
  return format == cv::kPixelFormatOneComponent8 ? 1 : 4;
}

BufferShape padded(BufferShape shape) {
  if (shape.bytes_per_row == 0) {
    shape.bytes_per_row =
        (static_cast<std::size_t>(shape.width) * bytes_per_pixel(shape.pixel_format) + 63) / 64 *
        64;
  }
  return shape;
}

}  // namespace

SimPixelBuffer::SimPixelBuffer(const BufferShape& shape)
    : shape_(padded(shape)),
      bytes_(shape_.no_memory ? 0 : shape_.bytes_per_row * shape_.height, 0) {}

SimPixelBuffer::~SimPixelBuffer() {
  if (shape_.locks_held) *shape_.locks_held -= locks_;
}

CVReturn SimPixelBuffer::lock_base_address(bool) {
  if (const auto status = check("CVPixelBufferLockBaseAddress")) return status;
  ++locks_;
  if (shape_.locks_held) ++*shape_.locks_held;
  return cv::kSuccess;
}

CVReturn SimPixelBuffer::unlock_base_address(bool) {
  if (locks_ == 0) return cv::kErrorInvalidArgument;
  --locks_;
  if (shape_.locks_held) --*shape_.locks_held;
  return cv::kSuccess;
}

std::uint8_t* SimPixelBuffer::base_address() {
  return locks_ > 0 && !bytes_.empty() ? bytes_.data() : nullptr;
}

}  // namespace sim

namespace cv {
namespace {

Made<PixelBufferRef> make(std::string_view call, std::uint32_t width, std::uint32_t height,
                          std::uint32_t format) {
  const auto status = sim::check(call);
  if (status == sim::kAnswerMissing) return {kSuccess, nullptr};
  if (status != 0) return {status, nullptr};
  if (width == 0 || height == 0) return {kErrorInvalidArgument, nullptr};
  return {kSuccess, std::make_shared<sim::SimPixelBuffer>(sim::BufferShape{width, height, format})};
}

class SimPool final : public PixelBufferPool {
 public:
  explicit SimPool(const PoolAttributes& a) : attributes_(a) {}
  Made<PixelBufferRef> create_pixel_buffer() override {
    return make("CVPixelBufferPoolCreatePixelBuffer", static_cast<std::uint32_t>(attributes_.width),
                static_cast<std::uint32_t>(attributes_.height), attributes_.pixel_format);
  }

 private:
  PoolAttributes attributes_;
  sim::LiveCount live_{"pixel_buffer_pool"};
};

}  // namespace

Made<PixelBufferRef> create_pixel_buffer(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t pixel_format) {
  return make("CVPixelBufferCreate", width, height, pixel_format);
}

Made<PixelBufferPoolRef> create_pixel_buffer_pool(const PoolAttributes& attributes) {
  const auto status = sim::check("CVPixelBufferPoolCreate");
  if (status == sim::kAnswerMissing) return {kSuccess, nullptr};
  if (status != 0) return {status, nullptr};
  if (attributes.width <= 0 || attributes.height <= 0) return {kErrorInvalidArgument, nullptr};
  return {kSuccess, std::make_shared<SimPool>(attributes)};
}

}  // namespace cv
}  // namespace orvanta::platform
