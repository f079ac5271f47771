// The shell's updater plug-in: the feed document "latest.json" over HTTPS, versions compared as
// semantic versions, the update archive downloaded and its minisign signature verified, and the
// whole installed bundle replaced by the archive's in one rename.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/shell/https.h"
#include "orvanta/shell/plugins.h"

namespace orvanta::shell {

// The feed address and the public key this build checks updates with (settings of the build).
UpdaterConfig build_updater_config();

namespace semver {
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
// MAJOR.MINOR.PATCH[-pre][+build], without leading zeros; a leading "v" is not accepted.
std::optional<Version> parse(std::string_view text);
// Precedence: negative, zero or positive as a is lower, equal or higher than b.
int compare(const Version& a, const Version& b);
}  // namespace semver

namespace feed {
// What the feed document offers: the version, the archive's address and its signature file.
struct Offer {
  std::string version;
  std::string url;
  std::string signature;
  bool operator==(const Offer&) const = default;
};
// Reads the feed document "latest.json": an object whose "version", "url" and "signature" are
// strings (other keys ignored). None when the offered version is not above `current`.
std::expected<std::optional<Offer>, std::string> read(std::span<const std::uint8_t> document,
                                                      const semver::Version& current);
}  // namespace feed

namespace minisign {
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// A public-key file's text (an untrusted comment line, then the key line) or its key line alone.
std::expected<PublicKey, std::string> read_public_key(std::string_view text);
// Checks a signature file's text for the data: the key id, the signature (over the data, or
// over its BLAKE2b-512 hash for the prehashed form) and the trusted comment's global signature.
std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature_file);
}  // namespace minisign

struct SignedUpdaterOptions {
  // The installed bundle ("…/Orvanta.app"); empty: the bundle around the running executable.
  std::filesystem::path bundle;
  // Where the downloads go and how long each may take when the builder sets no time-out.
  https::Options https;
  std::size_t feed_limit = 65536;
  std::size_t download_limit = std::size_t{512} << 20;
  std::size_t unpacked_limit = std::size_t{2} << 30;
};

// Unpacks a gzip-compressed ustar archive of "Orvanta.app/" into `bundle`'s folder, then puts
// it in place of `bundle` by one rename; the old bundle is removed only once the new one is in.
std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& bundle,
                                                std::size_t unpacked_limit);

class SignedUpdater final : public UpdaterPlugin {
 public:
  explicit SignedUpdater(SignedUpdaterOptions options = {});
  PluginResult<std::unique_ptr<Updater>> build(const UpdaterConfig& config) override;

 private:
  SignedUpdaterOptions options_;
};

}  // namespace orvanta::shell
