// Picture decoding. Two layers: the JPEG and PNG decoders with a plain value API (format from the
// content, EXIF orientation, 8-bit RGBA out, bounded sizes), and an image-source seam over them as
// the Vision adapter calls it (bytes -> source -> the image at an index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta::platform::image_io {

enum class PictureFormat { Unknown, Jpeg, Png };

// The format from the first bytes of the content (JPEG: FF D8 FF; PNG: its 8-byte signature).
PictureFormat recognise(std::span<const std::uint8_t> bytes);

// A decoded picture: packed rows of 8-bit RGBA (straight alpha; 255 where the file has none).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // exactly width x height x 4 bytes
};

struct DecodeError {
  enum class Kind {
    Unsupported,  // not a JPEG or PNG
    Damaged,      // truncated or corrupt data; `description` is the decoder's own words
    TooLarge,     // the header names a size beyond the limits
  };
  Kind kind = Kind::Damaged;
  std::string description;
};

// The decoder refuses larger pictures before allocating anything for their pixels.
struct Limits {
  std::uint32_t max_side = 16384;
  std::uint64_t max_pixels = std::uint64_t{1} << 28;
};

std::expected<Picture, DecodeError> decode_picture(std::span<const std::uint8_t> bytes,
                                                   Limits limits = {});

// The EXIF orientation tag (1 to 8) of a JPEG (APP1 "Exif") or PNG (eXIf chunk); none when the
// picture has no tag or it cannot be read.
std::optional<int> read_orientation(std::span<const std::uint8_t> bytes);

// An immutable decoded image, as the analysis requests take it.
class Image {
 public:
  virtual ~Image() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::size_t bytes_per_row() const = 0;
  // Rows of 8-bit RGBA, bytes_per_row() apart; height() x bytes_per_row() bytes.
  virtual std::span<const std::uint8_t> rgba() const = 0;
};
using ImageRef = std::shared_ptr<const Image>;

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual std::size_t count() const = 0;
  // The decoded image at `index`, or none when it cannot be decoded.
  virtual ImageRef create_image_at_index(std::size_t index) const = 0;
};
using ImageSourceRef = std::shared_ptr<const ImageSource>;

// A source over a copy of the bytes (no options); none for no bytes. Bytes of no known picture
// type give a source of no images.
ImageSourceRef create_image_source_with_data(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::platform::image_io
