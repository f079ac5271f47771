// The virtual camera's reader-count property text: any text gives a count or none, and a
// count written in decimal reads back as itself, with or without a "+" and white space around.
#include <string>

#include "cmio.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace cmio = vdevice_macos::cmio;
  const auto count = cmio::parse_reader_count(fuzz::text(data, size));
  if (!count) return 0;
  const auto decimal = std::to_string(*count);
  fuzz::check(cmio::parse_reader_count(decimal) == count, "the decimal count reads back");
  fuzz::check(cmio::parse_reader_count(" +" + decimal + "\n") == count,
              "the count reads back with a sign and white space");
  return 0;
}
