// Sample clips to try the effects without a camera: the list and the clips fetched over HTTPS,
// checked strictly and against their SHA-256 digests, kept in the cache and checked again there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "locked.h"
#include "orvanta/shell/app.h"
#include "orvanta/shell/https.h"
#include "orvanta/shell/paths.h"

namespace orvanta::desktop::samples {

inline constexpr std::size_t kListLimit = 65536;
inline constexpr std::uint64_t kClipLimit = 26214400;  // 25 MiB
inline constexpr std::size_t kMaxClips = 16;
inline constexpr const char* kCacheFolder = "sample-clips-v1";
inline constexpr const char* kListFile = "samples.json";
// The sample host's clips folder; every file is fetched from here by its name.
inline constexpr const char* kBaseAddress = "https://samples.orvanta.app/stock-clips/";

using Bytes = std::vector<std::uint8_t>;
template <typename T>
using Result = std::expected<T, std::string>;

struct Clip {
  std::string id;
  std::string title;
  std::string file;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double duration = 0;
  std::string credit;
  std::string source;
};

struct Manifest {
  std::uint32_t version = 0;
  std::vector<Clip> clips;
};

// The download interface: one file of the sample folder by name, read to at most `limit` bytes.
class Fetch {
 public:
  virtual ~Fetch() = default;
  virtual Result<Bytes> get(std::string_view name, std::size_t limit) = 0;
};

// The network: one GET of base + name, HTTPS only, no redirect followed, one 30 s deadline over
// the whole request.
class Https final : public Fetch {
 public:
  explicit Https(std::string base = kBaseAddress,
                 shell::https::Options options = {std::chrono::seconds(30), std::nullopt});
  Result<Bytes> get(std::string_view name, std::size_t limit) override;
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  shell::https::Options options_;
};

// The network fetch the application uses: the built-in sample host, unless ORVANTA_SAMPLES_BASE
// names another HTTPS folder ending in "/stock-clips/" (a test's own server), whose certificate
// ORVANTA_SAMPLES_CA_FILE may name in place of the system's store.
std::shared_ptr<Fetch> configured_fetch(const shell::EnvLookup& env = shell::process_env);

// The sample lock (held for the whole of each sample command) and the fetch the commands use.
class Samples {
 public:
  explicit Samples(std::shared_ptr<Fetch> fetch = configured_fetch());
  Locked<std::monostate>& lock() const { return *lock_; }
  Fetch& fetch() const { return *fetch_; }

 private:
  std::unique_ptr<Locked<std::monostate>> lock_;  // boxed, so the managed value can move in
  std::shared_ptr<Fetch> fetch_;
};

// Reads to the end but at most limit + 1 bytes: more than limit is "Sample exceeds the size
// limit", a failed read "Could not read sample: {}".
Result<Bytes> bounded_read(std::istream& in, std::size_t limit);
Result<Manifest> parse_manifest(std::span<const std::uint8_t> bytes);
// The exact size and the SHA-256 digest (either case).
Result<void> verify(const Clip& clip, std::span<const std::uint8_t> data);
Result<std::filesystem::path> cache_dir(const shell::App& app);
// "{id}-{sha256 in lower case}.mp4" in the cache folder.
std::filesystem::path clip_path(const std::filesystem::path& dir, const Clip& clip);
// Through "{name}.partial" and a rename, so the file is always the old or the new one.
Result<void> write_cache(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::optional<Bytes> cached_clip(const std::filesystem::path& dir, const Clip& clip);

// The reply of sample_manifest: "version", "clips" with each clip's ten keys in order and then
// "cached".
std::string manifest_json(const Manifest& manifest, const std::vector<bool>& cached);

// The commands' work, under the sample lock.
Result<std::string> sample_manifest(const Samples& samples,
                                    const Result<std::filesystem::path>& dir);
Result<Bytes> sample_clip(const Samples& samples, const Result<std::filesystem::path>& dir,
                          const std::string& id);

// The commands' bodies: the work runs on the blocking pool.
void sample_manifest_command(const shell::App& app, shell::Invoke& call);
void sample_clip_command(const shell::App& app, shell::Invoke& call);

}  // namespace orvanta::desktop::samples
