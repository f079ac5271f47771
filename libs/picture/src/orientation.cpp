// The EXIF orientation tag of a JPEG (APP1 "Exif" segment) or a PNG (eXIf chunk).
#include <cstring>

#include "codecs.h"

namespace orvanta::picture::detail {
namespace {

// n must be at most 4 and p must have n readable bytes: nothing is checked here.
std::uint32_t read_be(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The orientation entry of the first image directory of a TIFF block (EXIF's layout).
std::optional<int> tiff_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return std::nullopt;
  // Reads without a bounds check, so a size test has to come before each use. The bytes 06 00 give
  // 6 when little is set and 0x0600 when it is not.
  const auto get = [&](std::size_t at, int n) -> std::uint32_t {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t b = tiff[at + i];
      v |= little ? b << (8 * i) : b << (8 * (n - 1 - i));
    }
    return v;
  };
  if (get(2, 2) != 42) return std::nullopt;
  const std::size_t ifd = get(4, 4);
  // The offset comes from the data, so it is compared first: the subtraction would wrap for an
  // offset past the end.
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return std::nullopt;
  const std::size_t count = get(ifd, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = ifd + 2 + i * 12;
    // The count is only a claim, so each 12-byte entry is checked when it is reached; a count of
    // 65535 over short data ends here.
    if (at > tiff.size() || tiff.size() - at < 12) return std::nullopt;
    if (get(at, 2) != 0x0112) continue;
    if (get(at + 2, 2) != 3 || get(at + 4, 4) != 1) return std::nullopt;  // one SHORT
    // A SHORT fills the first two of the four value bytes in either byte order, so two bytes are
    // read, not four.
    const int value = static_cast<int>(get(at + 8, 2));
    if (value >= 1 && value <= 8) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> jpeg_orientation(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xff) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) return std::nullopt;  // image data: no more headers
    const std::size_t length = read_be(&b[at + 2], 2);
    // The length counts its own two bytes, so anything below 2 would make the payload size wrap.
    if (length < 2 || b.size() - at - 2 < length) return std::nullopt;
    const auto payload = b.subspan(at + 4, length - 2);
    if (marker == 0xe1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      return tiff_orientation(payload.subspan(6));
    }
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<int> png_orientation(std::span<const std::uint8_t> b) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::size_t length = read_be(&b[at], 4);
    // The loop condition keeps this subtraction from wrapping; the 12 bytes are the length, type
    // and checksum around the data.
    if (b.size() - at - 12 < length) return std::nullopt;
    const auto* type = &b[at + 4];
    if (std::memcmp(type, "eXIf", 4) == 0) return tiff_orientation(b.subspan(at + 8, length));
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
      return std::nullopt;
    }
    at += 12 + length;
  }
  return std::nullopt;
}

}  // namespace orvanta::picture::detail
