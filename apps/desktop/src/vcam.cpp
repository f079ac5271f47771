#include "vcam.h"

#include <fmt/format.h>

namespace orvanta::desktop::vcam {

std::string describe(const core::OrvantaError& error) {
  if (error.kind() == core::OrvantaError::Kind::Unsupported) {
    return fmt::format("not available on this system yet ({})", error.detail());
  }
  return error.detail();
}

}  // namespace orvanta::desktop::vcam
