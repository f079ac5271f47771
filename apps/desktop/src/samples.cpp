/*
 * Fetches a list of sample clips and the clips themselves, checks both and keeps them in a cache
 * folder. The list request tries the network first and falls back to the cached list; the clip
 * request looks its id up only in the cached list, so a list must have been stored before a clip
 * can be served. Nothing enters the cache before it has passed its check, and cached data is
 * checked again on each read. Both requests hold the sample lock from start to end, which keeps
 * their reads and writes of the cache from interleaving. The command functions at the end move
 * this work to the blocking pool and pass its result to the caller's resolver.
 */
#include "samples.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include "command_args.h"
#include "commands.h"
#include "orvanta/core/json_read.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"

namespace orvanta::desktop::samples {
namespace {

constexpr std::string_view kLogTarget = "orvanta_desktop::samples";

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kInvalidList = "Invalid sample list";
constexpr const char* kInvalidClip = "Invalid sample description";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The clip's keys, in the order of the record.
constexpr std::string_view kClipKeys[] = {"id",    "title",  "file",     "bytes",  "sha256",
                                          "width", "height", "duration", "credit", "source"};
// The order matters: parse_manifest reads the version at position 0 and the clips at position 1.
constexpr std::string_view kManifestKeys[] = {"version", "clips"};

template <std::size_t N>
bool listed(std::string_view key, const std::string_view (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// A record's fields in order, from the object form (every key required) or the array form.
template <std::size_t N>
std::optional<std::vector<const json*>> fields(const json& value,
                                               const std::string_view (&keys)[N]) {
  // The pointers lead into `value`, so the result must not outlive it. Keys of an object that are
  // not in `keys` are passed over.
  std::vector<const json*> out;
  if (value.is_object()) {
    for (const auto key : keys) {
      const auto it = value.find(std::string(key));
      if (it == value.end()) return std::nullopt;
      out.push_back(&*it);
    }
  } else if (value.is_array() && value.size() == N) {
    // In the array form position replaces the key, so the length has to match exactly: a clip
    // needs ten entries, the list two.
    for (const auto& v : value) out.push_back(&v);
  } else {
    return std::nullopt;
  }
  return out;
}

// Accepts a non-negative integer whether the parser stored it as signed or unsigned; a fraction, a
// negative number or text gives none. With a 32-bit `max`, 4294967295 passes and 4294967296 does
// not, so the casts to 32 bits in the callers lose nothing.
std::optional<std::uint64_t> unsigned_of(const json& v, std::uint64_t max) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  const auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

// Checks only presence and type; follows_rules() checks lengths and ranges afterwards, which is
// why the two steps can fail with different sentences.
std::optional<Clip> read_clip(const json& value) {
  const auto f = fields(value, kClipKeys);
  if (!f) return std::nullopt;
  const auto& v = *f;
  // Positions in kClipKeys: id, title, file, sha256, credit and source. Reordering the keys means
  // changing these numbers and the ones below.
  for (const std::size_t i : {0, 1, 2, 4, 8, 9}) {
    if (!v[i]->is_string()) return std::nullopt;
  }
  constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
  const auto bytes = unsigned_of(*v[3], std::numeric_limits<std::uint64_t>::max());
  const auto width = unsigned_of(*v[5], kU32);
  const auto height = unsigned_of(*v[6], kU32);
  if (!bytes || !width || !height || !v[7]->is_number()) return std::nullopt;
  return Clip{v[0]->get<std::string>(),
              v[1]->get<std::string>(),
              v[2]->get<std::string>(),
              *bytes,
              v[4]->get<std::string>(),
              static_cast<std::uint32_t>(*width),
              static_cast<std::uint32_t>(*height),
              v[7]->get<double>(),
              v[8]->get<std::string>(),
              v[9]->get<std::string>()};
}

// True for an empty string, so callers test for emptiness themselves. Neither a dot nor a path
// separator passes, so an accepted id cannot lead out of the cache folder when clip_path() builds
// a name from it.
bool id_alphabet(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// True for an empty string too; the length of 64 digits is tested by the caller.
bool hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool follows_rules(const Clip& c) {
  const bool id = !c.id.empty() && c.id.size() <= 64 && id_alphabet(c.id);
  // The name without its last four characters. A name shorter than that gives an empty stem
  // instead of letting the unsigned subtraction wrap round.
  const std::string_view stem =
      std::string_view(c.file).substr(0, c.file.size() >= 4 ? c.file.size() - 4 : 0);
  // A stem of 1 to 64 characters plus ".mp4" gives the 5 to 68: "a.mp4" is the shortest name that
  // passes.
  const bool file = c.file.size() >= 5 && c.file.size() <= 68 && c.file.ends_with(".mp4") &&
                    !stem.empty() && id_alphabet(stem);
  // Text lengths count bytes, not characters, so a title with accented letters reaches 160 sooner.
  // The limit on `bytes` also lets later code use it as a read limit.
  return id && !c.title.empty() && c.title.size() <= 160 && file && c.bytes >= 1 &&
         c.bytes <= kClipLimit && c.sha256.size() == 64 && hex(c.sha256) && c.width >= 1 &&
         c.width <= 8192 && c.height >= 1 && c.height <= 8192 && std::isfinite(c.duration) &&
         c.duration > 0 && c.duration <= 300 && c.credit.size() <= 200 && c.source.size() >= 8 &&
         c.source.size() <= 2048 && c.source.starts_with("https://");
}

std::string lower(std::string s) {
  for (auto& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

Result<Bytes> read_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Could not read sample: {}", std::strerror(errno)));
  return bounded_read(in, limit);
}

// The cached list; "Choose Sample first" when there is none to open.
Result<Manifest> cached_list(const fs::path& dir, bool missing_is_choose) {
  // With `missing_is_choose`, whatever keeps the file from opening gives the "Choose Sample first"
  // sentence, not only its absence.
  std::ifstream in(dir / kListFile, std::ios::binary);
  if (!in) {
    if (missing_is_choose) return std::unexpected(std::string("Choose Sample first"));
    return std::unexpected(fmt::format("Could not read sample: {}", std::strerror(errno)));
  }
  const auto bytes = bounded_read(in, kListLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_manifest(*bytes);
}

}  // namespace

Https::Https(std::string base, shell::https::Options options)
    : base_(std::move(base)), options_(std::move(options)) {}

Result<Bytes> Https::get(std::string_view name, std::size_t limit) {
  auto got = shell::https::get(base_ + std::string(name), limit, options_);
  if (!got) {
    // A failure after the status line came is one of reading the body.
    return std::unexpected(
        (got.error().in_body ? "Could not read sample: " : "Download failed: ") +
        got.error().text);
  }
  // The status is judged before the size, so an error page that is too long is still reported by
  // its status. Anything else but 200, such as 204 or 206, is refused as well, because only a full
  // answer can be checked.
  const long status = got->status;
  const auto reason = shell::https::reason_phrase(status);
  const std::string answer =
      reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  if (status >= 400 && status <= 599) {
    return std::unexpected(fmt::format("Download failed: HTTP status {}", answer));
  }
  if (status >= 300 && status <= 399) {
    return std::unexpected(fmt::format("Download failed: redirect {} not followed", answer));
  }
  if (status != 200) return std::unexpected(fmt::format("Sample server returned {}", answer));
  if (got->over_limit) return std::unexpected(std::string("Sample exceeds the size limit"));
  return std::move(got->body);
}

std::shared_ptr<Fetch> configured_fetch(const shell::EnvLookup& env) {
  shell::https::Options options{std::chrono::seconds(30), std::nullopt};
  // An empty variable counts as unset.
  const auto base = env("ORVANTA_SAMPLES_BASE").value_or("");
  if (base.empty()) return std::make_shared<Https>(kBaseAddress, options);
  // An address that does not qualify falls back to the built-in one with the default options, so
  // the certificate file is then not consulted either.
  if (!base.starts_with("https://") || !base.ends_with("/stock-clips/")) {
    core::log::logger(kLogTarget)
        ->warn("ORVANTA_SAMPLES_BASE is not an HTTPS stock-clips folder; using {}", kBaseAddress);
    return std::make_shared<Https>(kBaseAddress, options);
  }
  if (const auto ca = env("ORVANTA_SAMPLES_CA_FILE"); ca && !ca->empty()) options.ca_file = *ca;
  return std::make_shared<Https>(base, options);
}

Samples::Samples(std::shared_ptr<Fetch> fetch)
    : lock_(std::make_unique<Locked<std::monostate>>()), fetch_(std::move(fetch)) {}

Result<Bytes> bounded_read(std::istream& in, std::size_t limit) {
  Bytes out;
  std::array<char, 65536> chunk{};
  // Reading one byte past the limit tells a file of exactly the limit from a longer one. With a
  // limit of 65536, the first pass takes 65536 bytes and the second asks for 1: getting none means
  // the file fits, getting one makes 65537 and fails below. `limit` must be less than the largest
  // size_t, or the + 1 wraps to 0.
  while (out.size() <= limit) {
    const std::size_t want = std::min(chunk.size(), limit + 1 - out.size());
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    // The last read usually comes up short and sets the fail and end flags together, so its bytes
    // are taken by count before the flags are looked at, and only bad() counts as a read error.
    const auto got = static_cast<std::size_t>(in.gcount());
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (in.bad())
      return std::unexpected(fmt::format("Could not read sample: {}", std::strerror(errno)));
    if (in.eof()) break;
  }
  if (out.size() > limit) return std::unexpected(std::string("Sample exceeds the size limit"));
  return out;
}

Result<Manifest> parse_manifest(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kListLimit) return std::unexpected(std::string("Sample list is too large"));
  // Repeated keys are noted because a plain parse would settle on one of the values without a
  // word.
  const auto parsed = core::json::parse_noting_repeats(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return std::unexpected(std::string(kInvalidList));
  // A repeated key of the list or of a clip; keys that the records do not name are ignored.
  for (const auto& r : parsed->repeats) {
    // Depth 0 is the list itself; depth 2 is a clip, below the list and its "clips" array. A
    // repeat at depth 2 under some other key does not matter, since that key is ignored.
    const bool in_list = r.depth == 0 && listed(r.key, kManifestKeys);
    const bool in_clip = r.depth == 2 && listed(r.key, kClipKeys) &&
                         (r.path.empty() || r.path == std::vector<std::string>{"clips"});
    if (in_list || in_clip) return std::unexpected(std::string(kInvalidList));
  }
  const auto top = fields(parsed->value, kManifestKeys);
  if (!top || !(*top)[1]->is_array()) return std::unexpected(std::string(kInvalidList));
  const auto version = unsigned_of(*(*top)[0], std::numeric_limits<std::uint32_t>::max());
  if (!version) return std::unexpected(std::string(kInvalidList));
  Manifest manifest;
  manifest.version = static_cast<std::uint32_t>(*version);
  for (const auto& value : *(*top)[1]) {
    auto clip = read_clip(value);
    if (!clip) return std::unexpected(std::string(kInvalidList));
    manifest.clips.push_back(std::move(*clip));
  }
  // Comes after the clips were read, so a list of another version whose clips have a different
  // shape is reported as invalid rather than unsupported.
  if (manifest.version != 1 || manifest.clips.empty() || manifest.clips.size() > kMaxClips) {
    return std::unexpected(std::string("Unsupported sample list"));
  }
  std::set<std::string> ids;
  for (const auto& clip : manifest.clips) {
    // insert() answers false in `second` for an id already seen; ids must be unique because
    // sample_clip() finds a clip by id alone.
    if (!follows_rules(clip) || !ids.insert(clip.id).second) {
      return std::unexpected(std::string(kInvalidClip));
    }
  }
  return manifest;
}

Result<void> verify(const Clip& clip, std::span<const std::uint8_t> data) {
  // The cheap size test comes first, so data of the wrong length is never hashed.
  if (data.size() != clip.bytes || data.size() > kClipLimit) {
    return std::unexpected(std::string("Sample size did not match"));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  // Two digits for each of the 32 bytes and the closing zero: 65 characters.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> text{};
  sodium_bin2hex(text.data(), text.size(), digest.data(), digest.size());
  // sodium_bin2hex writes lower case, so the listed digest is lowered to match.
  if (lower(clip.sha256) != text.data()) {
    return std::unexpected(std::string("Sample checksum did not match"));
  }
  return {};
}

Result<fs::path> cache_dir(const shell::App& app) {
  const auto base = app.app_cache_dir();
  if (!base) return std::unexpected(base.error());
  return *base / kCacheFolder;
}

fs::path clip_path(const fs::path& dir, const Clip& clip) {
  // With the digest in the name, a clip whose content changes under the same id gets a new file,
  // and lowering it keeps the name the same whichever case the list uses.
  return dir / fmt::format("{}-{}.mp4", clip.id, lower(clip.sha256));
}

Result<void> write_cache(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (!path.has_parent_path()) return std::unexpected(std::string("Missing cache directory"));
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  fs::path partial = path;
  // Replaces the extension, so "samples.json" is written as "samples.partial" in the same folder,
  // where the rename needs no copy between file systems. The name is fixed, so two writers of one
  // path must not overlap; the sample lock sees to that for the commands.
  partial.replace_extension("partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only here; the test has to follow it. It
    // also catches a file that did not open.
    out.close();
    if (!out)
      return std::unexpected(fmt::format("Could not cache sample: {}", std::strerror(errno)));
  }
  fs::rename(partial, path, error);
  if (error) return std::unexpected(fmt::format("Could not cache sample: {}", error.message()));
  return {};
}

// Every failure, be it a missing, damaged or overlong file, reads as not cached, so sample_clip()
// downloads the clip again and replaces the file.
std::optional<Bytes> cached_clip(const fs::path& dir, const Clip& clip) {
  auto bytes = read_file(clip_path(dir, clip), static_cast<std::size_t>(clip.bytes));
  if (!bytes || !verify(clip, *bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string manifest_json(const Manifest& manifest, const std::vector<bool>& cached) {
  std::string out = fmt::format(R"({{"version":{},"clips":[)", manifest.version);
  for (std::size_t i = 0; i < manifest.clips.size(); ++i) {
    const auto& c = manifest.clips[i];
    if (i > 0) out += ',';
    // Writes one text field with a comma after it; that works because "cached", written last and
    // without a comma, closes each clip.
    const auto text = [&](std::string_view key, std::string_view value) {
      out += fmt::format(R"("{}":)", key);
      core::json::append_string(out, value);
      out += ',';
    };
    out += '{';
    text("id", c.id);
    text("title", c.title);
    text("file", c.file);
    out += fmt::format(R"("bytes":{},)", c.bytes);
    text("sha256", c.sha256);
    out += fmt::format(R"("width":{},"height":{},"duration":)", c.width, c.height);
    core::json::append_f64(out, c.duration);
    out += ',';
    text("credit", c.credit);
    text("source", c.source);
    // A `cached` shorter than the clip list counts as false for the rest.
    out += fmt::format(R"("cached":{}}})", i < cached.size() && cached[i] ? "true" : "false");
  }
  out += "]}";
  return out;
}

Result<std::string> sample_manifest(const Samples& samples, const Result<fs::path>& dir) {
  auto& lock = samples.lock();
  const auto held = lock.lock();
  if (lock.broken()) return std::unexpected(std::string(kPoisoned));
  if (!dir) return std::unexpected(dir.error());
  // Download, parsing and storing form one attempt: an error in any of them leads to the cached
  // list below.
  auto fresh = [&]() -> Result<Manifest> {
    const auto bytes = samples.fetch().get(kListFile, kListLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto manifest = parse_manifest(*bytes);
    if (!manifest) return manifest;
    // Stored only after parsing succeeded, so a bad answer cannot replace a good cached list. The
    // received bytes are kept as they came, and cached_list() puts them through the same parser.
    if (auto stored = write_cache(*dir / kListFile, *bytes); !stored) {
      return std::unexpected(stored.error());
    }
    return manifest;
  }();
  if (!fresh) {
    // A valid cached list answers instead, and the network's error is dropped.
    auto cached = cached_list(*dir, false);
    if (!cached) return std::unexpected(fresh.error());
    fresh = std::move(cached);
  }
  std::vector<bool> cached;
  // Reads and hashes each clip's file in full, so "cached" means usable and not merely present. At
  // the limits that is 16 clips of 25 MiB, 400 MiB in one call.
  for (const auto& clip : fresh->clips) cached.push_back(cached_clip(*dir, clip).has_value());
  return manifest_json(*fresh, cached);
}

Result<Bytes> sample_clip(const Samples& samples, const Result<fs::path>& dir,
                          const std::string& id) {
  auto& lock = samples.lock();
  const auto held = lock.lock();
  if (lock.broken()) return std::unexpected(std::string(kPoisoned));
  if (!dir) return std::unexpected(dir.error());
  // Does not ask the network for a list, so the clip served is one from the list last stored.
  const auto manifest = cached_list(*dir, true);
  if (!manifest) return std::unexpected(manifest.error());
  const auto it = std::find_if(manifest->clips.begin(), manifest->clips.end(),
                               [&](const Clip& c) { return c.id == id; });
  if (it == manifest->clips.end()) return std::unexpected(std::string("Unknown sample"));
  if (auto bytes = cached_clip(*dir, *it)) return std::move(*bytes);
  // The listed size is the read limit: a longer body fails in the fetch, a shorter one in
  // verify().
  auto bytes =
      samples.fetch().get(it->file, static_cast<std::size_t>(std::min(it->bytes, kClipLimit)));
  if (!bytes) return bytes;
  if (auto ok = verify(*it, *bytes); !ok) return std::unexpected(ok.error());
  // A clip that cannot be stored fails the request, even though its bytes passed the check.
  if (auto stored = write_cache(clip_path(*dir, *it), *bytes); !stored) {
    return std::unexpected(stored.error());
  }
  return bytes;
}

void sample_manifest_command(const shell::App& app, shell::Invoke& call) {
  const auto samples = commands::managed<Samples>(app, call, "sample clip lock");
  if (!samples) return;
  // The lambdas hold copies of what they need, since the work may go on after this function has
  // returned and `call` is only a reference. The cache folder is also looked up inside the task,
  // and its error is returned by sample_manifest().
  app.spawn_blocking([app, samples] { return sample_manifest(*samples, cache_dir(app)); },
                     [resolver = call.resolver](shell::Joined<Result<std::string>> done) {
                       // Two layers can fail: the outer one is the task itself, the inner one the
                       // error sentence of the work.
                       if (!done) return resolver.reject(done.error());
                       if (!*done) return resolver.reject(done->error());
                       resolver.answer(commands::json_reply(**done));
                     });
}

void sample_clip_command(const shell::App& app, shell::Invoke& call) {
  // A missing or unsuitable id is rejected here, before a task is started.
  auto id = commands::text_arg(call, "id");
  if (!id) return call.resolver.reject(id.error());
  const auto samples = commands::managed<Samples>(app, call, "sample clip lock");
  if (!samples) return;
  app.spawn_blocking(
      [app, samples, id = std::move(*id)] { return sample_clip(*samples, cache_dir(app), id); },
      [resolver = call.resolver](shell::Joined<Result<Bytes>> done) {
        if (!done) return resolver.reject(done.error());
        if (!*done) return resolver.reject(done->error());
        resolver.resolve_bytes(std::move(**done));
      });
}

}  // namespace orvanta::desktop::samples
