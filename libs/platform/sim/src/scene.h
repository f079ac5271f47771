// The synthetic camera's scene: a person from the shoulders up before a plain wall. Where each
// part of the figure is at frame n, its colours, and the colour tests that tell the parts apart.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvanta::platform::sim::scene {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The palette. The wall and the counter bar never have red above blue by 20 or more; every part
// of the figure but its eyes has, by 40 or more, so the outline survives a JPEG's noise.
inline constexpr Rgb kWallTop{150, 160, 174};
inline constexpr Rgb kWallBottom{104, 113, 128};
inline constexpr Rgb kBar{40, 200, 40};
inline constexpr Rgb kSkin{228, 176, 146};
inline constexpr Rgb kNose{206, 152, 124};
inline constexpr Rgb kNeck{168, 116, 92};  // in the chin's shadow: not face skin
inline constexpr Rgb kHair{92, 56, 32};
inline constexpr Rgb kLash{70, 44, 36};
inline constexpr Rgb kSclera{242, 240, 236};
inline constexpr Rgb kIris{58, 98, 146};
inline constexpr Rgb kPupil{14, 14, 22};
inline constexpr Rgb kLips{176, 78, 86};
inline constexpr Rgb kShirt{150, 42, 62};

// The colour tests, on one pixel's red, green and blue.
inline bool figure_colour(int r, int, int b) {
  return r - b >= 20;
}
inline bool skin_colour(int r, int g, int b) {
  return r >= 185 && r - g >= 25 && r - g <= 85 && g - b >= 12;
}
// The white of an eye, and its iris or pupil: together the eye's opening.
inline bool sclera_colour(int r, int g, int b) {
  const int lo = std::min({r, g, b});
  return lo >= 195 && std::max({r, g, b}) - lo <= 30;
}
inline bool iris_colour(int r, int g, int b) {
  const int hi = std::max({r, g, b});
  return hi <= 170 && (b >= r + 10 || hi <= 40);
}

// Where the figure of one frame is, in picture pixels from the top-left corner. Ellipses are
// given by centre and radii.
struct Layout {
  double body_x = 0;  // the shoulders' centre; the head leans away from it
  double head_x = 0, head_y = 0, head_rx = 0, head_ry = 0;
  double hair_y = 0, hair_rx = 0, hair_ry = 0;  // centred on head_x
  double hairline_top = 0, hairline_drop = 0;   // hairline y = top + drop * u^2 at u = dx / head_rx
  double eye_y = 0, eye_dx = 0, eye_rx = 0, eye_ry = 0;  // eyes at head_x -/+ eye_dx
  double iris_r = 0, pupil_r = 0, gaze_dx = 0;
  double lash = 0;  // lash line thickness above each eye
  double brow_dy = 0, brow_rx = 0, brow_ry = 0;
  double nose_y = 0, nose_rx = 0, nose_ry = 0;
  double mouth_y = 0, mouth_rx = 0, mouth_ry = 0;
  double neck_top = 0, neck_half = 0;
  double shoulder_top = 0, shoulder_rx = 0, shoulder_ry = 0;
  double collar_depth = 0;  // the V of skin below the neck

  double hairline(double x) const {
    const double u = (x - head_x) / head_rx;
    return hairline_top + hairline_drop * u * u;
  }
};

// Frame n (30 a second) of a width x height picture: the figure sways, bobs, leans and comes a
// little closer, each on its own slow period, so it never repeats quickly.
Layout layout(std::uint32_t width, std::uint32_t height, std::uint64_t n);

// Draws frame n into BGRA rows; without the figure it is the empty room.
void draw(std::uint8_t* base, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
          std::uint64_t n, bool figure);

}  // namespace orvanta::platform::sim::scene
