// The capture library's bodies over the system's capture calls: listing, camera access, opening
// a camera with its format choice, and AvCapture, the camera that delivers the frames.
#pragma once

#include <memory>

#include "orvanta/capture/lib.h"
#include "orvanta/capture/queue.h"
#include "orvanta/platform/av_capture.h"

namespace orvanta::capture::macos {

Result<std::vector<CameraInfo>> list_cameras();
void request_camera_permission(PermissionCallback callback);
Result<std::unique_ptr<CameraCapture>> open_camera(std::string_view id, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps);

// Microseconds from a presentation time; 0 when the time is not usable or does not fit.
std::uint64_t timestamp_micros(platform::cm::Time time);

// The preset for an asked width when no device format could be chosen.
platform::av::SessionPreset preset_for_width(std::uint32_t width);

// The frame duration for rate `rate` inside `range`: the range's own durations at its ends.
platform::cm::Time frame_duration(double rate, const platform::av::FrameRateRange& range);

// Sets the device's nearest format and rate; false when it has none or cannot be locked.
bool select_format(platform::av::Device& device, std::uint32_t width, std::uint32_t height,
                   std::uint32_t fps);
void use_preset(platform::av::CaptureSession& session, std::uint32_t width);

// The sample-buffer delegate: packs each BGRA sample into a frame for the queue.
class OrvantaFrameDelegate final : public platform::av::SampleBufferDelegate {
 public:
  explicit OrvantaFrameDelegate(std::shared_ptr<FrameQueue> frames) : frames_(std::move(frames)) {}
  void capture_output_did_output_sample_buffer(
      const platform::cm::SampleBufferRef& sample) override;

 private:
  std::shared_ptr<FrameQueue> frames_;
};

class AvCapture final : public CameraCapture {
 public:
  struct Parts {
    std::string name;
    platform::av::CaptureSessionRef session;
    platform::av::VideoDataOutputRef output;
    std::shared_ptr<FrameQueue> frames;
    platform::av::DeviceInputRef input;
    std::shared_ptr<OrvantaFrameDelegate> delegate;
    platform::av::SerialQueueRef queue;
  };
  explicit AvCapture(Parts parts) : p_(std::move(parts)) {}
  ~AvCapture() override;
  AvCapture(const AvCapture&) = delete;
  AvCapture& operator=(const AvCapture&) = delete;

  Result<void> start() override;
  Result<std::optional<core::VideoFrame>> next_frame(std::chrono::nanoseconds timeout) override;
  void stop() override;
  std::string name() const override { return p_.name; }

 private:
  Parts p_;
  bool running_ = false;
};

}  // namespace orvanta::capture::macos
