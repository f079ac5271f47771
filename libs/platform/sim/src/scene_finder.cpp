// Finding the scene's figure from colours. The picture is sampled every few pixels (about 320
// samples across), and only the edges found that way are walked at full resolution, so a
// 1280 x 720 frame is looked at in well under a millisecond.
#include "scene_finder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "scene.h"

namespace orvanta::platform::sim::scene {
namespace {

struct Pixel {
  int r, g, b;
};

Pixel at(const View& v, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p =
      v.base + static_cast<std::size_t>(y) * v.bytes_per_row + static_cast<std::size_t>(x) * 4;
  return {p[v.r], p[v.g], p[v.b]};
}

bool figure_at(const View& v, std::uint32_t x, std::uint32_t y) {
  const Pixel p = at(v, x, y);
  return figure_colour(p.r, p.g, p.b);
}

bool usable(const View& v) {
  return v.base != nullptr && v.width > 0 && v.height > 0 &&
         v.bytes_per_row >= static_cast<std::size_t>(v.width) * 4;
}

std::uint32_t sample_step(const View& v) {
  return std::max<std::uint32_t>(1, std::max(v.width, v.height) / 320);
}

struct Span {
  std::uint32_t begin = 0, end = 0;  // [begin, end) columns
};

// The figure's columns on row y: from the first to the last pair of neighbouring samples that
// both show the figure (a lone noisy sample is not a person), with both edges then walked to the
// exact pixel.
std::optional<Span> row_span(const View& v, std::uint32_t y, std::uint32_t step) {
  std::optional<std::uint32_t> first;
  std::uint32_t last = 0;
  bool before = false;
  for (std::uint32_t x = 0; x < v.width; x += step) {
    const bool here = figure_at(v, x, y);
    if (here && before) {
      if (!first) first = x - step;
      last = x;
    }
    before = here;
  }
  if (!first) return std::nullopt;
  std::uint32_t left = *first;
  while (left > 0 && *first - (left - 1) < step && figure_at(v, left - 1, y)) --left;
  std::uint32_t right = last;
  while (right + 1 < v.width && right + 1 - last < step && figure_at(v, right + 1, y)) ++right;
  return Span{left, right + 1};
}

// The eye's opening between columns [x0, x1) and rows [y0, y1): the run of columns holding white
// or iris around the fullest one, with the lids read at a third and two thirds of its width.
std::optional<Outline> find_eye(const View& v, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                                std::uint32_t y1) {
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  struct Column {
    std::uint32_t top = UINT32_MAX, bottom = 0;
    double sum = 0;
    int count = 0;
  };
  std::vector<Column> cols(x1 - x0);
  int white = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const Pixel p = at(v, x, y);
      const bool sclera = sclera_colour(p.r, p.g, p.b);
      if (!sclera && !iris_colour(p.r, p.g, p.b)) continue;
      Column& c = cols[x - x0];
      c.top = std::min(c.top, y);
      c.bottom = std::max(c.bottom, y);
      c.sum += y;
      ++c.count;
      white += sclera ? 1 : 0;
    }
  }
  const auto fullest = std::max_element(
      cols.begin(), cols.end(), [](const Column& a, const Column& b) { return a.count < b.count; });
  if (fullest->count == 0 || white < 4) return std::nullopt;
  std::size_t lo = static_cast<std::size_t>(fullest - cols.begin());
  std::size_t hi = lo;
  while (lo > 0 && cols[lo - 1].count > 0) --lo;
  while (hi + 1 < cols.size() && cols[hi + 1].count > 0) ++hi;
  int total = 0;
  for (std::size_t i = lo; i <= hi; ++i) total += cols[i].count;
  if (hi - lo + 1 < 4 || total < 12) return std::nullopt;
  const auto c1 = lo + static_cast<std::size_t>(std::lround((hi - lo) / 3.0));
  const auto c2 = lo + static_cast<std::size_t>(std::lround((hi - lo) * 2 / 3.0));
  const auto x = [&](std::size_t i) { return static_cast<double>(x0 + i); };
  const auto mean = [&](std::size_t i) { return cols[i].sum / cols[i].count + 0.5; };
  return Outline{{
      {x(lo), mean(lo)},
      {x(c1) + 0.5, static_cast<double>(cols[c1].top)},
      {x(c2) + 0.5, static_cast<double>(cols[c2].top)},
      {x(hi) + 1, mean(hi)},
      {x(c2) + 0.5, cols[c2].bottom + 1.0},
      {x(c1) + 0.5, cols[c1].bottom + 1.0},
  }};
}

// The first and last index holding at least two samples.
std::optional<std::pair<std::size_t, std::size_t>> dense_range(
    const std::vector<std::uint32_t>& counts) {
  const auto dense = [](std::uint32_t n) { return n >= 2; };
  const auto first = std::find_if(counts.begin(), counts.end(), dense);
  if (first == counts.end()) return std::nullopt;
  const auto last = std::find_if(counts.rbegin(), counts.rend(), dense);
  return std::pair{static_cast<std::size_t>(first - counts.begin()),
                   static_cast<std::size_t>(counts.rend() - last - 1)};
}

}  // namespace

std::optional<Face> find_face(const View& v) {
  if (!usable(v)) return std::nullopt;
  const std::uint32_t step = sample_step(v);
  std::vector<std::uint32_t> rows((v.height + step - 1) / step);
  std::vector<std::uint32_t> cols((v.width + step - 1) / step);
  std::uint32_t skin = 0;
  for (std::uint32_t gy = 0; gy < rows.size(); ++gy) {
    for (std::uint32_t gx = 0; gx < cols.size(); ++gx) {
      const Pixel p = at(v, gx * step, gy * step);
      if (!skin_colour(p.r, p.g, p.b)) continue;
      ++rows[gy];
      ++cols[gx];
      ++skin;
    }
  }
  const auto down = dense_range(rows);
  const auto across = dense_range(cols);
  if (skin < 24 || !down || !across || down->second - down->first < 3 ||
      across->second - across->first < 3) {
    return std::nullopt;
  }
  Face face;
  face.left = across->first * step;
  face.right = std::min<double>(v.width, (across->second + 1) * step);
  face.top = down->first * step;
  face.bottom = std::min<double>(v.height, (down->second + 1) * step);
  // The eyes sit in the upper middle of the face, one on each side of its centre line.
  const double w = face.right - face.left;
  const double h = face.bottom - face.top;
  const auto y0 = static_cast<std::uint32_t>(face.top + 0.12 * h);
  const auto y1 = static_cast<std::uint32_t>(face.top + 0.55 * h);
  const auto x0 = static_cast<std::uint32_t>(face.left + 0.06 * w);
  const auto mid = static_cast<std::uint32_t>(face.left + 0.5 * w);
  const auto x1 = static_cast<std::uint32_t>(face.right - 0.06 * w);
  face.picture_left_eye = find_eye(v, x0, mid, y0, y1);
  face.picture_right_eye = find_eye(v, mid, x1, y0, y1);
  return face;
}

void figure_mask(const View& v, std::span<std::uint8_t> mask, std::uint32_t mask_width,
                 std::uint32_t mask_height, std::size_t mask_row) {
  const std::size_t width = std::min<std::size_t>(mask_width, mask_row);
  const std::uint32_t step = usable(v) ? sample_step(v) : 1;
  for (std::uint32_t my = 0; my < mask_height; ++my) {
    const std::size_t start = my * mask_row;
    if (start >= mask.size()) break;
    const auto row = mask.subspan(start, std::min(width, mask.size() - start));
    std::fill(row.begin(), row.end(), 0);
    if (!usable(v)) continue;
    const auto y = std::min<std::uint32_t>(
        v.height - 1, static_cast<std::uint32_t>((my + 0.5) * v.height / mask_height));
    const auto span = row_span(v, y, step);
    if (!span) continue;
    for (std::size_t mx = 0; mx < row.size(); ++mx) {
      const double x = (mx + 0.5) * v.width / mask_width;
      if (x >= span->begin && x < span->end) row[mx] = 255;
    }
  }
}

}  // namespace orvanta::platform::sim::scene
