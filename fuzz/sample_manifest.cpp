// The sample list from the sample host: any bytes give a list or one sentence, and the list's
// reply (the sample_manifest command's text) reads back as a list that answers the same reply.
#include "fuzz.h"
#include "samples.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace samples = desktop::samples;
  const auto manifest = samples::parse_manifest(fuzz::bytes(data, size));
  if (!manifest) {
    fuzz::check(!manifest.error().empty(), "a refused list has a sentence");
    return 0;
  }
  fuzz::check(!manifest->clips.empty() && manifest->clips.size() <= samples::kMaxClips,
              "a list has one to sixteen clips");
  const std::vector<bool> cached(manifest->clips.size(), false);
  const auto reply = samples::manifest_json(*manifest, cached);
  if (reply.size() > samples::kListLimit) return 0;  // escapes can make the reply larger
  const auto again = samples::parse_manifest(
      fuzz::bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  fuzz::check(again.has_value(), "the reply reads back as a list");
  fuzz::check(samples::manifest_json(*again, cached) == reply, "the reply reads back the same");
  return 0;
}
