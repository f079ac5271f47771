// What the application relies on of the separate camera-extension bundle: where it sits, its
// identifier, its device, its sink stream, its frames and its reader-count property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvanta::core::camera_extension {

// The extension bundle sits in this folder of the application bundle, with this file extension.
inline constexpr std::string_view kBundleFolder = "Contents/Library/SystemExtensions";
inline constexpr std::string_view kBundleExtension = "systemextension";

// The application's identifier (a reverse-domain name, a setting of each build); the extension's
// is it followed by the suffix, and the capture queue is labelled with it.
inline constexpr std::string_view kApplicationIdentifier = "app.orvanta.desktop";
inline constexpr std::string_view kIdentifierSuffix = ".CameraExtension";

// The device UID under which the extension publishes its camera (matched ignoring ASCII case);
// capture never lists a camera with this id or with the camera's name.
inline constexpr std::string_view kDeviceId = "8C5A3F2E-6B1D-4E7A-9F40-2D8B7C1E5A93";
inline constexpr std::string_view kCameraName = "Orvanta Camera";

// Whether a device UID is the virtual camera's, ASCII case ignored.
constexpr bool is_device_id(std::string_view uid) {
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (uid.size() != kDeviceId.size()) return false;
  for (std::size_t i = 0; i < uid.size(); ++i) {
    if (lower(uid[i]) != lower(kDeviceId[i])) return false;
  }
  return true;
}

// The sink stream by name; failing that, the only stream of direction 0.
inline constexpr std::string_view kSinkStreamName = "Orvanta Camera Input";
inline constexpr std::uint32_t kSinkDirection = 0;

// Frames the extension accepts: 1280 x 720 BGRA, 1/30 s each, stamped with the host clock.
inline constexpr std::uint32_t kFrameWidth = 1280;
inline constexpr std::uint32_t kFrameHeight = 720;
inline constexpr std::uint32_t kFrameRate = 30;

// A full buffer queue refuses an enqueue with this status; that frame is dropped.
inline constexpr std::int32_t kQueueFullStatus = -12773;

// Four-character codes as the object store's selectors are written.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The custom device property (global scope, main element) holding, as decimal text, how many
// apps read the camera now.
inline constexpr std::uint32_t kReaderCountSelector = fourcc("ovrd");

}  // namespace orvanta::core::camera_extension
