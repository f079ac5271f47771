/*
 * Moves the name into the macOS library's factory and passes its camera or error back unchanged.
 */
#include "orvanta/vdevice/vdevice.h"

#include "orvanta/vdevice_macos/vdevice_macos.h"

namespace orvanta::vdevice {

std::expected<std::unique_ptr<core::VirtualCamera>, core::OrvantaError> create_camera(
    std::string name) {
  return vdevice_macos::create_camera(std::move(name));
}

}  // namespace orvanta::vdevice
