/*
 * Passes the capture library's listing, permission and opening calls to the macOS bodies, and
 * holds what needs no system call: JSON text for cameras and the test for the app's own virtual
 * camera. The macOS bodies call that test back, both when listing and when opening.
 */
#include "orvanta/capture/lib.h"

#include "orvanta/capture/macos.h"
#include "orvanta/core/camera_extension.h"
#include "orvanta/core/json_write.h"

namespace orvanta::capture {

static_assert(kCaptureQueueLabel.substr(0, core::camera_extension::kApplicationIdentifier.size()) ==
                      core::camera_extension::kApplicationIdentifier &&
                  kCaptureQueueLabel.substr(
                      core::camera_extension::kApplicationIdentifier.size()) == ".capture",
              "the capture queue is labelled with the application identifier");

namespace {

// Shared by both to_json overloads, so a camera reads the same alone or in a list.
void put(core::json::Writer& w, const CameraInfo& camera) {
  w.begin_object().key("id").string(camera.id).key("name").string(camera.name).end_object();
}

}  // namespace

std::string to_json(const CameraInfo& camera) {
  std::string out;
  core::json::Writer w(out);
  put(w, camera);
  return out;
}

std::string to_json(const std::vector<CameraInfo>& cameras) {
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& c : cameras) put(w, c);
  w.end_array();
  return out;
}

// Either match is enough. The name must match exactly, while the id check ignores case. A caller
// that has just the id passes an empty name.
bool is_own_virtual_camera(std::string_view id, std::string_view name) {
  return name == core::camera_extension::kCameraName || core::camera_extension::is_device_id(id);
}

Result<std::vector<CameraInfo>> list_cameras() {
  return macos::list_cameras();
}

void request_camera_permission(PermissionCallback callback) {
  macos::request_camera_permission(std::move(callback));
}

Result<std::unique_ptr<CameraCapture>> open_camera(std::string_view id, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t fps) {
  return macos::open_camera(id, width, height, fps);
}

}  // namespace orvanta::capture
