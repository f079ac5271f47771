// Test help: minisign key pairs and signatures made by the minisign tool, bundle archives made
// by tar, and small file helpers, all inside a test's own folder.
#pragma once

#include <filesystem>
#include <string>

namespace orvanta::shell::testing {

// Runs a shell command line; true when it exited with 0.
bool run(const std::string& command);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // The public-key file as Base64 text: the form of the build's key setting.
  std::string setting() const;
};
// A key pair without a password, as name.pub and name.key in `dir`.
KeyPair make_keys(const std::filesystem::path& dir, const std::string& name);
// The signature file's text for `file` (prehashed, or the legacy form).
std::string sign(const KeyPair& keys, const std::filesystem::path& file,
                 const std::string& trusted_comment, bool legacy = false);

// A gzip-compressed ustar archive of `dir`/Orvanta.app written to `out`.
void archive_bundle(const std::filesystem::path& dir, const std::filesystem::path& out);
// A bundle folder `dir`/Orvanta.app whose executable holds `text`.
void make_bundle(const std::filesystem::path& dir, const std::string& text);
std::filesystem::path bundle_executable(const std::filesystem::path& dir);

}  // namespace orvanta::shell::testing
