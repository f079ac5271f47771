/*
 * Creates the virtual camera object and tells whether its device is present and how many readers
 * it reports, looking the device up afresh for each such question.
 */
#include "cmio.h"
#include "orvanta/vdevice_macos/vdevice_macos.h"

namespace orvanta::vdevice_macos {

std::expected<std::unique_ptr<core::VirtualCamera>, core::OrvantaError> create_camera(
    std::string name) {
  return std::make_unique<MacVirtualCamera>(std::move(name));
}

bool is_extension_installed() {
  return cmio::find_device().has_value();
}

std::optional<std::uint32_t> meeting_readers() {
  const auto device = cmio::find_device();
  return device ? cmio::readers(*device) : std::nullopt;
}

}  // namespace orvanta::vdevice_macos
