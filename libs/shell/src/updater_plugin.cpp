// The updater plug-in: the feed, the version rule, the signed download and the bundle swap.
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvanta/shell/update_config.h"
#include "orvanta/shell/updater.h"

namespace orvanta::shell {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Finds, checks and installs a newer version of the application from a JSON feed.
// SignedUpdater::build turns the configuration into one read-only Settings object, which the
// updater and its updates share. check fetches the feed and compares its version with the running
// one, and a newer version becomes a FeedUpdate. Its download fetches the archive and checks the
// minisign signatures before handing out the bytes; install unpacks those into a folder beside the
// bundle and swaps the two. The calls run in that order: build, check, download, install.
UpdaterConfig build_updater_config() {
  UpdaterConfig config;
  config.endpoints = {build_settings::kUpdateFeed};
  config.pubkey = build_settings::kUpdatePubkey;
  return config;
}

// ---- semantic versions -----------------------------------------------------------------------

namespace semver {
namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // A leading zero is refused, so "0" passes and "01" does not.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond 64 bits makes from_chars report an error, so an oversized number is refused and
  // does not wrap.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// parse relies on this to reject a doubled or trailing dot. The parts are views into s, whose text
// has to outlive them.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto at = s.find(by, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  // The build part is cut off before the search for a dash, because it may hold dashes itself:
  // "1.4.0+a-b" has no pre-release. It is checked but not stored, so compare does not see it.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      // compare orders numeric identifiers by length first, which works only without leading
      // zeros, so "rc.01" is refused here.
      if (!identifier(part) || (numeric(part) && part.size() > 1 && part[0] == '0')) {
        return std::nullopt;
      }
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Returns -1, 0 or 1 for a below, equal to or above b. The first difference decides, from major
// down to the pre-release identifiers.
int compare(const Version& a, const Version& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    if (x == y) continue;
    const bool xn = numeric(x), yn = numeric(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger one, so "beta.2" ranks below
      // "beta.11" although plain text order says otherwise. Nothing is converted, so the digits
      // may exceed 64 bits.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (xn != yn) return xn ? -1 : 1;  // numeric identifiers rank below the others
    return x < y ? -1 : 1;
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: "alpha" is below
  // "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace semver

// ---- the feed document ----------------------------------------------------------------------

namespace feed {

// There are three outcomes: an error for an unusable document, an empty optional when nothing
// newer is offered, and an Offer otherwise.
std::expected<std::optional<Offer>, std::string> read(std::span<const std::uint8_t> document,
                                                      const semver::Version& current) {
  // The last argument turns exceptions off. A broken document then gives a discarded value that is
  // not an object, so each lookup through text comes back empty and the field check reports it.
  const auto doc = nlohmann::json::parse(document.begin(), document.end(), nullptr, false);
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return std::nullopt;
    return doc[key].get<std::string>();
  };
  const auto version = text("version");
  const auto url = text("url");
  const auto signature = text("signature");
  if (!version || !url || !signature) {
    return std::unexpected(std::string("The update feed is not a valid feed document"));
  }
  const auto offered = semver::parse(*version);
  if (!offered) return std::unexpected("The update feed names an invalid version: " + *version);
  // An equal or older version is no offer: a running 2.0.0 ignores 2.0.0-rc.1. This comes before
  // the address check, so a feed without news is not an error whatever its address looks like.
  if (semver::compare(*offered, current) <= 0) return std::nullopt;
  if (!url->starts_with("https://")) {
    return std::unexpected("The update's address is not HTTPS: " + *url);
  }
  return Offer{*version, *url, *signature};
}

}  // namespace feed

// ---- minisign --------------------------------------------------------------------------------

namespace minisign {
namespace {

// Decoded sizes of the two line kinds: two algorithm letters, an eight-byte key id, then a 32-byte
// key or a 64-byte signature.
constexpr std::size_t kKeyLine = 2 + 8 + 32;
constexpr std::size_t kSignatureLine = 2 + 8 + 64;
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<Bytes> base64(std::string_view text) {
  // Three bytes for each full group of four characters, plus three to spare: 56 characters get
  // room for 45 bytes and decode to 42.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto at = text.find('\n');
    auto line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // A closing newline adds no empty line, so the line counts tested by the callers hold with or
    // without it. A blank line in the middle does count.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  auto all = lines(text);
  if (all.size() == 2 && all[0].starts_with("untrusted comment:")) all.erase(all.begin());
  if (all.size() != 1) return std::unexpected(std::string("not a minisign public key"));
  const auto raw = base64(all[0]);
  if (!raw || raw->size() != kKeyLine || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(std::string("not a minisign public key"));
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature_file) {
  const auto all = lines(signature_file);
  const auto malformed = [] {
    return std::unexpected(std::string("The update's signature is malformed"));
  };
  // A signature file has exactly four lines: untrusted comment, signature, trusted comment, and
  // the global signature over the previous two.
  if (all.size() != 4 || !all[0].starts_with("untrusted comment:") ||
      !all[2].starts_with(kTrusted)) {
    return malformed();
  }
  const auto sig = base64(all[1]);
  const auto global = base64(all[3]);
  if (!sig || sig->size() != kSignatureLine || !global || global->size() != 64) return malformed();
  // The two kinds differ in the case of the second letter: "ED" signs a 64-byte hash of the data,
  // "Ed" the data itself.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return malformed();
  // The key id is compared to give a clearer message for a wrong key. It proves nothing by itself;
  // the signature checks below do.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return std::unexpected(std::string("The update was signed with another key"));
  }
  const std::uint8_t* signature = sig->data() + 10;
  std::array<std::uint8_t, 64> hash{};
  std::span<const std::uint8_t> message = data;
  if (prehashed) {
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    // message is a view of hash, so hash has to live until the check below is done.
    message = hash;
  }
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("The update's signature did not verify"));
  }
  // The trusted comment is signed together with the signature.
  const auto comment = all[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix, so neither can be exchanged on its own.
  Bytes signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("The update's trusted comment did not verify"));
  }
  return {};
}

}  // namespace minisign

// ---- the bundle archive ----------------------------------------------------------------------

namespace {

constexpr std::string_view kBundleName = "Orvanta.app";

std::expected<Bytes, std::string> gunzip(std::span<const std::uint8_t> in, std::size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer. The zeroed z_stream
  // selects its default allocators.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(std::string("the update archive could not be unpacked"));
  }
  Bytes out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  std::array<std::uint8_t, 65536> chunk{};
  while (rc != Z_STREAM_END) {
    z.next_out = chunk.data();
    z.avail_out = chunk.size();
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t n = chunk.size() - z.avail_out;
    // Tested before the append, so out does not grow past limit, however far a small archive would
    // expand.
    if (out.size() + n > limit) {
      inflateEnd(&z);
      return std::unexpected("the update archive unpacks to more than " + std::to_string(limit) +
                             " bytes");
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (rc == Z_OK && n == 0 && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Z_STREAM_END is the one sign that the stream was complete and its trailer matched; input that
  // ends early arrives here with another code.
  if (rc != Z_STREAM_END) return std::unexpected(std::string("the update archive is damaged"));
  return out;
}

// A tar text field has no closing NUL when the text fills its whole width, so the search is
// bounded by n.
std::string field(const std::uint8_t* p, std::size_t n) {
  const auto* end = std::find(p, p + n, std::uint8_t{0});
  return std::string(p, end);
}

// Reads digits up to a NUL, a space or the end of the field: "0000755" gives 493, which is 0755. A
// field without digits gives an empty optional. The widest field read here has 12 digits, or 36
// bits, so v cannot overflow.
std::optional<std::uint64_t> octal(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  bool any = false;
  for (std::size_t i = 0; i < n && p[i] != 0 && p[i] != ' '; ++i) {
    if (p[i] < '0' || p[i] > '7') return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  return any ? std::optional(v) : std::nullopt;
}

// Only names inside the bundle's folder, without "." or ".." parts.
bool inside_bundle(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  // The slash belongs to the prefix test; without it "Orvanta.app2/x" would pass.
  if (name != kBundleName && !name.starts_with(std::string(kBundleName) + "/")) return false;
  for (std::size_t start = 0; start <= name.size();) {
    // The last part has no slash after it, so npos is cut to the name's length; start then lies
    // past the end and the loop stops.
    const auto at = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, at - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = at + 1;
  }
  return true;
}

std::expected<void, std::string> unpack_tar(std::span<const std::uint8_t> tar,
                                            const fs::path& into) {
  const auto bad = [](std::string why) { return std::unexpected("the update archive " + why); };
  std::size_t at = 0;
  bool any = false;
  while (at + 512 <= tar.size()) {
    const std::uint8_t* h = tar.data() + at;
    if (std::all_of(h, h + 512, [](std::uint8_t b) { return b == 0; })) break;
    unsigned sum = 0;
    // The header checksum counts its own eight bytes as spaces, since it was computed before they
    // were filled in.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    if (octal(h + 148, 8) != sum) return bad("is damaged");
    std::string name = field(h, 100);
    // A ustar header splits a path longer than 100 bytes over two fields, with the leading folders
    // in the prefix.
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      const std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const auto size = octal(h + 124, 12).value_or(0);
    const auto mode = octal(h + 100, 8).value_or(0644);
    const char type = static_cast<char>(h[156]);
    at += 512;
    // The loop condition left at least 512 bytes, so at is no larger than tar.size() and the
    // subtraction cannot wrap.
    if (size > tar.size() - at) return bad("is cut short");
    if (!inside_bundle(name))
      return bad("holds a name outside " + std::string(kBundleName) + ": " + name);
    const fs::path target = into / name;
    std::error_code error;
    if (type == '5') {
      fs::create_directories(target, error);
      if (error) return bad("could not be unpacked: " + error.message());
    } else if (type == '0' || type == '\0') {
      // An archive need not list a folder before the files in it.
      fs::create_directories(target.parent_path(), error);
      if (error) return bad("could not be unpacked: " + error.message());
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(tar.data() + at), static_cast<std::streamsize>(size));
      out.close();
      // The close above flushes the buffer, so a write that fails late, such as on a full disk,
      // still shows up here.
      if (!out) return bad("could not be unpacked: " + target.string());
      // The mask drops the set-id bits and write access for group and others: 04777 becomes 0755.
      fs::permissions(target, static_cast<fs::perms>(mode & 0755), error);
    } else {
      // Links end up here too, so no later entry can be written through one to a place outside the
      // staging folder.
      return bad("holds an entry that is neither a file nor a folder: " + name);
    }
    any = true;
    // File data is padded to whole 512-byte blocks: 700 bytes take up 1024, and an empty file
    // takes none.
    at += (size + 511) / 512 * 512;
  }
  if (!any) return bad("is empty");
  return {};
}

}  // namespace

std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive,
                                                const fs::path& bundle,
                                                std::size_t unpacked_limit) {
  const auto tar = gunzip(archive, unpacked_limit);
  if (!tar) return std::unexpected(tar.error());
  // A temporary sibling, so that the swap is a rename within one file system.
  const fs::path parent = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  std::string pattern = (parent / ".orvanta-update-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("could not make a folder beside the application: " +
                           std::string(std::strerror(errno)));
  }
  const fs::path staging(pattern);
  const auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto unpacked = unpack_tar(*tar, staging); !unpacked) {
    cleanup();
    return unpacked;
  }
  const fs::path fresh = staging / kBundleName;
  if (!fs::is_directory(fresh / "Contents")) {
    cleanup();
    return std::unexpected(std::string("the update archive holds no application bundle"));
  }
  // One exchange puts the new bundle in and the old one into the staging folder; only then is
  // the old one removed.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    // Kept at once, because the rename below may overwrite errno and the message should give the
    // reason of the exchange.
    const int why = errno;
    // An exchange needs both paths to exist. ENOENT is what a first installation gives, and a
    // plain rename is enough then.
    if (why != ENOENT || ::rename(fresh.c_str(), bundle.c_str()) != 0) {
      const std::string text = std::strerror(why);
      cleanup();
      return std::unexpected("could not put the new version in place: " + text);
    }
  }
  // After an exchange the staging folder holds the old bundle, so this call removes it; after a
  // plain rename the folder is empty.
  cleanup();
  return {};
}

// ---- the plug-in -----------------------------------------------------------------------------

namespace {

// An empty text means success. The order matters: got has to hold an answer before its status is
// read.
std::string fetch_error(std::string_view what,
                        const std::expected<https::Answer, https::Failure>& got,
                        std::size_t limit) {
  if (!got) return "Could not download " + std::string(what) + ": " + got.error().text;
  if (got->status != 200) {
    return "The " + std::string(what) + " answered " + std::to_string(got->status) + " " +
           std::string(https::reason_phrase(got->status));
  }
  if (got->over_limit) {
    return "The " + std::string(what) + " is larger than " + std::to_string(limit) + " bytes";
  }
  return {};
}

struct Settings {
  SignedUpdaterOptions options;
  minisign::PublicKey key;
  std::string feed;
  semver::Version current;
};

class FeedUpdate final : public Update {
 public:
  FeedUpdate(std::shared_ptr<const Settings> s, std::string version, std::string url,
             std::string signature)
      : s_(std::move(s)),
        version_(std::move(version)),
        url_(std::move(url)),
        signature_(std::move(signature)) {}

  std::string version() const override { return version_; }

  PluginResult<Bytes> download(
      std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
      std::function<void()> on_done) override {
    const auto limit = s_->options.download_limit;
    auto got = https::get(url_, limit, s_->options.https);
    if (auto error = fetch_error("update", got, limit); !error.empty()) {
      return std::unexpected(error);
    }
    // The body arrives in one piece, so progress is reported once, with the full size as both the
    // chunk and the total.
    if (on_chunk) on_chunk(got->body.size(), got->body.size());
    if (auto verified = minisign::verify(s_->key, got->body, signature_); !verified) {
      return std::unexpected(verified.error());
    }
    // Reached only after verification, so on_done means that the bytes are checked and not merely
    // received.
    if (on_done) on_done();
    return std::move(got->body);
  }

  PluginResult<void> install(const Bytes& bytes) override {
    fs::path bundle = s_->options.bundle;
    if (bundle.empty()) {
      std::error_code error;
      const auto exe = fs::read_symlink("/proc/self/exe", error);
      if (error)
        return std::unexpected("the running application was not found: " + error.message());
      bundle = exe.parent_path().parent_path().parent_path();  // …/Orvanta.app/Contents/MacOS/x
    }
    return install_bundle(bytes, bundle, s_->options.unpacked_limit);
  }

 private:
  std::shared_ptr<const Settings> s_;
  std::string version_;
  std::string url_;
  std::string signature_;
};

class FeedUpdater final : public Updater {
 public:
  explicit FeedUpdater(std::shared_ptr<const Settings> s) : s_(std::move(s)) {}

  PluginResult<std::unique_ptr<Update>> check() override {
    const auto limit = s_->options.feed_limit;
    const auto got = https::get(s_->feed, limit, s_->options.https);
    if (auto error = fetch_error("update feed", got, limit); !error.empty()) {
      return std::unexpected(error);
    }
    auto offer = feed::read(got->body, s_->current);
    if (!offer) return std::unexpected(std::move(offer.error()));
    // A null pointer inside a successful result tells the caller that the running version is up to
    // date.
    if (!*offer) return std::unique_ptr<Update>{};
    return std::make_unique<FeedUpdate>(s_, std::move((*offer)->version), std::move((*offer)->url),
                                        std::move((*offer)->signature));
  }

 private:
  std::shared_ptr<const Settings> s_;
};

}  // namespace

SignedUpdater::SignedUpdater(SignedUpdaterOptions options) : options_(std::move(options)) {}

PluginResult<std::unique_ptr<Updater>> SignedUpdater::build(const UpdaterConfig& config) {
  // This has to come before the other libsodium calls. It returns 1 when the library was started
  // earlier, so only a negative value is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("The signature library did not start"));
  if (config.endpoints.empty()) return std::unexpected(std::string("No update feed is configured"));
  auto settings = std::make_shared<Settings>();
  settings->options = options_;
  // Only the first endpoint is used; further ones are ignored.
  settings->feed = config.endpoints.front();
  if (!settings->feed.starts_with("https://")) {
    return std::unexpected("The update feed address is not HTTPS: " + settings->feed);
  }
  std::string file;
  {
    // The configured key is a whole minisign key file wrapped in Base64 once more, so it is
    // decoded here and its key line again in read_public_key. Decoding shrinks the text, so its
    // own length is room enough.
    Bytes raw(config.pubkey.size());
    std::size_t n = 0;
    if (sodium_base642bin(raw.data(), raw.size(), config.pubkey.data(), config.pubkey.size(),
                          nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      return std::unexpected(std::string("The update public key is not Base64 text"));
    }
    file.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
  }
  auto key = minisign::read_public_key(file);
  if (!key) return std::unexpected("The update public key is invalid: " + key.error());
  settings->key = *key;
  const auto current = semver::parse(config.current_version);
  if (!current) return std::unexpected("The running version is invalid: " + config.current_version);
  settings->current = *current;
  // Without a configured timeout the deadline from the plug-in's options stays in force.
  if (config.timeout) settings->options.https.deadline = *config.timeout;
  return std::make_unique<FeedUpdater>(std::move(settings));
}

}  // namespace orvanta::shell
