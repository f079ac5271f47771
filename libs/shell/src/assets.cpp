// Asset lookup, the media types by extension, and gzip both ways (zlib).
#include "orvanta/shell/assets.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvanta::shell {

// Looks the path up by binary search, so entries_ must be sorted by path in the order that <
// gives; out of order, an entry that is present can be missed. The match is exact, with no folding
// of case or slashes. The result points at the entry itself rather than a copy, and is null when
// nothing matches.
const Asset* AssetTable::find(std::string_view path) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound stops at the first entry not less than the path, which may be a different one or
  // the end, so both are checked before the pointer is taken.
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

// Takes the type from the text after the last dot of the last path segment: "js/app.js.map" gives
// "map" and so application/json. The returned view refers to a string literal, so it outlives the
// path passed in.
std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"icns", "image/icns"},
      {"wasm", "application/wasm"},
      {"tflite", "application/octet-stream"},
      {"webm", "video/webm"},
      {"mp4", "video/mp4"},
      {"woff2", "font/woff2"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
  }};
  constexpr std::string_view kUnknown = "application/octet-stream";
  const auto slash = path.rfind('/');
  // Only the last segment is searched, so a dot in a directory name, as in "v1.2/readme", is not
  // taken for an extension.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // No dot, or a dot at the very end as in "name.", leaves no extension to look up.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kUnknown;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return kUnknown;
}

// Packs the whole input in one deflate call. An empty result means failure: even empty input
// yields a gzip header and trailer.
std::vector<std::uint8_t> gzip(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  // 31: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // deflateBound gives a size that suffices for a single Z_FINISH call, which is why there is no
  // loop to grow the buffer.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(done == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// Unpacks exactly one gzip member, at most limit bytes long, in steps of 64 KiB. The limit holds
// against what really comes out, not against a size the data declares.
std::expected<std::vector<std::uint8_t>, std::string> gunzip(std::span<const std::uint8_t> packed,
                                                             std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return std::unexpected(std::string("inflate did not start"));
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const std::size_t got = chunk.size() - z.avail_out;
    // Checked before the append, so out never grows past the limit; output of exactly limit bytes
    // is still accepted.
    if (out.size() + got > limit) {
      inflateEnd(&z);
      return std::unexpected(std::string("the file is larger than allowed"));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    // Input that ends early can still return Z_OK with nothing produced; this ends the loop, and
    // the status then counts as not whole.
    if (status == Z_OK && got == 0 && z.avail_in == 0) status = Z_BUF_ERROR;
  }
  // Bytes left after the end of the stream, such as a second member, make the result a failure
  // too.
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::unexpected(std::string("not one whole gzip member"));
  return out;
}

}  // namespace orvanta::shell
