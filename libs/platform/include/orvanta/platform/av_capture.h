// Camera capture as the capture adapter calls it: device discovery, camera access, device
// configuration, capture sessions with a device input and a video data output whose sample-buffer
// delegate runs on a serial queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/platform/core_media.h"
#include "orvanta/platform/dispatch.h"

namespace orvanta::platform::av {

// A failure answered as an error object: its domain, code and the user-readable description.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localized_description;
};

inline constexpr std::string_view kErrorDomain = "AVFoundationErrorDomain";

// One frame-rate range of a device format. The durations are the frame times at the range's
// ends: min_frame_duration belongs to max_frame_rate, max_frame_duration to min_frame_rate.
struct FrameRateRange {
  double min_frame_rate = 0;
  double max_frame_rate = 0;
  cm::Time min_frame_duration;
  cm::Time max_frame_duration;
};

// The dimensions of a format's description (signed, as the system gives them).
struct Dimensions {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One format a device can capture in; the objects are owned by the device and compared by
// identity, as the system's are.
class DeviceFormat {
 public:
  virtual ~DeviceFormat() = default;
  virtual Dimensions dimensions() const = 0;
  virtual std::uint32_t media_subtype() const = 0;
  virtual std::vector<FrameRateRange> video_supported_frame_rate_ranges() const = 0;
};
using DeviceFormatRef = std::shared_ptr<const DeviceFormat>;

enum class DeviceType { BuiltInWideAngleCamera, External };

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string unique_id() const = 0;
  virtual std::string localized_name() const = 0;
  virtual DeviceType device_type() const = 0;
  virtual std::vector<DeviceFormatRef> formats() const = 0;

  // Exclusive configuration: the setters below need it held.
  virtual std::expected<void, Error> lock_for_configuration() = 0;
  virtual void unlock_for_configuration() = 0;

  virtual DeviceFormatRef active_format() const = 0;
  // One of formats(); anything else is ignored.
  virtual void set_active_format(const DeviceFormatRef& format) = 0;
  virtual cm::Time active_video_min_frame_duration() const = 0;
  virtual void set_active_video_min_frame_duration(cm::Time duration) = 0;
  virtual cm::Time active_video_max_frame_duration() const = 0;
  virtual void set_active_video_max_frame_duration(cm::Time duration) = 0;
};
using DeviceRef = std::shared_ptr<Device>;

// Whether the video media type constant exists on this system.
bool has_video_media_type();

// The video devices of the given types, position unspecified, in the discovery session's order.
std::vector<DeviceRef> discover_video_devices(std::span<const DeviceType> types);

// The device with this unique id, or none.
DeviceRef device_with_unique_id(const std::string& unique_id);

enum class AuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

AuthorizationStatus authorization_status_for_video();

// Asks the user for camera access. The completion handler is a block: it may run once on a
// thread of the system's choosing, be run again, or be destroyed without running.
void request_access_for_video(std::function<void(bool granted)> completion_handler);

class DeviceInput {
 public:
  virtual ~DeviceInput() = default;
  virtual DeviceRef device() const = 0;
};
using DeviceInputRef = std::shared_ptr<DeviceInput>;

std::expected<DeviceInputRef, Error> device_input_with_device(const DeviceRef& device);

// The delegate of a video data output; called on the queue given with it.
class SampleBufferDelegate {
 public:
  virtual ~SampleBufferDelegate() = default;
  virtual void capture_output_did_output_sample_buffer(const cm::SampleBufferRef& sample) = 0;
};
using SampleBufferDelegateRef = std::shared_ptr<SampleBufferDelegate>;
using SerialQueueRef = std::shared_ptr<SerialQueue>;

class VideoDataOutput {
 public:
  virtual ~VideoDataOutput() = default;
  // The video settings dictionary with its single pixel-format entry.
  virtual void set_video_settings_pixel_format(std::uint32_t pixel_format) = 0;
  virtual void set_always_discards_late_video_frames(bool discard) = 0;
  // Both none stops the calls; the output retains both while set.
  virtual void set_sample_buffer_delegate(SampleBufferDelegateRef delegate,
                                          SerialQueueRef queue) = 0;
};
using VideoDataOutputRef = std::shared_ptr<VideoDataOutput>;

// None when the system could not make one.
VideoDataOutputRef make_video_data_output();

enum class SessionPreset { High, InputPriority, Preset640x480, Preset1280x720, Preset1920x1080 };

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual void begin_configuration() = 0;
  virtual void commit_configuration() = 0;
  virtual bool can_add_input(const DeviceInputRef& input) const = 0;
  virtual void add_input(const DeviceInputRef& input) = 0;
  virtual bool can_add_output(const VideoDataOutputRef& output) const = 0;
  virtual void add_output(const VideoDataOutputRef& output) = 0;
  virtual bool can_set_session_preset(SessionPreset preset) const = 0;
  virtual void set_session_preset(SessionPreset preset) = 0;
  virtual SessionPreset session_preset() const = 0;
  // Blocks until the session runs or gave up; is_running() tells which.
  virtual void start_running() = 0;
  // Blocks until no more sample buffers are handed to the delegate queue.
  virtual void stop_running() = 0;
  virtual bool is_running() const = 0;
};
using CaptureSessionRef = std::shared_ptr<CaptureSession>;

// None when the system could not make one.
CaptureSessionRef make_capture_session();

}  // namespace orvanta::platform::av
