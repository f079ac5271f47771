// The window bounds file: any text gives bounds or an error (a bad file only ends the restore),
// bounds that were read write out as text that reads back to them, and fitting them to a screen
// keeps the window inside its work area where it fits.
#include <cmath>

#include "fuzz.h"
#include "window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace window = desktop::window;
  const auto bounds = window::parse_bounds(fuzz::text(data, size));
  if (!bounds) return 0;
  if (std::isfinite(bounds->width) && std::isfinite(bounds->height)) {
    const auto again = window::parse_bounds(window::bounds_json(*bounds));
    fuzz::check(again.has_value(), "written bounds read back");
    fuzz::check(*again == *bounds, "written bounds read back to the same bounds");
  }
  const std::vector<shell::Monitor> monitors = {
      {"built-in", {{0, 0}, {2880, 1800}}, {{0, 50}, {2880, 1750}}, 2.0},
      {"side", {{2880, -200}, {1920, 1080}}, {{2880, -200}, {1920, 1080}}, 1.0},
  };
  fuzz::check(window::restore_placement(*bounds, monitors).has_value(),
              "bounds always find a place on a screen");
  fuzz::check(!window::restore_placement(*bounds, {}).has_value(), "no screen, no place");
  return 0;
}
