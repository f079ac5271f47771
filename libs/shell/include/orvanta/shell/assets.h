// The pages' files compiled into the executable: a table of gzip-compressed files keyed by their
// path from the web root ("/index.html"), with the media type each is served as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::shell {

struct Asset {
  std::string_view path;     // from the web root, with a leading slash
  const std::uint8_t* gzip;  // the file as one gzip member
  std::size_t gzip_size;
  std::size_t size;  // the file's own length
};

// Sorted by path (the generator writes it so); lookups are exact, byte for byte.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}
  const Asset* find(std::string_view path) const;
  std::span<const Asset> entries() const { return entries_; }

 private:
  std::span<const Asset> entries_;
};

// The table that orvanta_asset_table(<target> <dir>) compiled into this executable.
const AssetTable& embedded_assets();

// The Content-Type for a path by its extension (letter case ignored); unknown or none:
// application/octet-stream.
std::string_view mime_type(std::string_view path);

std::vector<std::uint8_t> gzip(std::span<const std::uint8_t> bytes);
// The bytes of one gzip member; an error for anything that is not one, or past `limit` bytes.
std::expected<std::vector<std::uint8_t>, std::string> gunzip(std::span<const std::uint8_t> packed,
                                                             std::size_t limit);

}  // namespace orvanta::shell
