// Backend errors that name the failed step and append the system's status in decimal.
#pragma once

#include <string>
#include <string_view>

#include "orvanta/core/error.h"
#include "orvanta/platform/status.h"

namespace orvanta::vdevice_macos {

inline core::OrvantaError os_status_error(std::string_view step, platform::OSStatus status) {
  return core::OrvantaError::backend(std::string(step) + " (OSStatus " + std::to_string(status) +
                                     ")");
}

inline core::OrvantaError cv_return_error(std::string_view step, platform::CVReturn status) {
  return core::OrvantaError::backend(std::string(step) + " (CVReturn " + std::to_string(status) +
                                     ")");
}

}  // namespace orvanta::vdevice_macos
