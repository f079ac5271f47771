// Pixel buffers in memory. Rows are padded to 64 bytes as real pixel buffers often are, so an
// adapter that assumes packed rows shows its fault here too.
#include "orvanta/platform/core_video.h"

#include <vector>

#include "faults.h"
#include "orvanta/platform/sim/control.h"

namespace orvanta::platform::cv {
namespace {

std::size_t bytes_per_pixel(std::uint32_t format) {
  return format == kPixelFormatOneComponent8 ? 1 : 4;
}

class SimPixelBuffer final : public PixelBuffer {
 public:
  SimPixelBuffer(std::uint32_t width, std::uint32_t height, std::uint32_t format)
      : width_(width),
        height_(height),
        format_(format),
        row_((static_cast<std::size_t>(width) * bytes_per_pixel(format) + 63) / 64 * 64),
        bytes_(row_ * height, 0) {}

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t pixel_format() const override { return format_; }
  std::size_t bytes_per_row() const override { return row_; }
  std::size_t data_size() const override { return bytes_.size(); }

  CVReturn lock_base_address(bool) override {
    if (const auto status = sim::check("CVPixelBufferLockBaseAddress")) return status;
    ++locks_;
    return kSuccess;
  }
  CVReturn unlock_base_address(bool) override {
    if (locks_ == 0) return kErrorInvalidArgument;
    --locks_;
    return kSuccess;
  }
  std::uint8_t* base_address() override {
    return locks_ > 0 && !bytes_.empty() ? bytes_.data() : nullptr;
  }

  int locks() const { return locks_; }

 private:
  std::uint32_t width_, height_, format_;
  std::size_t row_;
  std::vector<std::uint8_t> bytes_;
  int locks_ = 0;
  sim::LiveCount live_{"pixel_buffer"};
};

Made<PixelBufferRef> make(std::string_view call, std::uint32_t width, std::uint32_t height,
                          std::uint32_t format) {
  const auto status = sim::check(call);
  if (status == sim::kAnswerMissing) return {kSuccess, nullptr};
  if (status != 0) return {status, nullptr};
  if (width == 0 || height == 0) return {kErrorInvalidArgument, nullptr};
  return {kSuccess, std::make_shared<SimPixelBuffer>(width, height, format)};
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

}  // namespace orvanta::platform::cv
