// The synthetic camera's scene drawn row by row: each shape of the figure is an ellipse or a
// band whose columns on a row are worked out once, so a 1280 x 720 frame costs about a millisecond.
#include "scene.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "orvanta/platform/sim/scene_control.h"

namespace orvanta::platform::sim::scene {
namespace {

// The columns [x0, x1) of one row that a shape covers, clamped to the picture.
struct Cols {
  int x0 = 0;
  int x1 = 0;
};

int clamp_col(double x, int width) {
  return static_cast<int>(std::clamp(x, 0.0, static_cast<double>(width)));
}

// Columns whose pixel centres lie inside the ellipse, on the row whose centre is at `yc`.
Cols ellipse_cols(double cx, double cy, double rx, double ry, double yc, int width) {
  const double d = (yc - cy) / ry;
  if (!(d * d < 1)) return {};
  const double half = rx * std::sqrt(1 - d * d);
  return {clamp_col(std::ceil(cx - half - 0.5), width),
          clamp_col(std::floor(cx + half - 0.5) + 1, width)};
}

Cols band_cols(double left, double right, int width) {
  return {clamp_col(std::ceil(left - 0.5), width), clamp_col(std::floor(right - 0.5) + 1, width)};
}

// One opaque BGRA pixel as the four bytes read in memory order, so a pixel is one store.
std::uint32_t packed(Rgb c) {
  const std::uint8_t bytes[4] = {c.b, c.g, c.r, 255};
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, 4);
  return v;
}

void put(std::uint8_t* row, int x, std::uint32_t pixel) {
  std::memcpy(row + static_cast<std::size_t>(x) * 4, &pixel, 4);
}

void fill(std::uint8_t* row, Cols cols, Rgb c) {
  const std::uint32_t pixel = packed(c);
  for (int x = cols.x0; x < cols.x1; ++x) put(row, x, pixel);
}

std::uint8_t lerp(std::uint8_t a, std::uint8_t b, double t) {
  return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

Rgb scaled(Rgb c, double f) {
  const auto s = [f](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v * f), 0L, 255L));
  };
  return {s(c.r), s(c.g), s(c.b)};
}

double wave(double t, double period, double phase) {
  return std::sin(2 * std::numbers::pi * t / period + phase);
}

// Colours worked out once per frame rather than per pixel.
struct Paint {
  std::uint32_t sclera = packed(kSclera);
  std::uint32_t iris = packed(kIris);
  std::uint32_t pupil = packed(kPupil);
  std::uint32_t hair = packed(kHair);
  int skin_x0 = 0;                  // the first column of `skin`
  std::vector<std::uint32_t> skin;  // the face's skin by column, darker towards the cheeks
};

void draw_eye(std::uint8_t* row, const Layout& l, const Paint& paint, double ex, double yc,
              int width) {
  // The lash line hugs the upper half of the opening.
  if (yc < l.eye_y) {
    const Cols lash =
        ellipse_cols(ex, l.eye_y, l.eye_rx + l.lash * 0.6, l.eye_ry + l.lash, yc, width);
    fill(row, lash, kLash);
  }
  const Cols open = ellipse_cols(ex, l.eye_y, l.eye_rx, l.eye_ry, yc, width);
  const double ix = ex + l.gaze_dx;
  const double dy2 = (yc - l.eye_y) * (yc - l.eye_y);
  for (int x = open.x0; x < open.x1; ++x) {
    const double dx = x + 0.5 - ix;
    const double r2 = dx * dx + dy2;
    put(row, x,
        r2 < l.pupil_r * l.pupil_r ? paint.pupil
        : r2 < l.iris_r * l.iris_r ? paint.iris
                                   : paint.sclera);
  }
}

void draw_figure_row(std::uint8_t* row, const Layout& l, const Paint& paint, int y, int width) {
  const double yc = y + 0.5;
  // Shirt: the shoulders' upper half-ellipse, straight down to the bottom edge below it.
  if (yc >= l.shoulder_top) {
    const double mid = l.shoulder_top + l.shoulder_ry;
    const Cols shirt = yc < mid
                           ? ellipse_cols(l.body_x, mid, l.shoulder_rx, l.shoulder_ry, yc, width)
                           : band_cols(l.body_x - l.shoulder_rx, l.body_x + l.shoulder_rx, width);
    fill(row, shirt, scaled(kShirt, 1.0 - 0.12 * std::min(1.0, (yc - l.shoulder_top) / 300)));
  }
  // Neck, and its V into the shirt.
  if (yc >= l.neck_top && yc < l.shoulder_top + l.collar_depth) {
    const double half = yc < l.shoulder_top
                            ? l.neck_half
                            : l.neck_half * (1 - (yc - l.shoulder_top) / l.collar_depth);
    fill(row, band_cols(l.head_x - half, l.head_x + half, width), kNeck);
  }
  // Hair behind the head, then the face with the hairline across its top.
  fill(row, ellipse_cols(l.head_x, l.hair_y, l.hair_rx, l.hair_ry, yc, width), kHair);
  const Cols face = ellipse_cols(l.head_x, l.head_y, l.head_rx, l.head_ry, yc, width);
  for (int x = face.x0; x < face.x1; ++x) {
    const auto i = static_cast<std::size_t>(x - paint.skin_x0);
    put(row, x, yc > l.hairline(x + 0.5) && i < paint.skin.size() ? paint.skin[i] : paint.hair);
  }
  const double brow_y = l.eye_y - l.brow_dy;
  for (const double side : {-1.0, 1.0}) {
    const double ex = l.head_x + side * l.eye_dx;
    fill(row, ellipse_cols(ex, brow_y, l.brow_rx, l.brow_ry, yc, width), kHair);
    if (std::abs(yc - l.eye_y) < l.eye_ry + l.lash) draw_eye(row, l, paint, ex, yc, width);
  }
  fill(row, ellipse_cols(l.head_x, l.nose_y, l.nose_rx, l.nose_ry, yc, width), kNose);
  fill(row, ellipse_cols(l.head_x, l.mouth_y, l.mouth_rx, l.mouth_ry, yc, width), kLips);
}

}  // namespace

Layout layout(std::uint32_t width, std::uint32_t height, std::uint64_t n) {
  const double w = width;
  const double h = height;
  const double t = static_cast<double>(n) / 30.0;
  const double u = h / 720.0 * (1 + 0.07 * wave(t, 13.0, 1.1));  // comes closer and goes back
  Layout l;
  l.body_x = w / 2 + 0.05 * w * wave(t, 9.0, 0);
  l.head_x = l.body_x + 0.012 * w * wave(t, 5.3, 2.0);
  l.head_y = h * 0.40 + 0.011 * h * wave(t, 3.7, 0.6);
  l.head_rx = 80 * u;
  l.head_ry = 102 * u;
  l.hair_y = l.head_y - 0.10 * l.head_ry;
  l.hair_rx = 1.10 * l.head_rx;
  l.hair_ry = 1.03 * l.head_ry;
  l.hairline_top = l.head_y - 0.52 * l.head_ry;
  l.hairline_drop = 0.40 * l.head_ry;
  l.eye_y = l.head_y - 0.06 * l.head_ry;
  l.eye_dx = 0.42 * l.head_rx;
  l.eye_rx = 15 * u;
  l.eye_ry = 6.5 * u;
  l.iris_r = 5.6 * u;
  l.pupil_r = 2.4 * u;
  l.gaze_dx = 1.6 * u * wave(t, 4.1, 0.3);
  l.lash = 1.6 * u;
  l.brow_dy = 2.9 * l.eye_ry;
  l.brow_rx = 1.25 * l.eye_rx;
  l.brow_ry = 2.4 * u;
  l.nose_y = l.head_y + 0.25 * l.head_ry;
  l.nose_rx = 0.09 * l.head_rx;
  l.nose_ry = 0.12 * l.head_ry;
  l.mouth_y = l.head_y + 0.52 * l.head_ry;
  l.mouth_rx = 0.30 * l.head_rx;
  l.mouth_ry = 0.075 * l.head_ry;
  l.neck_top = l.head_y + 0.6 * l.head_ry;
  l.neck_half = 0.40 * l.head_rx;
  l.shoulder_top = l.head_y + 1.22 * l.head_ry;
  l.shoulder_rx = 2.75 * l.head_rx;
  l.shoulder_ry = 1.5 * l.head_ry;
  l.collar_depth = 0.45 * l.head_ry;
  return l;
}

void draw(std::uint8_t* base, std::size_t bytes_per_row, std::uint32_t width, std::uint32_t height,
          std::uint64_t n, bool figure) {
  if (base == nullptr || width == 0 || height == 0 ||
      bytes_per_row < static_cast<std::size_t>(width) * 4) {
    return;
  }
  const Layout l = layout(width, height, n);
  const int w = static_cast<int>(width);
  // The wall: a vertical gradient under a soft light from the middle, grey equally on all
  // three channels so red stays below blue. No channel leaves 0..255, so the light is added to
  // a whole packed pixel at once.
  std::vector<std::uint32_t> light(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    const double d = 2.0 * (x + 0.5) / width - 1;
    const auto grey = static_cast<std::int32_t>(std::lround(12 - 20 * d * d));
    light[x] = static_cast<std::uint32_t>(grey * 0x010101);
  }
  Paint paint;
  if (figure) {
    const Cols face = band_cols(l.head_x - l.head_rx, l.head_x + l.head_rx, w);
    paint.skin_x0 = face.x0;
    for (int x = face.x0; x < face.x1; ++x) {
      const double u = (x + 0.5 - l.head_x) / l.head_rx;
      paint.skin.push_back(packed(scaled(kSkin, 1.0 - 0.07 * u * u)));
    }
  }
  const std::uint32_t bar_top = height - std::max<std::uint32_t>(height / 36, 1);
  const auto bar_end = static_cast<int>((n % 300) * width / 300);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = base + static_cast<std::size_t>(y) * bytes_per_row;
    const double ty = (y + 0.5) / height;
    const Rgb wall{lerp(kWallTop.r, kWallBottom.r, ty), lerp(kWallTop.g, kWallBottom.g, ty),
                   lerp(kWallTop.b, kWallBottom.b, ty)};
    const std::uint32_t base_pixel = packed(wall);
    for (std::uint32_t x = 0; x < width; ++x) put(row, static_cast<int>(x), base_pixel + light[x]);
    if (figure) draw_figure_row(row, l, paint, static_cast<int>(y), w);
    // The counter bar grows along the bottom edge over ten seconds: the frames are live.
    if (y >= bar_top) fill(row, {0, bar_end}, kBar);
  }
}

Figure figure(std::uint32_t width, std::uint32_t height, std::uint64_t n) {
  const Layout l = layout(width, height, n);
  Figure f;
  f.face_left = l.head_x - l.head_rx;
  f.face_right = l.head_x + l.head_rx;
  f.face_top = l.hairline_top;
  f.face_bottom = l.head_y + l.head_ry;
  f.picture_left_eye = {l.head_x - l.eye_dx, l.eye_y, l.eye_rx, l.eye_ry};
  f.picture_right_eye = {l.head_x + l.eye_dx, l.eye_y, l.eye_rx, l.eye_ry};
  return f;
}

std::vector<std::uint8_t> frame(std::uint32_t width, std::uint32_t height, std::uint64_t n,
                                bool with_figure) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  draw(bgra.data(), static_cast<std::size_t>(width) * 4, width, height, n, with_figure);
  return bgra;
}

}  // namespace orvanta::platform::sim::scene
