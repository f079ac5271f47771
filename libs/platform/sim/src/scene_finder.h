// What the stand-in's Vision sees in a picture of the scene: the figure's outline, its face and
// its two eyes, found from the pixels' colours alone (a camera frame or a decoded JPEG).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvanta::platform::sim::scene {

// A picture to look at: 8-bit rows with four bytes a pixel, red, green and blue at the given
// byte offsets (BGRA: 2, 1, 0; RGBA: 0, 1, 2).
struct View {
  const std::uint8_t* base = nullptr;
  std::size_t bytes_per_row = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int r = 2, g = 1, b = 0;
};

struct Spot {
  double x = 0, y = 0;
};

// One eye's opening in picture pixels, in this order: left corner, upper lid left then right,
// right corner, lower lid right then left.
using Outline = std::array<Spot, 6>;

struct Face {
  double left = 0, top = 0, right = 0, bottom = 0;  // the face's skin, picture pixels
  std::optional<Outline> picture_left_eye;
  std::optional<Outline> picture_right_eye;
};

// The figure's face, or none when the picture shows no face.
std::optional<Face> find_face(const View& view);

// The figure's silhouette as a mask of mask_width x mask_height (255 = person), rows
// `mask_row` bytes apart: every row spans from the figure's left edge to its right edge on the
// picture row it stands for. An empty room gives zeros.
void figure_mask(const View& view, std::span<std::uint8_t> mask, std::uint32_t mask_width,
                 std::uint32_t mask_height, std::size_t mask_row);

}  // namespace orvanta::platform::sim::scene
