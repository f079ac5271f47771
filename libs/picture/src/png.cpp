// PNG decoding through libpng's simplified reader, which refuses truncated data and bad
// checksums of the picture's own chunks.
#include <cstring>
#include <new>

#include <png.h>

#include "codecs.h"

namespace orvanta::picture::detail {

std::expected<Decoded, DecodeError> decode_png(std::span<const std::uint8_t> bytes,
                                               const Limits& limits) {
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
