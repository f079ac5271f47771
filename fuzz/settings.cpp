// The settings record from JSON text: any text gives a record or the reader's error, and a record
// that was read writes out as text that reads back to the same record (a float that is not finite
// is written as null, which no reading takes, so such records are left out of the round trip).
#include <cmath>

#include "fuzz.h"
#include "orvanta/core/settings.h"

namespace {

bool finite(const orvanta::core::Settings& s) {
  const float floats[] = {s.framing.zoom,         s.framing.pan_x,     s.framing.pan_y,
                          s.cutout.cutoff,        s.cutout.softness,   s.cutout.steadiness,
                          s.appearance.smoothing, s.appearance.warmth, s.appearance.orvanta_light};
  for (const float f : floats) {
    if (!std::isfinite(f)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const auto read = core::parse_settings(fuzz::text(data, size));
  if (!read) {
    fuzz::check(!read.error().empty(), "a refused record has an error text");
    return 0;
  }
  const auto written = core::write_settings(*read);
  if (!finite(*read)) return 0;
  const auto again = core::parse_settings(written);
  fuzz::check(again.has_value(), "the written record reads back");
  fuzz::check(*again == *read, "the written record reads back to the same record");
  fuzz::check(core::write_settings(*again) == written, "writing is stable");
  return 0;
}
