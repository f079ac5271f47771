// Decoded pictures and their geometry: the EXIF orientation turned into an upright picture, the
// size that fits a box, and the triangle-filter resize that shrinks a picture without aliasing.
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta::picture {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A decoded picture: packed rows of 8-bit RGBA (straight alpha; 255 where the file has none).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // exactly width x height x 4 bytes
};

// The size a picture of `size` takes to fit in `box` with its aspect ratio kept: left as it is
// when it fits already, else each side times the smaller of box width / width and box height /
// height, to the nearest pixel (halves away from zero), at least 1. A zero side stays as it is.
Size fit_within(Size size, Size box);

// The size after an EXIF orientation tag is applied: 5 to 8 swap the sides.
Size oriented_size(Size size, int orientation);

// The picture turned and mirrored so that it stands as photographed, for an EXIF orientation
// tag: 1 as stored, 2 mirrored, 3 turned half round, 4 flipped, 5 transposed, 6 turned a quarter
// clockwise, 7 transversed, 8 turned a quarter anticlockwise. Other values leave it as stored.
Picture orient(Picture picture, int orientation);

// The picture resampled to `size` by a separable triangle (bilinear) filter. When shrinking,
// the triangle is widened by the reduction ratio so that every source pixel contributes (plain
// two-tap sampling would alias fine detail); each channel is filtered on its own and rounded to
// the nearest byte. A picture already of that size comes back unchanged; a zero target or an
// empty picture gives an empty picture of the target size's zero.
Picture resize_triangle(const Picture& picture, Size size);

}  // namespace orvanta::picture
