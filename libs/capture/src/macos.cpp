/*
 * Drives the system's capture session to turn a camera into packed BGRA frames. Opening checks the
 * request, wires input, output and delegate into a session, then sets a format or falls back to a
 * preset. Once started, samples reach the delegate on the serial capture queue, and next_frame
 * takes the packed frames from the frame queue on the caller's thread. The frame queue has its own
 * lock but running_ has none, so start, stop and next_frame must not overlap.
 */
#include "orvanta/capture/macos.h"

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "orvanta/capture/format.h"
#include "orvanta/capture/rows.h"
#include "orvanta/core/numeric.h"
#include "orvanta/platform/core_video.h"

namespace orvanta::capture::macos {
namespace av = platform::av;
namespace cm = platform::cm;
namespace cv = platform::cv;
using core::OrvantaError;

namespace {

constexpr const char* kOwnCameraText =
    "the Orvanta Camera is the output of this app and cannot be used as an input";

std::string quoted(std::string_view before, std::string_view text, std::string_view after) {
  std::string out(before);
  out += '"';
  out += text;
  out += '"';
  out += after;
  return out;
}

// The permission block owns the callback behind a mutex, so a block that runs twice calls it
// once, and a block dropped unrun drops it uncalled.
struct PermissionSlot {
  std::mutex mutex;
  std::optional<PermissionCallback> callback;
};

}  // namespace

Result<std::vector<CameraInfo>> list_cameras() {
  constexpr std::array types{av::DeviceType::BuiltInWideAngleCamera, av::DeviceType::External};
  std::vector<CameraInfo> cameras;
  for (const auto& device : av::discover_video_devices(types)) {
    if (!device) continue;
    CameraInfo info{device->unique_id(), device->localized_name()};
    if (is_own_virtual_camera(info.id, info.name)) continue;
    cameras.push_back(std::move(info));
  }
  return cameras;
}

// Answers before returning when the system already holds a decision. Otherwise the system is
// asked, and the callback may run later and on another thread.
void request_camera_permission(PermissionCallback callback) {
  if (!callback) return;  // nothing to answer
  if (!av::has_video_media_type()) {
    callback(false);
    return;
  }
  switch (av::authorization_status_for_video()) {
    case av::AuthorizationStatus::Restricted:
    case av::AuthorizationStatus::Denied:
      callback(false);
      return;
    case av::AuthorizationStatus::Authorized:
      callback(true);
      return;
    case av::AuthorizationStatus::NotDetermined:
      break;
  }
  // Copies of the block share this slot, so whichever runs first takes the callback.
  auto slot = std::make_shared<PermissionSlot>();
  slot->callback.emplace(std::move(callback));
  av::request_access_for_video([slot](bool granted) {
    // Taken under the lock but called after its release, so a slow callback does not hold the
    // mutex. A second run finds the slot empty.
    std::optional<PermissionCallback> taken;
    {
      std::lock_guard lock(slot->mutex);
      taken.swap(slot->callback);
    }
    if (taken && *taken) (*taken)(granted);
  });
}

// Rounds down to whole microseconds: value 3 at timescale 2 gives 1,500,000. A result of 0 can
// also be a real time of zero.
std::uint64_t timestamp_micros(cm::Time time) {
  if (!time.valid || time.timescale <= 0 || time.value < 0) return 0;
  // A large value times a million passes 64 bits, so the product is taken in 128 and just the
  // quotient has to fit.
  __extension__ using u128 = unsigned __int128;
  const u128 micros =
      static_cast<u128>(time.value) * 1'000'000u / static_cast<u128>(time.timescale);
  if (micros > std::numeric_limits<std::uint64_t>::max()) return 0;
  return static_cast<std::uint64_t>(micros);
}

av::SessionPreset preset_for_width(std::uint32_t width) {
  if (width >= 1900) return av::SessionPreset::Preset1920x1080;
  if (width < 1200) return av::SessionPreset::Preset640x480;
  return av::SessionPreset::Preset1280x720;
}

// Rate and duration are inverse, so the highest rate takes the shortest duration. The ends are
// compared with a small tolerance because the rates are doubles. Between them the rate is kept in
// thousandths: 29.97 gives 1000/29970 of a second.
cm::Time frame_duration(double rate, const av::FrameRateRange& range) {
  if (std::abs(rate - range.max_frame_rate) < 1e-6) return range.min_frame_duration;
  if (std::abs(rate - range.min_frame_rate) < 1e-6) return range.max_frame_duration;
  return cm::Time::make(1000, core::round_saturate<std::int32_t>(rate * 1000));
}

// Flattens the formats into one candidate per format and rate range, so size and rate are weighed
// together. A format without ranges adds none.
bool select_format(av::Device& device, std::uint32_t width, std::uint32_t height,
                   std::uint32_t fps) {
  const auto formats = device.formats();
  std::vector<format::Candidate> candidates;
  std::vector<av::FrameRateRange> ranges;  // beside each candidate, its range
  for (std::size_t f = 0; f < formats.size(); ++f) {
    if (!formats[f]) continue;
    const auto d = formats[f]->dimensions();
    // A plain cast would turn -5 into 4294967291 and put the format far from an ordinary request.
    const auto side = [](std::int32_t v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); };
    const auto format_ranges = formats[f]->video_supported_frame_rate_ranges();
    for (std::size_t r = 0; r < format_ranges.size(); ++r) {
      candidates.push_back({format_ranges[r].min_frame_rate, format_ranges[r].max_frame_rate,
                            side(d.width), side(d.height), f, r});
      ranges.push_back(format_ranges[r]);
    }
  }
  const auto picked = format::pick(candidates, width, height, fps);
  if (!picked) return false;
  // The picked index is a place in candidates, not in formats: skipped formats and formats with
  // several ranges shift the two apart, so format_index leads back.
  const auto& winner = candidates[picked->first];
  const auto duration = frame_duration(picked->second, ranges[picked->first]);
  if (!device.lock_for_configuration()) return false;
  // The format goes first, because setting it resets the frame durations to its defaults. Equal
  // minimum and maximum durations then hold the rate steady.
  device.set_active_format(formats[winner.format_index]);
  device.set_active_video_min_frame_duration(duration);
  device.set_active_video_max_frame_duration(duration);
  device.unlock_for_configuration();
  return true;
}

void use_preset(av::CaptureSession& session, std::uint32_t width) {
  const auto preset = preset_for_width(width);
  if (session.can_set_session_preset(preset)) session.set_session_preset(preset);
}

// Runs on the capture queue. A sample that cannot be used is dropped without a report, so the
// consumer just goes on waiting.
void OrvantaFrameDelegate::capture_output_did_output_sample_buffer(
    const cm::SampleBufferRef& sample) {
  if (!sample) return;
  cv::PixelBufferRef image = sample->image_buffer();
  if (!image) return;
  const std::uint64_t timestamp = timestamp_micros(sample->timing().presentation);
  if (image->pixel_format() != cv::kPixelFormatBGRA) return;
  // The unlock must pass the same read-only flag. No return stands between the two, so a null base
  // address or refused rows still reach it.
  if (image->lock_base_address(true) != cv::kSuccess) return;
  const std::uint32_t width = image->width();
  const std::uint32_t height = image->height();
  const std::size_t stride = image->bytes_per_row();
  std::optional<core::VideoFrame> frame;
  if (const std::uint8_t* base = image->base_address()) {
    // height x bytes per row, unless that product does not fit (then no frame can be read).
    const std::size_t length = height != 0 && stride > SIZE_MAX / height ? 0 : stride * height;
    frame = rows::frame_from_bgra_rows(base, length, stride, width, height, timestamp);
  }
  image->unlock_base_address(true);
  // The frame has its own copy of the pixels, so this hold on the camera's buffer ends before the
  // push.
  image.reset();
  if (frame) frames_->push(std::move(*frame));
}

// The first failed check gives the error. The camera returned is configured but delivers nothing
// until start.
Result<std::unique_ptr<CameraCapture>> open_camera(std::string_view id, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps) {
  if (width == 0 || height == 0 || fps == 0) {
    return std::unexpected(
        OrvantaError::invalid_input("width, height and frame rate must not be zero"));
  }
  // Tested before the lookup, so the own id is refused with this text even when no such device is
  // present. The name is known after the lookup, hence the second test.
  if (is_own_virtual_camera(id, "")) {
    return std::unexpected(OrvantaError::invalid_input(kOwnCameraText));
  }
  av::DeviceRef device = av::device_with_unique_id(std::string(id));
  if (!device) {
    return std::unexpected(OrvantaError::invalid_input(quoted("camera ", id, " was not found")));
  }
  const std::string name = device->localized_name();
  if (is_own_virtual_camera(device->unique_id(), name)) {
    return std::unexpected(OrvantaError::invalid_input(kOwnCameraText));
  }
  // Access not yet determined goes on as if authorized; a settled refusal stops here.
  const auto status = av::authorization_status_for_video();
  if (status == av::AuthorizationStatus::Restricted || status == av::AuthorizationStatus::Denied) {
    return std::unexpected(OrvantaError::backend(
        "Camera access is denied. Allow it in System Settings \u2192 Privacy & Security \u2192 "
        "Camera."));
  }
  auto input = av::device_input_with_device(device);
  if (!input) return std::unexpected(OrvantaError::backend(input.error().localized_description));

  AvCapture::Parts parts;
  parts.name = name;
  parts.input = std::move(*input);
  parts.frames = std::make_shared<FrameQueue>();
  parts.delegate = std::make_shared<OrvantaFrameDelegate>(parts.frames);
  parts.queue = platform::make_serial_queue(std::string(kCaptureQueueLabel));
  parts.session = av::make_capture_session();
  parts.output = av::make_video_data_output();
  if (parts.output) {
    parts.output->set_video_settings_pixel_format(cv::kPixelFormatBGRA);
    parts.output->set_always_discards_late_video_frames(true);
    parts.output->set_sample_buffer_delegate(parts.delegate, parts.queue);
  }

  bool connected = false;
  if (parts.session) {
    parts.session->begin_configuration();
    // Both questions come before either addition, so a refusal leaves the session with neither
    // part. The commit below runs in both cases, closing the configuration.
    if (parts.output && parts.session->can_add_input(parts.input) &&
        parts.session->can_add_output(parts.output)) {
      parts.session->add_input(parts.input);
      parts.session->add_output(parts.output);
      connected = true;
    }
    parts.session->commit_configuration();
  }
  if (!connected) {
    // Everything made in this attempt goes with `parts`; the output lets go of the delegate
    // and its queue first, as a dropped capture does.
    if (parts.output) parts.output->set_sample_buffer_delegate(nullptr, nullptr);
    return std::unexpected(OrvantaError::backend(
        quoted("could not connect the camera ", name, " to a capture session")));
  }

  // The preset is tried just when no format was set, so it does not replace a chosen one.
  if (!select_format(*device, width, height, fps)) use_preset(*parts.session, width);
  return std::make_unique<AvCapture>(std::move(parts));
}

// Success is judged by is_running. After a failure running_ stays false, so start can be called
// again on the same camera.
Result<void> AvCapture::start() {
  if (running_) return {};
  p_.session->start_running();
  if (!p_.session->is_running()) {
    return std::unexpected(OrvantaError::backend(
        "the camera did not start. Check that no other app is using it and that camera access "
        "is allowed."));
  }
  running_ = true;
  return {};
}

// A time-out is a success without a frame; the error is kept for a camera that is not started.
Result<std::optional<core::VideoFrame>> AvCapture::next_frame(std::chrono::nanoseconds timeout) {
  if (!running_) return std::unexpected(OrvantaError::backend("the camera is not started"));
  return p_.frames->pop(timeout);
}

// Not to be called from the capture queue: a serial queue that waits on itself deadlocks.
void AvCapture::stop() {
  if (running_) {
    p_.session->stop_running();
    running_ = false;
    // A sample handed to the capture queue just before the stop lands before the clear, so no
    // frame of this run is left for the next.
    p_.queue->sync([] {});
  }
  p_.frames->clear();
}

// Relies on the session and output being present, which open_camera checks before it builds a
// capture. The delegate is detached while the parts still hold it.
AvCapture::~AvCapture() {
  if (running_) p_.session->stop_running();
  p_.frames->clear();
  p_.output->set_sample_buffer_delegate(nullptr, nullptr);
  p_.session.reset();
  p_.output.reset();
  p_.frames.reset();
  p_.delegate.reset();
  p_.input.reset();
  p_.queue.reset();
}

}  // namespace orvanta::capture::macos
