// The meeting camera switch file: any text reads as a flag (on unless it holds a boolean
// "enabled" that is false), and each flag written reads back as itself.
#include "auto_camera.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::desktop::auto_camera;
  const bool enabled = switch_from_text(orvanta::fuzz::text(data, size));
  orvanta::fuzz::check(switch_from_text(switch_text(enabled)) == enabled,
                       "the written switch reads back as the same flag");
  return 0;
}
