// Inside the stand-in: what the system's extension listing tool prints for the extensions the
// manager knows, so that a run of it on this machine reads as it would on a Mac.
#pragma once

#include <string>

namespace orvanta::platform::sim {

std::string extension_listing();

}  // namespace orvanta::platform::sim
