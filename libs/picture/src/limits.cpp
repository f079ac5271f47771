// The pixel limits shared by both decoders, and the words of their refusal.
#include <string>

#include "codecs.h"

namespace orvanta::picture::detail {

bool within(Size size, const Limits& limits) {
  // The product is taken in 64 bits because two large sides overflow 32: 65536 x 65536 would wrap
  // to 0 and pass the pixel test. Both bounds are inclusive.
  return size.width <= limits.max_side && size.height <= limits.max_side &&
         std::uint64_t{size.width} * size.height <= limits.max_pixels;
}

DecodeError too_large(Size full, Size decoded, const Limits& limits) {
  const auto dims = [](Size s) {
    return std::to_string(s.width) + " x " + std::to_string(s.height);
  };
  std::string text = "the picture is " + dims(full) + " pixels";
  // A decoder with no smaller scale to offer passes the same size twice, as decode_png does, and
  // this clause is left out.
  if (decoded != full) text += ", " + dims(decoded) + " at the smallest scale it shrinks to,";
  text += " more than " + std::to_string(limits.max_side) + " per side or " +
          std::to_string(limits.max_pixels) + " pixels in all";
  return {DecodeError::Kind::TooLarge, std::move(text)};
}

}  // namespace orvanta::picture::detail
