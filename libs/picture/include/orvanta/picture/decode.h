// JPEG and PNG decoding to packed 8-bit RGBA: the format from the content, the EXIF orientation
// tag, memory bounded before any pixel memory is taken, and large JPEGs decoded at a reduced
// scale when the caller shrinks the result to a box anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvanta/picture/geometry.h"

namespace orvanta::picture {

// `Other` is a picture format recognised but not decoded here (GIF, BMP, TIFF, WebP, HEIF,
// AVIF); `Unknown` is content that names no picture format at all.
enum class PictureFormat { Unknown, Jpeg, Png, Other };

// The format from the first bytes of the content (JPEG: FF D8 FF; PNG: its 8-byte signature).
PictureFormat recognise(std::span<const std::uint8_t> bytes);

// The format a file name's extension names, ASCII case ignored: ".jpg", ".jpeg", ".jpe" and
// ".jfif" JPEG, ".png" PNG, anything else Unknown.
PictureFormat format_from_extension(std::string_view file_name);

struct DecodeError {
  enum class Kind {
    Unsupported,  // not a JPEG or PNG
    Damaged,      // truncated or corrupt data; `description` is the decoder's own words
    TooLarge,     // the picture needs more pixels or decoder memory than the limits allow
  };
  Kind kind = Kind::Damaged;
  std::string description;
};

// Bounds checked before memory is taken. The pixel figures apply to the picture the decoder
// makes (for a JPEG decoded at a reduced scale, the reduced size).
struct Limits {
  // 7680 x 4320 (8K UHD, 33,177,600 pixels) fits: 128 MiB of RGBA at most. A JPEG shrunk into
  // a box is decoded at down to 1/8 of each side first, so any camera photo fits then (up to
  // about 46,000 pixels a side).
  std::uint64_t max_pixels = std::uint64_t{1} << 25;
  // The largest side either format can name in practice (JPEG stops at 65,500).
  std::uint32_t max_side = 65535;
  // libjpeg's own memory (its whole-image coefficient buffers of a progressive JPEG, about 3
  // bytes a pixel at the usual 4:2:0 sampling, 6 at 4:4:4): a progressive photo of up to about
  // 85 megapixels (44 at 4:4:4) decodes; beyond it the decoder fails cleanly, as it has no
  // backing store to spill to. Baseline JPEGs need only a few rows of it.
  std::size_t max_decoder_memory = std::size_t{256} << 20;
};

struct DecodeOptions {
  // The format to decode as; none: the format recognised from the content.
  std::optional<PictureFormat> format;
  // An EXIF orientation tag (1 to 8) to apply after decoding; none: as stored.
  std::optional<int> orientation;
  // A box to shrink the (oriented) picture into with `fit_within`'s sizes and the triangle
  // filter; none: the decoded size. A JPEG that would be shrunk is decoded at the smallest of
  // libjpeg's scales M/8 that still gives at least the final size, then resized to it exactly.
  std::optional<Size> fit;
  Limits limits{};
};

// At most the limits' memory is taken: the decoded picture (max_pixels x 4 bytes), libjpeg's
// own (max_decoder_memory), and for a shrink, the smaller result beside it.
std::expected<Picture, DecodeError> decode_picture(std::span<const std::uint8_t> bytes,
                                                   const DecodeOptions& options = {});

// The EXIF orientation tag (1 to 8) of a JPEG (APP1 "Exif") or PNG (eXIf chunk); none when the
// picture has no tag or it cannot be read.
std::optional<int> read_orientation(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::picture
