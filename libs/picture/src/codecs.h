// The two decoders behind decode_picture and the EXIF readers, each over bytes in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "orvanta/picture/decode.h"

namespace orvanta::picture::detail {

struct Decoded {
  Picture picture;
  Size full;  // the size the file names, before any reduced-scale decoding
};

// The refusal of a picture beyond the pixel limits; `decoded` is the reduced size when it
// differs from the full one.
DecodeError too_large(Size full, Size decoded, const Limits& limits);
bool within(Size size, const Limits& limits);

// With a box, the JPEG is decoded at the smallest scale M/8 whose result still covers the size
// that the picture, turned by `orientation`, takes in that box.
std::expected<Decoded, DecodeError> decode_jpeg(std::span<const std::uint8_t> bytes,
                                                const Limits& limits,
                                                const std::optional<Size>& fit, int orientation);
std::expected<Decoded, DecodeError> decode_png(std::span<const std::uint8_t> bytes,
                                               const Limits& limits);

std::optional<int> jpeg_orientation(std::span<const std::uint8_t> bytes);
std::optional<int> png_orientation(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::picture::detail
