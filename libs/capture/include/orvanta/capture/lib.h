// The capture library: the Mac's cameras, camera access, and the frames of one opened camera as
// packed BGRA frames for one consumer thread. The application's own virtual camera is never
// listed and never opened, so the app can never feed its output back into itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/camera_extension.h"
#include "orvanta/core/error.h"
#include "orvanta/core/frame.h"

namespace orvanta::capture {

// The capture queue's label: the application identifier followed by ".capture".
inline constexpr std::string_view kCaptureQueueLabel = "app.orvanta.desktop.capture";

struct CameraInfo {
  std::string id;    // the device's unique id, what open_camera takes
  std::string name;  // the device's localized name
  bool operator==(const CameraInfo&) const = default;
};

// {"id":…,"name":…}, and a list of them as a JSON array.
std::string to_json(const CameraInfo& camera);
std::string to_json(const std::vector<CameraInfo>& cameras);

template <typename T>
using Result = std::expected<T, core::OrvantaError>;

class CameraCapture {
 public:
  virtual ~CameraCapture() = default;
  virtual Result<void> start() = 0;
  // A frame, or none when the time-out passed without one.
  virtual Result<std::optional<core::VideoFrame>> next_frame(std::chrono::nanoseconds timeout) = 0;
  virtual void stop() = 0;
  virtual std::string name() const = 0;
};

// True for the id of the own virtual camera (36 bytes, ASCII case ignored) or its exact name.
bool is_own_virtual_camera(std::string_view id, std::string_view name);

// The cameras in the system's order, without the own virtual camera.
Result<std::vector<CameraInfo>> list_cameras();

// Called exactly once with whether camera access is granted: before returning when the answer
// is known, otherwise later on a thread of the system's choosing.
using PermissionCallback = std::move_only_function<void(bool granted)>;
void request_camera_permission(PermissionCallback callback);

// Opens the camera (not yet started), as near to the asked size and rate as it offers.
Result<std::unique_ptr<CameraCapture>> open_camera(std::string_view id, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps);

}  // namespace orvanta::capture
