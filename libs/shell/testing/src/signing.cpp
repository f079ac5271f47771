/*
 * Drives the minisign and tar command-line tools through the shell and passes results on as files.
 * Key pairs, signatures and archives are made by building a command with quoted paths and handing
 * it to run(); a failing tool becomes an exception, so a test stops at the step that broke. A
 * bundle has to be made in a folder before that folder can be archived.
 */
#include "orvanta/shell/testing/signing.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvanta::shell::testing {

namespace fs = std::filesystem;

namespace {
// Single quotes make the shell take spaces and $ literally. The text must hold no single quote
// itself, as that would end the quoting.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}
// Packs three bytes into 24 bits and emits them as four 6-bit letters; missing bytes count as 0
// and their letters become '='. "Man" gives "TWFu", while "M" alone gives "TQ==". Empty input
// gives an empty string.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto b = [&](std::size_t k) -> unsigned {
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0U;
    };
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}
}  // namespace

// Standard input comes from /dev/null, so a tool that asks a question reads end of file instead of
// hanging the test.
bool run(const std::string& command) {
  return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string KeyPair::setting() const {
  return base64(read_file(public_file));
}

KeyPair make_keys(const fs::path& dir, const std::string& name) {
  KeyPair keys{dir / (name + ".pub"), dir / (name + ".key")};
  if (!run("minisign -G -W -f -p " + quoted(keys.public_file) + " -s " +
           quoted(keys.secret_file))) {
    throw std::runtime_error("minisign could not make a key pair");
  }
  return keys;
}

std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted_comment,
                 bool legacy) {
  const fs::path out = file.string() + ".minisig";
  if (!run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(keys.secret_file) +
           " -m " + quoted(file) + " -x " + quoted(out) + " -t " +
           quoted(fs::path(trusted_comment)))) {
    throw std::runtime_error("minisign could not sign");
  }
  return read_file(out);
}

void archive_bundle(const fs::path& dir, const fs::path& out) {
  if (!run("tar --format=ustar -C " + quoted(dir) + " -czf " + quoted(out) + " Orvanta.app")) {
    throw std::runtime_error("tar could not archive the bundle");
  }
}

fs::path bundle_executable(const fs::path& dir) {
  return dir / "Orvanta.app" / "Contents" / "MacOS" / "orvanta";
}

void make_bundle(const fs::path& dir, const std::string& text) {
  fs::create_directories(bundle_executable(dir).parent_path());
  fs::create_directories(dir / "Orvanta.app/Contents/Library/SystemExtensions/x.systemextension");
  write_file(bundle_executable(dir), text);
  // Adds the owner's bits to those the new file already has, since a plain write does not make it
  // executable.
  fs::permissions(bundle_executable(dir), fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace orvanta::shell::testing
