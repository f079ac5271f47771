// The macOS virtual device library: the virtual camera that feeds "Orvanta Camera", and the two
// questions the application asks about the camera extension's device every half second.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/core/device.h"
#include "orvanta/core/error.h"
#include "orvanta/vdevice_macos/activation.h"
#include "orvanta/vdevice_macos/camera.h"

namespace orvanta::vdevice_macos {

// A MacVirtualCamera with the name, not running; nothing is looked up until start. Never fails.
std::expected<std::unique_ptr<core::VirtualCamera>, core::OrvantaError> create_camera(
    std::string name);

// The virtual camera device is among the system's devices. Safe on any thread, any time.
bool is_extension_installed();

// How many apps read the camera, as the extension publishes it; none when the device is absent or
// the count is missing or unreadable (an extension older than the one this app carries).
std::optional<std::uint32_t> meeting_readers();

}  // namespace orvanta::vdevice_macos
