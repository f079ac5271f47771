// Media times, the host clock, video format descriptions and sample buffers: what a captured or
// sent frame travels in.
#pragma once

#include <cstdint>
#include <memory>

#include "orvanta/platform/core_video.h"
#include "orvanta/platform/status.h"

namespace orvanta::platform::cm {

struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool valid = false;

  static constexpr Time invalid() { return {}; }
  static constexpr Time make(std::int64_t value, std::int32_t timescale) {
    return {value, timescale, true};
  }
  bool operator==(const Time&) const = default;
};

struct SampleTiming {
  Time duration;
  Time presentation;
  Time decode;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
};
using ClockRef = std::shared_ptr<const Clock>;

// The host time clock (shared; holding the pointer retains it).
ClockRef host_time_clock();

class FormatDescription {
 public:
  virtual ~FormatDescription() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t pixel_format() const = 0;
};
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

template <typename T>
struct Made {
  OSStatus status = kNoErr;
  T value;  // may be empty even with a zero status
};

Made<FormatDescriptionRef> create_video_format_description(const cv::PixelBufferRef& image);

class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  // The image the sample holds; empty for a sample without one.
  virtual cv::PixelBufferRef image_buffer() const = 0;
  virtual FormatDescriptionRef format_description() const = 0;
  virtual SampleTiming timing() const = 0;
};
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

// A sample holding `image` (the sample keeps it alive).
Made<SampleBufferRef> create_sample_buffer_for_image(const cv::PixelBufferRef& image,
                                                     bool data_ready,
                                                     const FormatDescriptionRef& format,
                                                     const SampleTiming& timing);

}  // namespace orvanta::platform::cm
