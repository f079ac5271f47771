// What the user is told about the virtual camera, whether this bundle carries the camera
// extension and where the system says it stands, and the one rule that words a device error.
#pragma once

#include <string>

#include "orvanta/core/error.h"

namespace orvanta::desktop::vcam {

// The detail of a user sentence for a device error: the unsupported kind reads
// "not available on this system yet ({})", the other kinds their own text without its prefix.
std::string describe(const core::OrvantaError& error);

}  // namespace orvanta::desktop::vcam
