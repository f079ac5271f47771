// The format from the content or the name, and one decode: the file's decoder, then the
// orientation, then the shrink into the caller's box.
#include "orvanta/picture/decode.h"

#include <algorithm>
#include <cstring>

#include "codecs.h"

namespace orvanta::picture {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// Picture formats that are told apart from JPEG and PNG so that their files are refused as
// unsupported whatever their names say.
bool other_picture(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return true;
  if (starts_with(b, 0, "II*\0"sv) || starts_with(b, 0, "MM\0*"sv)) return true;
  if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return true;
  // BMP: "BM", the file size, then four reserved zero bytes.
  if (starts_with(b, 0, "BM") && b.size() >= 14 && b[6] == 0 && b[7] == 0 && b[8] == 0 &&
      b[9] == 0) {
    return true;
  }
  // HEIF and AVIF: an ISO media file whose first box names one of their brands.
  if (starts_with(b, 4, "ftyp")) {
    for (const auto brand :
         {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "avif", "avis"}) {
      if (starts_with(b, 8, brand)) return true;
    }
  }
  return false;
}

}  // namespace

PictureFormat recognise(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return PictureFormat::Jpeg;
  }
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return PictureFormat::Png;
  if (other_picture(bytes)) return PictureFormat::Other;
  return PictureFormat::Unknown;
}

PictureFormat format_from_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || file_name.find('/', dot) != std::string_view::npos) {
    return PictureFormat::Unknown;
  }
  std::string ending(file_name.substr(dot + 1));
  std::ranges::transform(ending, ending.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (ending == "jpg" || ending == "jpeg" || ending == "jpe" || ending == "jfif") {
    return PictureFormat::Jpeg;
  }
  if (ending == "png") return PictureFormat::Png;
  return PictureFormat::Unknown;
}

std::expected<Picture, DecodeError> decode_picture(std::span<const std::uint8_t> bytes,
                                                   const DecodeOptions& options) {
  const PictureFormat format = options.format.value_or(recognise(bytes));
  const int orientation = options.orientation.value_or(1);
  std::expected<detail::Decoded, DecodeError> decoded;
  switch (format) {
    case PictureFormat::Jpeg:
      decoded = detail::decode_jpeg(bytes, options.limits, options.fit, orientation);
      break;
    case PictureFormat::Png:
      decoded = detail::decode_png(bytes, options.limits);
      break;
    case PictureFormat::Unknown:
    case PictureFormat::Other:
      return std::unexpected(
          DecodeError{DecodeError::Kind::Unsupported, "the content is neither JPEG nor PNG"});
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Picture picture = orient(std::move(decoded->picture), orientation);
  if (options.fit) {
    const Size target = fit_within(oriented_size(decoded->full, orientation), *options.fit);
    if (target != Size{picture.width, picture.height}) {
      picture = resize_triangle(picture, target);
    }
  }
  return picture;
}

std::optional<int> read_orientation(std::span<const std::uint8_t> bytes) {
  switch (recognise(bytes)) {
    case PictureFormat::Jpeg:
      return detail::jpeg_orientation(bytes);
    case PictureFormat::Png:
      return detail::png_orientation(bytes);
    case PictureFormat::Unknown:
    case PictureFormat::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace orvanta::picture
