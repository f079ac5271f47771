// Orientation, box fitting and the separable triangle-filter resize of decoded pictures.
#include "orvanta/picture/geometry.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvanta/core/numeric.h"

namespace orvanta::picture {
namespace {

// One axis of the filter: for each output position the first source index it reads and its
// weights (normalised to a sum of 1), `span` slots apart.
struct Taps {
  // Slots reserved for each output position: the weights of position i start at i * span, and
  // those from count[i] up to span stay zero.
  std::size_t span = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
};

// Neither side may be zero, as both are divided by or into; resize_triangle returns before calling
// this when one is.
Taps make_taps(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  // Shrinking widens the triangle to the reduction ratio; enlarging keeps it at one pixel.
  const double radius = std::max(ratio, 1.0);
  Taps taps;
  // The triangle is 2 * radius wide, so this holds every source index inside it with one to spare:
  // shrinking 4 to 1 gives 9 slots.
  taps.span = static_cast<std::size_t>(std::ceil(2.0 * radius)) + 1;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(taps.span * target, 0.0f);
  std::vector<double> w(taps.span);
  for (std::uint32_t i = 0; i < target; ++i) {
    // Pixel centres lie at index + 0.5 in both pictures. Shrinking 8 pixels to 4, position 1 has
    // its centre at 1.5 * 2 - 0.5 = 2.5, midway between source pixels 2 and 3.
    const double centre = (i + 0.5) * ratio - 0.5;
    // The first index strictly inside the triangle, as one on its edge would weigh nothing. For
    // centre 2.5 and radius 2 the indices are 1 to 4, with weights 0.25, 0.75, 0.75, 0.25, or
    // 0.125, 0.375, 0.375, 0.125 once divided by their total of 2.
    const auto lo = static_cast<std::int64_t>(std::floor(centre - radius)) + 1;
    const auto from = std::max<std::int64_t>(lo, 0);
    const auto to = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + radius)),
                                           static_cast<std::int64_t>(source));
    double total = 0.0;
    std::size_t n = 0;
    for (std::int64_t j = from; j < to && n < taps.span; ++j, ++n) {
      w[n] = std::max(0.0, 1.0 - std::abs(static_cast<double>(j) - centre) / radius);
      total += w[n];
    }
    // Taps past the edges are left out and the rest carry the whole weight.
    taps.first[i] = static_cast<std::uint32_t>(from);
    taps.count[i] = static_cast<std::uint32_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      // The total is above zero: some source pixel lies within half a pixel of the centre and the
      // radius is at least 1, so its weight is at least about 0.5.
      taps.weights[i * taps.span + k] = static_cast<float>(w[k] / total);
    }
  }
  return taps;
}

}  // namespace

Size fit_within(Size size, Size box) {
  // A picture smaller than the box is never enlarged.
  if (size.width <= box.width && size.height <= box.height) return size;
  if (size.width == 0 || size.height == 0) return size;
  const double scale = std::min(static_cast<double>(box.width) / size.width,
                                static_cast<double>(box.height) / size.height);
  const auto side = [scale](std::uint32_t s) {
    // The floor of 1 keeps a thin picture from vanishing: 10000 x 2 in a 100 x 100 box has scale
    // 0.01, and its height of 0.02 would round to 0.
    return std::max<std::uint32_t>(1, core::round_saturate<std::uint32_t>(s * scale));
  };
  return {side(size.width), side(size.height)};
}

Size oriented_size(Size size, int orientation) {
  if (orientation >= 5 && orientation <= 8) return {size.height, size.width};
  return size;
}

Picture orient(Picture picture, int orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const Size out_size = oriented_size({picture.width, picture.height}, orientation);
  const std::size_t ow = out_size.width;
  const std::size_t oh = out_size.height;
  // The source pixel that lands at (x, y) of the upright picture.
  const auto source = [&](std::size_t x, std::size_t y) -> std::size_t {
    switch (orientation) {
      case 2:
        return y * w + (w - 1 - x);
      case 3:
        return (h - 1 - y) * w + (w - 1 - x);
      case 4:
        return (h - 1 - y) * w + x;
      case 5:
        return x * w + y;
      case 6:
        return (h - 1 - x) * w + y;
      case 7:
        return (h - 1 - x) * w + (w - 1 - y);
      // Only 8 gets here, since the check at the top has returned for values below 2 or above 8.
      default:
        return x * w + (w - 1 - y);  // 8
    }
  };
  Picture out;
  out.width = out_size.width;
  out.height = out_size.height;
  out.rgba.resize(ow * oh * 4);
  for (std::size_t y = 0; y < oh; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      std::memcpy(&out.rgba[(y * ow + x) * 4], &picture.rgba[source(x, y) * 4], 4);
    }
  }
  return out;
}

Picture resize_triangle(const Picture& picture, Size size) {
  // A buffer whose length does not match its sides is treated as empty too, because the loops
  // below index it by those sides.
  if (size.width == 0 || size.height == 0 || picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return {};
  }
  if (size == Size{picture.width, picture.height}) return picture;
  const Taps across = make_taps(picture.width, size.width);
  const Taps down = make_taps(picture.height, size.height);
  Picture out;
  out.width = size.width;
  out.height = size.height;
  // Sized before the parallel loop, so that the tasks only write into their own rows and nothing
  // moves the buffer under them.
  out.rgba.resize(std::size_t{size.width} * size.height * 4);
  const std::size_t source_row = std::size_t{picture.width} * 4;
  const std::size_t out_row = std::size_t{size.width} * 4;
  // Each output row: the source rows under its vertical triangle summed into one float row,
  // then that row filtered across. Rows are independent, so the split never changes a byte.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, size.height),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      // One buffer for each block of rows, not shared between tasks; it has the
                      // source's width because the vertical pass comes first.
                      std::vector<float> line(source_row);
                      for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
                        // The rows below are added onto this line, so what the previous output row
                        // left must go.
                        std::fill(line.begin(), line.end(), 0.0f);
                        const float* wy = &down.weights[y * down.span];
                        for (std::uint32_t k = 0; k < down.count[y]; ++k) {
                          const std::uint8_t* src =
                              &picture.rgba[(std::size_t{down.first[y]} + k) * source_row];
                          const float weight = wy[k];
                          for (std::size_t i = 0; i < source_row; ++i) line[i] += weight * src[i];
                        }
                        std::uint8_t* dst = &out.rgba[y * out_row];
                        for (std::uint32_t x = 0; x < size.width; ++x) {
                          const float* wx = &across.weights[x * across.span];
                          const float* from = &line[std::size_t{across.first[x]} * 4];
                          float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                          for (std::uint32_t k = 0; k < across.count[x]; ++k) {
                            for (int c = 0; c < 4; ++c) sum[c] += wx[k] * from[k * 4 + c];
                          }
                          // Both passes stay in float and rounding happens only here, so no error
                          // from a rounded intermediate row is carried into the result.
                          for (int c = 0; c < 4; ++c) dst[x * 4 + c] = core::to_byte(sum[c]);
                        }
                      }
                    });
  return out;
}

}  // namespace orvanta::picture
