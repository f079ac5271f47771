// Test control of the capture stand-in: the cameras the system has, the camera-access answer,
// frames handed to running sessions by hand, and what the sessions did.
// After sim::reset() there is one camera, the synthetic camera, and access is authorized.
//
// Calls that fail_call() can script (any non-zero status): "AVMediaTypeVideo" (the constant is
// missing), "AVCaptureDeviceDiscoverySession.devices" (no devices),
// "AVCaptureDevice.deviceWithUniqueID" (none), "lockForConfiguration" (an error with that code),
// "AVCaptureDeviceInput.deviceInputWithDevice" (an error with that code), "AVCaptureSession.init"
// and "AVCaptureVideoDataOutput.init" (none made), "canAddInput", "canAddOutput",
// "canSetSessionPreset" (NO), "startRunning" (the session does not run). Live kinds:
// "capture_session", "video_data_output", "capture_device_input".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/platform/av_capture.h"
#include "orvanta/platform/core_media.h"

namespace orvanta::platform::sim::capture {

struct RangeSpec {
  double min_fps = 1;
  double max_fps = 30;
};

struct FormatSpec {
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::vector<RangeSpec> ranges{RangeSpec{}};
};

enum class Source {
  Synthetic,  // the moving test scene, paced by a timer thread
  Manual,     // only what deliver() hands over
};

struct DeviceSpec {
  std::string unique_id;
  std::string localized_name;
  av::DeviceType type = av::DeviceType::External;
  std::vector<FormatSpec> formats;
  Source source = Source::Manual;
};

// The synthetic camera: 1280 x 720 and 640 x 480 at 1 to 30 fps, the first active.
DeviceSpec synthetic_camera();
inline constexpr const char* kSyntheticCameraId = "sim-synthetic-camera-1";
inline constexpr const char* kSyntheticCameraName = "Synthetic Camera";

// Replaces the cameras the system has (discovery order = list order).
void set_devices(std::vector<DeviceSpec> devices);

// The camera-access answer to a request while the status is not determined.
enum class Answer {
  AtOnce,   // the completion runs before the request returns
  Later,    // the completion runs on another thread after `delay`
  Never,    // the completion is kept and never runs (until answer_pending or reset)
  Dropped,  // the completion is destroyed without running
  Twice,    // the completion runs twice in a row, at once
};

struct PermissionScript {
  av::AuthorizationStatus status = av::AuthorizationStatus::Authorized;
  Answer answer = Answer::AtOnce;
  bool granted = true;
  std::chrono::milliseconds delay{20};
};
void set_permission(PermissionScript script);

// Runs the completions kept by Answer::Never now, on another thread; answers how many.
int answer_pending(bool granted);

// Hands a sample buffer to every running session whose input is the device `unique_id`;
// answers how many delegates it was queued for (a late frame dropped by an output counts not).
int deliver(const std::string& unique_id, const cm::SampleBufferRef& sample);

// A sample buffer of a padded pixel buffer (width x height, `pixel_format`) whose pixels are
// pattern_pixel(x, y) for BGRA, and whose presentation time is `presentation`. The buffer takes
// a shape scripted with core_video::shape_next_buffers (then only rows that fit are drawn).
cm::SampleBufferRef make_sample(std::uint32_t width, std::uint32_t height,
                                std::uint32_t pixel_format, cm::Time presentation);
// The test pattern's BGRA pixel at (x, y), seeded by `seed`.
std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t seed = 0);

// Waits until every delegate queue of every session has run what it was handed.
void wait_idle();

// What the running sessions did since reset.
struct Stats {
  int delivered = 0;     // sample buffers queued for a delegate
  int late_dropped = 0;  // dropped because the delegate was still busy (late-frame discard)
};
Stats stats();

// The last values a device was configured with (none set: empty format, invalid times).
struct DeviceState {
  av::Dimensions active_format;
  cm::Time min_frame_duration;
  cm::Time max_frame_duration;
  bool locked = false;
};
DeviceState device_state(const std::string& unique_id);

// The preset of the most recently made session, and its output's settings.
struct SessionState {
  av::SessionPreset preset = av::SessionPreset::High;
  std::uint32_t video_pixel_format = 0;
  bool discards_late_frames = false;
  bool has_delegate = false;
  int inputs = 0;
  int outputs = 0;
};
SessionState last_session();

}  // namespace orvanta::platform::sim::capture
