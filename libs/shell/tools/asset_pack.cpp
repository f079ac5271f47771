// Writes a web root's files as a C++ asset table, each file gzip-compressed, keyed by its path
// from the root with a leading slash, sorted so that lookups can bisect.
// Usage: asset_pack <output.cpp> <function> <root> <file>...
// The function, in orvanta::shell, answers the table. The output is rewritten only when it
// changes, so an unchanged web root rebuilds nothing.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool pack(const std::vector<unsigned char>& bytes, std::vector<unsigned char>& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return done;
}

// A C++ string literal of the key (the paths are ours, but quotes and backslashes stay safe).
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: asset_pack <output.cpp> <function> <root> <file>...\n");
    return 2;
  }
  const fs::path output = argv[1];
  const std::string function = argv[2];
  const fs::path root = fs::weakly_canonical(argv[3]);

  std::vector<std::pair<std::string, fs::path>> files;
  for (int i = 4; i < argc; ++i) {
    const fs::path file = fs::weakly_canonical(argv[i]);
    const fs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
      std::fprintf(stderr, "asset_pack: %s is not under %s\n", argv[i], argv[3]);
      return 1;
    }
    files.emplace_back("/" + relative.generic_string(), file);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());

  std::ostringstream cpp;
  cpp << "// Written by asset_pack from " << root.filename().string() << "; do not edit.\n"
      << "#include \"orvanta/shell/assets.h\"\n\nnamespace {\n\n";
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto bytes = read_file(files[i].second);
    std::vector<unsigned char> packed;
    if (!pack(bytes, packed)) {
      std::fprintf(stderr, "asset_pack: could not compress %s\n", files[i].second.c_str());
      return 1;
    }
    sizes.push_back(bytes.size());
    cpp << "const std::uint8_t file" << i << "[] = {";
    for (std::size_t b = 0; b < packed.size(); ++b) {
      if (b % 20 == 0) cpp << "\n";
      cpp << static_cast<unsigned>(packed[b]) << ",";
    }
    cpp << "\n};\n\n";
  }
  cpp << "const orvanta::shell::Asset entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    cpp << "    {" << literal(files[i].first) << ", file" << i << ", sizeof file" << i << ", "
        << sizes[i] << "u},\n";
  }
  if (files.empty()) cpp << "    {\"\", nullptr, 0, 0},\n";
  cpp << "};\n\n}  // namespace\n\nnamespace orvanta::shell {\n\n"
      << "const AssetTable& " << function << "() {\n"
      << "  static const AssetTable table(std::span<const Asset>(entries, " << files.size()
      << "));\n  return table;\n}\n\n}  // namespace orvanta::shell\n";

  const std::string text = cpp.str();
  if (fs::exists(output)) {
    const auto old = read_file(output);
    if (std::string(old.begin(), old.end()) == text) return 0;
  }
  fs::create_directories(output.parent_path());
  std::ofstream out(output, std::ios::binary);
  out << text;
  return out ? 0 : 1;
}
