// Host clock on the steady clock in nanoseconds; format descriptions and samples as plain records.
#include "orvanta/platform/core_media.h"

#include <chrono>

#include "faults.h"
#include "orvanta/platform/sim/control.h"

namespace orvanta::platform::cm {
namespace {

// The steady clock never steps back when the wall clock is set, so the difference of two readings
// is a real duration. Its epoch is unspecified, so a reading is not a date.
class HostClock final : public Clock {
 public:
  Time now() const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // The scale must match the cast above: 1'500'000'000 ticks at 1'000'000'000 a second are 1.5
    // s.
    return Time::make(ns, 1'000'000'000);
  }
};

// Holds plain numbers copied from the image when it was made, so a format keeps no hold on the
// pixel buffer it describes.
class SimFormat final : public FormatDescription {
 public:
  SimFormat(std::uint32_t w, std::uint32_t h, std::uint32_t f) : w_(w), h_(h), f_(f) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::uint32_t pixel_format() const override { return f_; }

 private:
  std::uint32_t w_, h_, f_;
  sim::LiveCount live_{"format_description"};
};

// Shares ownership of the image and the format, so both live at least as long as the sample.
class SimSample final : public SampleBuffer {
 public:
  SimSample(cv::PixelBufferRef image, FormatDescriptionRef format, SampleTiming timing)
      : image_(std::move(image)), format_(std::move(format)), timing_(timing) {}
  cv::PixelBufferRef image_buffer() const override { return image_; }
  FormatDescriptionRef format_description() const override { return format_; }
  SampleTiming timing() const override { return timing_; }

 private:
  cv::PixelBufferRef image_;
  FormatDescriptionRef format_;
  SampleTiming timing_;
  sim::LiveCount live_{"sample_buffer"};
};

}  // namespace

ClockRef host_time_clock() {
  // Made on the first call and shared from then on; the language makes this initialisation happen
  // once even when threads race to it.
  static const ClockRef clock = std::make_shared<HostClock>();
  return clock;
}

Made<FormatDescriptionRef> create_video_format_description(const cv::PixelBufferRef& image) {
  // Asked before the arguments are looked at, so a call with a null image still counts and a
  // scripted status wins over the parameter error.
  const auto status = sim::check("CMVideoFormatDescriptionCreateForImageBuffer");
  // This script answers success with no object, so a caller has to test the reference as well as
  // the status.
  if (status == sim::kAnswerMissing) return {kNoErr, nullptr};
  if (status != 0) return {status, nullptr};
  if (!image) return {-12710, nullptr};  // an invalid parameter
  return {kNoErr,
          std::make_shared<SimFormat>(image->width(), image->height(), image->pixel_format())};
}

Made<SampleBufferRef> create_sample_buffer_for_image(const cv::PixelBufferRef& image,
                                                     bool data_ready,
                                                     const FormatDescriptionRef& format,
                                                     const SampleTiming& timing) {
  const auto status = sim::check("CMSampleBufferCreateForImageBuffer");
  if (status == sim::kAnswerMissing) return {kNoErr, nullptr};
  if (status != 0) return {status, nullptr};
  // A sample is made only with its data ready; a missing image, a missing format and data not
  // ready share one status.
  if (!image || !format || !data_ready) return {-12710, nullptr};
  return {kNoErr, std::make_shared<SimSample>(image, format, timing)};
}

}  // namespace orvanta::platform::cm
