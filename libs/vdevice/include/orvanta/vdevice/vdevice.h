// The platform-neutral entry to the virtual camera: it forwards to this platform's device library.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "orvanta/core/device.h"
#include "orvanta/core/error.h"

namespace orvanta::vdevice {

std::expected<std::unique_ptr<core::VirtualCamera>, core::OrvantaError> create_camera(
    std::string name);

}  // namespace orvanta::vdevice
