// PNG decoding through libpng's simplified reader, which refuses truncated data and bad
// checksums of the picture's own chunks.
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <png.h>

#include "codecs.h"

namespace orvanta::picture::detail {

namespace {

// libpng allocates a chunk's claimed length before it reads the chunk, so a few bytes claiming
// a chunk of 2 GiB would take that much: a chunk must fit, with its checksum, in what is left of
// the data, even when the data ends right after its length and type. Answers the first chunk
// that does not, or none (a cut inside a chunk's length or type is libpng's to refuse).
std::optional<std::string> overlong_chunk(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kSignature = 8, kHeader = 8, kChecksum = 4;  // length and type, then data
  for (std::size_t at = kSignature; at + kHeader <= bytes.size();) {
    const std::size_t length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                               std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    if (length + kChecksum > bytes.size() - at - kHeader) {
      return "PNG chunk " + type + " runs past the end of the data";
    }
    if (type == "IEND") break;
    at += kHeader + length + kChecksum;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Decoded, DecodeError> decode_png(std::span<const std::uint8_t> bytes,
                                               const Limits& limits) {
  if (auto overlong = overlong_chunk(bytes)) {
    return std::unexpected(DecodeError{DecodeError::Kind::Damaged, std::move(*overlong)});
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  const auto damaged = [&image] {
    DecodeError e{DecodeError::Kind::Damaged, image.message};
    png_image_free(&image);
    return std::unexpected(std::move(e));
  };
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return damaged();
  const Size size{image.width, image.height};
  if (!within(size, limits)) {
    png_image_free(&image);
    return std::unexpected(too_large(size, size, limits));
  }
  image.format = PNG_FORMAT_RGBA;
  Decoded decoded;
  decoded.full = size;
  try {
    decoded.picture.rgba.assign(PNG_IMAGE_SIZE(image), 0);
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return std::unexpected(DecodeError{DecodeError::Kind::TooLarge, "out of memory"});
  }
  decoded.picture.width = image.width;
  decoded.picture.height = image.height;
  if (!png_image_finish_read(&image, nullptr, decoded.picture.rgba.data(), 0, nullptr)) {
    return damaged();
  }
  png_image_free(&image);
  return decoded;
}

}  // namespace orvanta::picture::detail
