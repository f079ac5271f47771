// The cached "samples.json": when the sample host cannot be reached, the list in the cache
// folder answers. Any file gives the list's reply or a sentence, and it answers exactly when the
// file's bytes read as a list.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz.h"
#include "samples.h"

namespace {

namespace samples = orvanta::desktop::samples;

// The host that cannot be reached.
class Offline final : public samples::Fetch {
 public:
  samples::Result<samples::Bytes> get(std::string_view, std::size_t) override {
    return std::unexpected(std::string("Download failed: offline"));
  }
};

const std::filesystem::path& cache_folder() {
  static const std::filesystem::path folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "orvanta-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) orvanta::fuzz::broken("no temporary folder");
    return std::filesystem::path(name) / samples::kCacheFolder;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  static const samples::Samples service(std::make_shared<Offline>());
  const auto& dir = cache_folder();
  const auto bytes = fuzz::bytes(data, size);
  fuzz::check(samples::write_cache(dir / samples::kListFile, bytes).has_value(),
              "the cache takes the list");
  const auto reply = samples::sample_manifest(service, dir);
  const auto direct = samples::parse_manifest(bytes);
  fuzz::check(reply.has_value() == direct.has_value(),
              "the cached list answers exactly when it reads");
  if (reply) {
    const std::vector<bool> cached(direct->clips.size(), false);
    fuzz::check(*reply == samples::manifest_json(*direct, cached), "the reply is the list's");
  } else {
    fuzz::check(reply.error() == "Download failed: offline", "the network's error is answered");
  }
  return 0;
}
