/*
 * Tests the compositor, its summed-area tables and the box blur against slow references that add
 * up pixels directly. The blur reference fits the mask to the frame, sums weighted and plain
 * cells, blends between cell centres and then mixes each pixel by its alpha. Its float steps must
 * keep their order, because results are compared byte for byte. In a mask 255 means person and 0
 * means background. Input the compositor cannot use must come back as the unchanged frame, or as
 * none from the forms that make a new frame. The wide-vector switch lies outside the compositor,
 * so tests that turn it off turn it on again.
 */
#include "orvanta/engine/composite.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include "test_frames.h"

namespace orvanta::engine::composite {
namespace {

using test_frames::pixel;
using test_frames::uniform_mask;

// ---- fixtures: synthetic pictures ----

VideoFrame uniform_frame(std::uint32_t w, std::uint32_t h, std::uint8_t value,
                         std::size_t padding = 0) {
  // Padding adds bytes at the end of each row, and they stay 0. The pixels get alpha 255, so a
  // test that compares whole buffers also notices a changed alpha or a write into the padding.
  VideoFrame f;
  f.width = w;
  f.height = h;
  f.stride = std::size_t{w} * 4 + padding;
  f.timestamp = 1234;
  f.data.assign(f.stride * h, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      p[0] = p[1] = p[2] = value;
      p[3] = 255;
    }
  return f;
}

VideoFrame random_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed,
                        std::size_t padding = 0) {
  return test_frames::random_frame(w, h, seed, padding, 1234);
}

// A person blob with a soft edge and a few scattered partial pixels: every alpha band occurs.
Mask person_mask(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Mask m = uniform_mask(w, h, 0);
  const double cx = w * 0.55, cy = h * 0.6, radius = std::min(w, h) * 0.35;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // The distance d is negative inside the blob. Alpha falls in a straight line over six
      // pixels: 255 at d = -3 and below, 128 at d = 0 (127.5 rounded away from zero), and 0 at d =
      // 3 and beyond.
      const double d = std::hypot(x - cx, y - cy) - radius;
      const double a = std::clamp(0.5 - d / 6.0, 0.0, 1.0);
      std::uint8_t v = static_cast<std::uint8_t>(std::lround(a * 255));
      // About one pixel in 13 gets a random byte instead. The second draw happens only on a hit,
      // so the values depend on the scan order, and swapping the loops would change the masks that
      // the seeds give.
      if (rng() % 13 == 0) v = static_cast<std::uint8_t>(rng());
      m.data[std::size_t{y} * w + x] = v;
    }
  return m;
}

// ---- plain reference of the compositor: direct sums over pixels, no tables ----

struct Sums4 {
  // Slots 0 to 2 add up the colour bytes in the order they lie in the frame, and slot 3 adds up
  // the weights, so a colour slot divided by slot 3 is a weighted mean.
  std::uint64_t v[4] = {0, 0, 0, 0};
};

// Direct sums over the pixels of cell box [cx0, cx1) x [cy0, cy1).
Sums4 direct_box(const VideoFrame& f, const std::vector<std::uint8_t>& alpha, bool weighted,
                 std::uint32_t s, std::uint32_t cx0, std::uint32_t cy0, std::uint32_t cx1,
                 std::uint32_t cy1) {
  Sums4 out;
  // The bounds count cells of s x s pixels. Clipping to the frame lets the last cell be partial:
  // with s = 2 a frame 7 wide has four cells, and the last holds pixel column 6 alone. For
  // weighted sums alpha must have a byte for each pixel; for plain sums it is not read, and slot 3
  // counts pixels.
  const auto& table = background_weights();
  for (std::uint32_t y = cy0 * s; y < std::min(cy1 * s, f.height); ++y)
    for (std::uint32_t x = cx0 * s; x < std::min(cx1 * s, f.width); ++x) {
      const std::uint8_t* p = pixel(f, x, y);
      const std::uint64_t wt = weighted ? table[alpha[std::size_t{y} * f.width + x]] : 1;
      for (int c = 0; c < 3; ++c) out.v[c] += p[c] * wt;
      out.v[3] += wt;
    }
  return out;
}

std::optional<Colour> reference_background(const VideoFrame& f,
                                           const std::vector<std::uint8_t>& alpha, std::uint32_t s,
                                           std::uint32_t x, std::uint32_t y) {
  const std::uint32_t gw = (f.width + s - 1) / s, gh = (f.height + s - 1) / s;
  // The reach is 8 pixels rounded up to whole cells: 8 cells when s is 1, 4 cells when s is 2. For
  // x = 10 and s = 2 the cell is 5, so the box covers cells 1 to 9, which are pixels 2 to 19.
  const std::int64_t h = (8 + s - 1) / s;
  // These are signed so that cx - h can go below 0 near the left or top edge and then be clamped.
  // Unsigned values would wrap to a huge cell number.
  const std::int64_t cx = x / s, cy = y / s;
  const Sums4 b =
      direct_box(f, alpha, true, s, static_cast<std::uint32_t>(std::max<std::int64_t>(cx - h, 0)),
                 static_cast<std::uint32_t>(std::max<std::int64_t>(cy - h, 0)),
                 static_cast<std::uint32_t>(std::min<std::int64_t>(cx + h + 1, gw)),
                 static_cast<std::uint32_t>(std::min<std::int64_t>(cy + h + 1, gh)));
  // A weight of zero means no pixel in the box counts as background, and a mean would divide by
  // zero. The blend then takes the pixel's own colour as the person's.
  if (b.v[3] == 0) return std::nullopt;
  const float wt = static_cast<float>(b.v[3]);
  return Colour{static_cast<float>(b.v[0]) / wt, static_cast<float>(b.v[1]) / wt,
                static_cast<float>(b.v[2]) / wt};
}

std::uint8_t reference_store(float v) {
  // Rounds half up and holds the result to 0 through 255. The negated comparison is true for NaN
  // as well as for values of -0.5 and below, so neither reaches the cast, where the behaviour
  // would be undefined.
  if (!(v + 0.5f > 0.0f)) return 0;
  return static_cast<std::uint8_t>(std::min(std::trunc(v + 0.5f), 255.0f));
}

// Blur takes k as a x 0.003921569, replace as a / 255.
void reference_blend(std::uint8_t* p, const float back[3], std::uint8_t a,
                     const std::optional<Colour>& bg, bool replace) {
  if (a <= 9) {
    for (int c = 0; c < 3; ++c) p[c] = reference_store(back[c]);
    return;
  }
  // Alphas up to 9 have returned already, so k is at least about 0.039 and the division below
  // cannot be by zero. The two forms of k can differ in the last float bit, which is enough to
  // change a stored byte.
  const float k = replace ? a / 255.0f : a * 0.003921569f;
  for (int c = 0; c < 3; ++c) {
    float fg = p[c];
    // A soft pixel is taken to be (1 - k) x background + k x person, and this solves for the
    // person. The result can leave the byte range, hence the clamp: with k = 128/255, a pixel of
    // 250 over a background of 100 gives about 399, which becomes 255.
    if (bg) fg = std::clamp((p[c] - (1 - k) * (*bg)[c]) / k, 0.0f, 255.0f);
    p[c] = reference_store(back[c] * (1 - k) + fg * k);
  }
}

VideoFrame reference_blur(VideoFrame f, const Mask& mask, std::uint32_t radius) {
  const std::uint32_t r = std::clamp(radius, 1u, 64u);
  const std::vector<std::uint8_t> alpha = fit_alpha(mask, f.width, f.height);
  // Radii up to 7 work on single pixels, larger ones on cells of 2 x 2.
  const std::uint32_t s = r > 7 ? 2 : 1;
  const std::uint32_t gw = (f.width + s - 1) / s, gh = (f.height + s - 1) / s;
  // The radius in cells, rounded to the nearest with halves up: 8 becomes (8 + 1) / 2 = 4 cells
  // and 25 becomes 13, while 7 stays at 7 one-pixel cells.
  const std::uint32_t big_r = std::max((r + s / 2) / s, 1u);
  std::vector<float> cells(std::size_t{gw} * gh * 4);
  for (std::uint32_t y = 0; y < gh; ++y)
    for (std::uint32_t x = 0; x < gw; ++x) {
      const std::uint32_t x0 = x > big_r ? x - big_r : 0, x1 = std::min(x + big_r + 1, gw);
      const std::uint32_t y0 = y > big_r ? y - big_r : 0, y1 = std::min(y + big_r + 1, gh);
      const Sums4 ws = direct_box(f, alpha, true, s, x0, y0, x1, y1);
      const Sums4 ps = direct_box(f, alpha, false, s, x0, y0, x1, y1);
      // In slot 3 a sure background pixel counts 1 + 1/1024 and a person pixel 1/1024, so one
      // outweighs the other 1025 to 1, yet a box without background still has a divisor above
      // zero. The largest box is 65 cells of two pixels each way, and 130 x 130 x 255 x 255 is
      // about 1.1 billion, so the 32-bit casts lose nothing.
      for (int c = 0; c < 4; ++c)
        cells[(std::size_t{y} * gw + x) * 4 + c] =
            static_cast<float>(static_cast<std::uint32_t>(ws.v[c])) / 255.0f +
            static_cast<float>(static_cast<std::uint32_t>(ps.v[c])) / 1024.0f;
    }
  const std::vector<CellBlend> cols = cell_blend_map(f.width, s, gw);
  const std::vector<CellBlend> rows = cell_blend_map(f.height, s, gh);
  // The loops overwrite f as they go. Background means must be taken from this copy, or later
  // pixels would average neighbours that are already blended.
  const VideoFrame source = f;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t a = alpha[std::size_t{y} * f.width + x];
      if (a == 255) continue;
      float v[4];
      for (int c = 0; c < 4; ++c) {
        auto cell = [&](std::uint32_t cy, std::uint32_t cx) {
          return cells[(std::size_t{cy} * gw + cx) * 4 + c];
        };
        const float lo0 = cell(rows[y].cell0, cols[x].cell0),
                    hi0 = cell(rows[y].cell1, cols[x].cell0);
        const float lo1 = cell(rows[y].cell0, cols[x].cell1),
                    hi1 = cell(rows[y].cell1, cols[x].cell1);
        // Rows are blended first and columns second. The other order is equal on paper but rounds
        // differently in float, and the tests compare exact bytes.
        const float s0 = lo0 + (hi0 - lo0) * rows[y].weight;
        const float s1 = lo1 + (hi1 - lo1) * rows[y].weight;
        v[c] = s0 + (s1 - s0) * cols[x].weight;
      }
      // Slot 3 went through the same interpolation as the colours, so this division turns the
      // blended sums into a mean, also where boxes at the frame's edge hold fewer cells.
      const float back[3] = {v[0] / v[3], v[1] / v[3], v[2] / v[3]};
      // No lookup is made below alpha 10, because reference_blend returns there before it uses
      // one. The cell size is the blur's own, so the mean spans up to 17 pixels with s = 1 and up
      // to 18 with s = 2.
      const auto bg = a >= 10 ? reference_background(source, alpha, s, x, y) : std::nullopt;
      reference_blend(f.data.data() + y * f.stride + std::size_t{x} * 4, back, a, bg, false);
    }
  return f;
}

VideoFrame reference_replace(VideoFrame f, const VideoFrame& picture, const Mask& mask) {
  const std::vector<std::uint8_t> alpha = fit_alpha(mask, f.width, f.height);
  const VideoFrame source = f;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t a = alpha[std::size_t{y} * f.width + x];
      if (a == 255) continue;
      const std::uint8_t* p = pixel(picture, x, y);
      const float back[3] = {float(p[0]), float(p[1]), float(p[2])};
      // Replacing has no radius to choose a cell size by: cells are two pixels wide here for any
      // frame.
      const auto bg = a >= 10 ? reference_background(source, alpha, 2, x, y) : std::nullopt;
      reference_blend(f.data.data() + y * f.stride + std::size_t{x} * 4, back, a, bg, true);
    }
  return f;
}

VideoFrame reference_box_blur(const VideoFrame& f, std::uint32_t radius) {
  // Radius 0 becomes 1 and 900 becomes 64. The signed type lets x - r go below 0, and the clamp on
  // k then repeats the edge pixel for places outside the frame.
  const std::int64_t r = std::clamp(radius, 1u, 64u);
  const std::int64_t w = f.width, h = f.height;
  std::vector<std::uint8_t> across(std::size_t(w * h * 4));
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        std::uint32_t sum = 0;
        for (std::int64_t k = x - r; k <= x + r; ++k)
          sum +=
              pixel(f, std::uint32_t(std::clamp<std::int64_t>(k, 0, w - 1)), std::uint32_t(y))[c];
        // The divisor 2r + 1 is odd, so adding r rounds to the nearest integer and no ties occur:
        // for r = 1 a sum of 91 gives 30 and a sum of 92 gives 31. This pass is rounded to bytes
        // before the column pass reads it; carrying full sums over could give other results.
        across[std::size_t((y * w + x) * 4 + c)] = std::uint8_t((sum + r) / (2 * r + 1));
      }
  VideoFrame out = VideoFrame::new_bgra(f.width, f.height, f.timestamp);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        std::uint32_t sum = 0;
        for (std::int64_t k = y - r; k <= y + r; ++k)
          sum += across[std::size_t((std::clamp<std::int64_t>(k, 0, h - 1) * w + x) * 4 + c)];
        out.data[std::size_t((y * w + x) * 4 + c)] = std::uint8_t((sum + r) / (2 * r + 1));
      }
  return out;
}

// ---- background weight table ----

TEST(BackgroundWeights, FallsSteeplyFromSureBackground) {
  const auto& t = background_weights();
  const std::uint8_t head[] = {255, 243, 232, 221, 211, 201};
  for (std::size_t i = 0; i < std::size(head); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i], head[i]);
  }
  EXPECT_GT(t[103], 0);
  // Alpha 104 is the first that counts as no background at all. Several tests below use it, or
  // 128, for pixels that must not enter a background mean.
  EXPECT_EQ(t[104], 0);
  // Together with the falling order checked next, 104 non-zero entries can only be those of alphas
  // 0 to 103. Reverse iterators turn the ascending check into a descending one, and equal
  // neighbours are allowed.
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](std::uint8_t v) { return v != 0; }), 104);
  EXPECT_TRUE(std::is_sorted(t.rbegin(), t.rend()));
}

TEST(BackgroundWeights, OneTableForEveryThread) {
  // The vector has its full size before a thread starts, and each thread writes its own element,
  // so no lock is needed. The joins must come before the comparison.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &background_weights(); });
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
}

// ---- cell blend map ----

TEST(CellBlendMap, BracketsEachCoordinateBetweenCellCentres) {
  struct Case {
    std::uint32_t count, cell, cells;
    std::vector<CellBlend> map;
  };
  // An entry names two cells and the weight of the second. Pixel x lies at (x + 0.5) / cell - 0.5
  // in cell units, held between 0 and the last cell. With cells of two, x = 1 lies at 0.25 and x =
  // 2 at 0.75, while x = 0 lies at -0.25 and is moved to 0. At the last cell both names are the
  // same. A zero count, cell size or number of cells gives an empty map.
  const Case cases[] = {
      {4, 1, 4, {{0, 1, 0.0f}, {1, 2, 0.0f}, {2, 3, 0.0f}, {3, 3, 0.0f}}},
      {4, 2, 2, {{0, 1, 0.0f}, {0, 1, 0.25f}, {0, 1, 0.75f}, {1, 1, 0.0f}}},
      {5, 2, 3, {{0, 1, 0.0f}, {0, 1, 0.25f}, {0, 1, 0.75f}, {1, 2, 0.25f}, {1, 2, 0.75f}}},
      {3, 2, 1, {{0, 0, 0.0f}, {0, 0, 0.0f}, {0, 0, 0.0f}}},
      {0, 2, 3, {}},
      {3, 0, 3, {}},
      {3, 2, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " / " << c.cell << " / " << c.cells);
    EXPECT_EQ(cell_blend_map(c.count, c.cell, c.cells), c.map);
  }
}

// ---- fit_alpha ----

TEST(FitAlpha, UsesOrResamplesTheMask) {
  struct Case {
    const char* name;
    Mask mask;
    std::uint32_t w, h;
    std::vector<std::uint8_t> alpha;
  };
  // Frame column x takes mask column floor(x x mask width / frame width): from 3 wide to 4 the
  // columns read 0, 0, 1, 2, and from 8 wide to 3 they read 0, 2, 5. A mask with a zero side or
  // too few bytes becomes 255 throughout, which means person, so an effect then leaves the frame
  // alone.
  const Case cases[] = {
      {"same size", {{1, 2, 3, 4}, 2, 2}, 2, 2, {1, 2, 3, 4}},
      {"longer data uses the first bytes", {{1, 2, 3, 4, 5}, 2, 2}, 2, 2, {1, 2, 3, 4}},
      {"2x2 to 4x2", {{1, 2, 3, 4}, 2, 2}, 4, 2, {1, 1, 2, 2, 3, 3, 4, 4}},
      {"3 wide to 4 wide", {{1, 2, 3}, 3, 1}, 4, 1, {1, 1, 2, 3}},
      {"8 wide to 3 wide", {{0, 1, 2, 3, 4, 5, 6, 7}, 8, 1}, 3, 1, {0, 2, 5}},
      {"1 high to 3 high", {{9, 8}, 2, 1}, 2, 3, {9, 8, 9, 8, 9, 8}},
      {"short data", {{1, 2, 3}, 2, 2}, 2, 2, {255, 255, 255, 255}},
      {"zero width", {{}, 0, 2}, 2, 1, {255, 255}},
      {"zero height", {{1}, 1, 0}, 1, 1, {255}},
      {"zero target", {{1}, 1, 1}, 0, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_alpha(c.mask, c.w, c.h), c.alpha);
  }
}

TEST(FitAlpha, FiveFramePixelsPerMaskPixelFrom256x144To1280x720) {
  Mask m = uniform_mask(256, 144, 0);
  // Since 7 is odd, the 256 values in a mask row all differ, and reading one column too far left
  // or right cannot go unseen.
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<std::uint8_t>(i * 7);
  const auto alpha = fit_alpha(m, 1280, 720);
  ASSERT_EQ(alpha.size(), 1280u * 720u);
  for (std::uint32_t y = 0; y < 720; y += 37)
    for (std::uint32_t x = 0; x < 1280; ++x)
      ASSERT_EQ(alpha[std::size_t{y} * 1280 + x], m.data[std::size_t{y / 5} * 256 + x / 5])
          << x << "," << y;
}

// ---- summed areas ----

TEST(SummedAreas, CornersAndBackgroundColourMatchDirectSums) {
  struct Case {
    std::uint32_t w, h;
    std::size_t padding;
    bool half;
  };
  // With half resolution, 7 x 5 gives a 4 x 3 grid whose last column and row are partial cells,
  // and 1 x 1 gives a single cell with one pixel in it.
  const Case cases[] = {{1, 1, 0, false}, {1, 1, 0, true},   {7, 5, 4, false},
                        {7, 5, 4, true},  {40, 67, 0, true}, {33, 130, 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " half " << c.half);
    const VideoFrame f = random_frame(c.w, c.h, c.w * 31 + c.h, c.padding);
    const Mask m = person_mask(c.w, c.h, 5);
    const auto alpha = fit_alpha(m, c.w, c.h);
    const std::uint32_t s = c.half ? 2 : 1;
    for (auto kind : {SummedAreas::Kind::Weighted, SummedAreas::Kind::Plain}) {
      SummedAreas t(kind);
      t.build(f, alpha, c.half);
      ASSERT_EQ(t.grid_width(), (c.w + s - 1) / s);
      ASSERT_EQ(t.grid_height(), (c.h + s - 1) / s);
      // There is one more corner than cells each way, hence the <=. Corner (y, x) sums the cells
      // above row y and left of column x, so row 0 and column 0 are zero and the last corner
      // covers the whole frame. Mind the argument order: corner takes the row first,
      // background_colour the column.
      for (std::uint32_t y = 0; y <= t.grid_height(); ++y)
        for (std::uint32_t x = 0; x <= t.grid_width(); ++x) {
          // The cast below compares sums modulo 2^32. The frames here stay far under that limit:
          // 40 x 67 x 255 x 255 is about 174 million.
          const Sums4 d = direct_box(f, alpha, kind == SummedAreas::Kind::Weighted, s, 0, 0, x, y);
          const BoxSums got = t.corner(y, x);
          for (int ch = 0; ch < 4; ++ch)
            ASSERT_EQ(got[ch], static_cast<std::uint32_t>(d.v[ch])) << x << "," << y;
        }
      // A background mean needs the alpha weights, so only the weighted table is asked for one.
      if (kind != SummedAreas::Kind::Weighted) continue;
      for (std::uint32_t y = 0; y < c.h; ++y)
        for (std::uint32_t x = 0; x < c.w; ++x)
          ASSERT_EQ(t.background_colour(x, y), reference_background(f, alpha, s, x, y));
    }
  }
}

// Whole 2 x 2 cells are summed two at a time where the processor has AVX2: with and without,
// every corner must be the direct sum, on widths that leave an odd cell or a half cell at the
// row's end, runs of four sure-background and four person alphas (which skip the weight lookup)
// beside mixed ones, white frames (the largest products) and padded strides.
TEST(SummedAreas, PairsOfCellsMatchDirectSumsOnBothPaths) {
  struct Case {
    std::uint32_t w, h;
    std::size_t padding;
    int alphas;  // 0: blocks of 0 and 255 with mixed edges, 1: person_mask, 2: all 0, white
  };
  // Width 9 gives four whole cells and a half one, 130 gives 65 whole cells, so that one is left
  // after the pairs, and 131 gives that odd cell and a half cell too. Odd heights do the same to
  // the last cell row.
  const Case cases[] = {{8, 2, 0, 0},  {9, 3, 4, 0},    {12, 4, 0, 1},  {37, 9, 8, 0},
                        {64, 6, 0, 2}, {130, 11, 0, 1}, {131, 7, 12, 0}};
  for (const bool wide : {true, false}) {
    allow_wide_vectors(wide);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (wide ? " wide" : " narrow"));
      VideoFrame f = random_frame(c.w, c.h, c.w * 3 + c.h, c.padding);
      // A white pixel of full weight adds 255 x 255 = 65025 to a colour sum, so a cell of four
      // adds 260100, more than 16 bits can hold.
      if (c.alphas == 2) std::fill(f.data.begin(), f.data.end(), std::uint8_t{255});
      std::vector<std::uint8_t> alpha(std::size_t{c.w} * c.h, 0);
      if (c.alphas == 1) alpha = fit_alpha(person_mask(c.w, c.h, 11), c.w, c.h);
      // The blocks of four run on across row ends. At width 8, row 0 holds a block of 0 and one of
      // 255, while row 1 holds a mixed block and one of 0, so the two pixel rows of a cell can
      // need different treatment.
      if (c.alphas == 0)
        for (std::size_t i = 0; i < alpha.size(); ++i)
          alpha[i] = (i / 4) % 3 == 0   ? 0
                     : (i / 4) % 3 == 1 ? 255
                                        : static_cast<std::uint8_t>(i * 37);
      SummedAreas weighted(SummedAreas::Kind::Weighted), plain(SummedAreas::Kind::Plain);
      SummedAreas::build_pair(weighted, plain, f, alpha, true);
      for (std::uint32_t y = 0; y <= weighted.grid_height(); ++y)
        for (std::uint32_t x = 0; x <= weighted.grid_width(); ++x) {
          const Sums4 dw = direct_box(f, alpha, true, 2, 0, 0, x, y);
          const Sums4 dp = direct_box(f, alpha, false, 2, 0, 0, x, y);
          for (int ch = 0; ch < 4; ++ch) {
            ASSERT_EQ(weighted.corner(y, x)[ch], static_cast<std::uint32_t>(dw.v[ch]))
                << x << "," << y;
            ASSERT_EQ(plain.corner(y, x)[ch], static_cast<std::uint32_t>(dp.v[ch]))
                << x << "," << y;
          }
        }
    }
  }
  // The switch belongs to no table or compositor, so it is set back for the tests that run later.
  allow_wide_vectors(true);
}

TEST(SummedAreas, ShortAlphaCountsAsPersonAndPairMatchesSingleBuilds) {
  struct Case {
    std::uint32_t w, h;
    std::size_t padding, alpha_bytes;
    bool half;
  };
  // Alpha planes cut inside a row, at a row's end, and in the last cell row.
  const Case kCases[] = {{9, 7, 4, 30, true},
                         {9, 7, 0, 27, false},
                         {33, 18, 8, 33 * 17, true},
                         {1, 1, 0, 0, true},
                         {64, 5, 0, 64 * 5, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " alpha " << c.alpha_bytes);
    const VideoFrame f = random_frame(c.w, c.h, c.w * 7 + c.h, c.padding);
    std::vector<std::uint8_t> alpha = fit_alpha(person_mask(c.w, c.h, 3), c.w, c.h);
    // On a frame 9 wide, 30 bytes end three pixels into row 3 and 27 bytes end exactly after row
    // 2. With 0 bytes the whole frame counts as person.
    alpha.resize(c.alpha_bytes);
    std::vector<std::uint8_t> padded = alpha;  // missing bytes as person
    padded.resize(std::size_t{c.w} * c.h, 255);
    const std::uint32_t s = c.half ? 2 : 1;
    SummedAreas weighted(SummedAreas::Kind::Weighted), plain(SummedAreas::Kind::Plain);
    SummedAreas::build_pair(weighted, plain, f, alpha, c.half);
    SummedAreas single(SummedAreas::Kind::Plain);
    single.build(f, alpha, c.half);
    for (std::uint32_t y = 0; y <= weighted.grid_height(); ++y)
      for (std::uint32_t x = 0; x <= weighted.grid_width(); ++x) {
        const Sums4 d = direct_box(f, padded, true, s, 0, 0, x, y);
        for (int ch = 0; ch < 4; ++ch)
          ASSERT_EQ(weighted.corner(y, x)[ch], static_cast<std::uint32_t>(d.v[ch]))
              << x << "," << y;
        // The weighted table is held to direct sums over the padded plane, the plain one to a
        // table built alone, so building two at once may not change either.
        ASSERT_EQ(plain.corner(y, x), single.corner(y, x)) << x << "," << y;
      }
  }
}

TEST(SummedAreas, ReusedTableForgetsTheLastFrame) {
  SummedAreas t(SummedAreas::Kind::Weighted);
  const VideoFrame big = random_frame(20, 20, 1);
  const VideoFrame small = uniform_frame(20, 20, 50);
  // Both frames are 20 x 20, so the second build meets a table of the right size. Any sums left
  // from the random frame would show as a colour other than 50.
  t.build(big, fit_alpha(uniform_mask(20, 20, 0), 20, 20), false);
  t.build(small, fit_alpha(uniform_mask(20, 20, 0), 20, 20), false);
  EXPECT_EQ(t.background_colour(3, 3), (Colour{50, 50, 50}));
}

TEST(SummedAreas, NoBackgroundNearbyIsNone) {
  const VideoFrame f = uniform_frame(40, 40, 80);
  Mask m = uniform_mask(40, 40, 255);
  m.data[0] = 0;  // the only sure background, far from (39, 39)
  SummedAreas t(SummedAreas::Kind::Weighted);
  t.build(f, fit_alpha(m, 40, 40), false);
  EXPECT_EQ(t.background_colour(39, 39), std::nullopt);
  // From (8, 8) a reach of 8 just takes in (0, 0), and that single weight is enough: 80 x 255 /
  // 255 = 80. From (9, 9) the box starts at column and row 1 and holds no weight.
  EXPECT_EQ(t.background_colour(8, 8), (Colour{80, 80, 80}));
  EXPECT_EQ(t.background_colour(9, 9), std::nullopt);
  EXPECT_EQ(t.background_colour(40, 0), std::nullopt);  // outside the grid
}

TEST(SummedAreas, UnreadableFrameGivesAnEmptyGrid) {
  VideoFrame f = uniform_frame(4, 4, 10);
  // One byte too few already makes the frame unreadable. With a grid of 0 x 0 even cell (0, 0)
  // lies outside, so the lookup below must answer none.
  f.data.resize(f.data.size() - 1);
  SummedAreas t(SummedAreas::Kind::Plain);
  t.build(f, {}, false);
  EXPECT_EQ(t.grid_width(), 0u);
  EXPECT_EQ(t.grid_height(), 0u);
  EXPECT_EQ(t.background_colour(0, 0), std::nullopt);
}

// ---- blur ----

TEST(BlurBackground, AllPersonLeavesTheFrameUntouched) {
  const VideoFrame f = random_frame(31, 17, 2, 8);
  Compositor c;
  EXPECT_EQ(c.blur_background(f, uniform_mask(31, 17, 255), 12).data, f.data);
  // The mask has to be resampled here, and 255 taken from any place still means person.
  EXPECT_EQ(c.blur_background(f, uniform_mask(8, 4, 255), 3).data, f.data);
}

TEST(BlurBackground, AllBackgroundRadiusOneIsTheRoundedThreeByThreeMean) {
  const VideoFrame f = random_frame(9, 6, 3);
  Compositor c;
  const VideoFrame out = c.blur_background(f, uniform_mask(9, 6, 0), 1);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 9; ++x)
      for (int ch = 0; ch < 4; ++ch) {
        // With a mask of zeros the weights are equal, so the weighted mean is the plain one. The
        // window is cut at the frame's edge, while box_blur repeats edge pixels, so n is 4 in a
        // corner, 6 along an edge and 9 inside.
        std::uint32_t sum = 0, n = 0;
        for (std::uint32_t yy = y ? y - 1 : 0; yy <= std::min(y + 1, 5u); ++yy)
          for (std::uint32_t xx = x ? x - 1 : 0; xx <= std::min(x + 1, 8u); ++xx, ++n)
            sum += pixel(f, xx, yy)[ch];
        // Colour is the mean rounded half up; alpha is kept.
        const std::uint32_t want = ch == 3 ? pixel(f, x, y)[3] : (2 * sum + n) / (2 * n);
        ASSERT_EQ(pixel(out, x, y)[ch], want) << x << "," << y << " channel " << ch;
      }
}

TEST(BlurBackground, UniformBackgroundStaysUniformAtEveryRadius) {
  // Radii 0 and 1000 lie outside the allowed range, and 7 and 8 lie on either side of the change
  // to two-pixel cells. The odd sides of 23 x 19 then leave partial cells, which stay at 77 only
  // if sums are divided by the weight really present.
  for (std::uint32_t radius : {0u, 1u, 7u, 8u, 25u, 64u, 1000u}) {
    SCOPED_TRACE(radius);
    Compositor c;
    const VideoFrame out =
        c.blur_background(uniform_frame(23, 19, 77), uniform_mask(23, 19, 0), radius);
    EXPECT_EQ(out.data, uniform_frame(23, 19, 77).data);
  }
}

TEST(BlurBackground, ThinBackgroundEdgeAroundThePersonStaysDefined) {
  // Only a one-pixel border is background; deep inside, boxes hold no sure background at all.
  Mask m = uniform_mask(30, 20, 255);
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 30; ++x)
      if (x == 0 || y == 0 || x == 29 || y == 19) m.data[y * 30 + x] = 0;
  m.data[10 * 30 + 15] = 128;  // a lone soft pixel with no background within reach
  Compositor c;
  // At radius 3 the 7 x 7 box around (15, 10) has no background weight, so its colour comes from
  // the plain sums over 1024 alone. Without that share the mean would be 0 / 0.
  for (std::uint32_t radius : {3u, 20u}) {
    const VideoFrame out = c.blur_background(uniform_frame(30, 20, 90), m, radius);
    EXPECT_EQ(out.data, uniform_frame(30, 20, 90).data) << radius;
  }
}

TEST(BlurBackground, MatchesThePlainReferenceBitForBit) {
  struct Case {
    std::uint32_t w, h, radius;
    std::size_t padding;
  };
  // Radii 0 and 200 get bounded on the way, and the others fall on both sides of the change in
  // cell size. At radius 8 the 2 x 3 frame is a grid one cell wide and two high, so both columns
  // blend cell 0 with itself.
  const Case cases[] = {{1, 1, 1, 0},   {2, 3, 8, 4},   {37, 23, 0, 0},  {37, 23, 5, 12},
                        {37, 23, 7, 0}, {37, 23, 8, 0}, {41, 29, 15, 4}, {33, 18, 200, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r " << c.radius);
    const VideoFrame f = random_frame(c.w, c.h, c.w + c.radius, c.padding);
    const Mask m = person_mask(c.w, c.h, c.radius);
    Compositor comp;
    EXPECT_EQ(comp.blur_background(f, m, c.radius).data, reference_blur(f, m, c.radius).data);
  }
}

TEST(BlurBackground, RadiusIsBoundedToOneThroughSixtyFour) {
  const VideoFrame f = random_frame(40, 30, 9);
  const Mask m = person_mask(40, 30, 9);
  Compositor c;
  EXPECT_EQ(c.blur_background(f, m, 0).data, c.blur_background(f, m, 1).data);
  EXPECT_EQ(c.blur_background(f, m, 200).data, c.blur_background(f, m, 64).data);
  // Radii 7 and 8 must differ, or the two equalities above would also hold for code that ignores
  // the radius.
  EXPECT_NE(c.blur_background(f, m, 7).data, c.blur_background(f, m, 8).data);
}

TEST(BlurBackground, SmallerMaskIsResampledToTheFrame) {
  const VideoFrame f = random_frame(40, 20, 11);
  const Mask small = person_mask(8, 4, 11);
  Compositor c;
  const VideoFrame out = c.blur_background(f, small, 4);
  EXPECT_EQ(out.data, reference_blur(f, small, 4).data);
  // Rules out a pass in which both sides merely handed the frame back.
  EXPECT_NE(out.data, f.data);
}

TEST(BlurBackground, ReusedCompositorGivesWhatAFreshOneGives) {
  const VideoFrame a = random_frame(37, 23, 1);
  const VideoFrame b = random_frame(20, 41, 2);
  const Mask ma = person_mask(37, 23, 1), mb = person_mask(20, 41, 2);
  // Radius 9, then 3 on a frame of another shape, a replace, and radius 5 move one object between
  // cell sizes and grid sizes before the first call is repeated.
  Compositor reused;
  const auto first = reused.blur_background(a, ma, 9).data;
  reused.blur_background(b, mb, 3);
  reused.replace_background(b, random_frame(20, 41, 3), mb);
  reused.blur_background(a, ma, 5);
  EXPECT_EQ(reused.blur_background(a, ma, 9).data, first);
}

TEST(BlurBackground, PaddedStrideKeepsPaddingAndMatchesPacked) {
  const VideoFrame packed = random_frame(13, 9, 4);
  VideoFrame padded = uniform_frame(13, 9, 0, 12);
  // The whole buffer is marked first, then the 52 pixel bytes of each row are copied over it,
  // which leaves 0xAB in the 12 bytes of padding. A blur that writes past the row's end, or
  // averages padding in, would show below.
  for (auto& b : padded.data) b = 0xAB;
  for (std::uint32_t y = 0; y < 9; ++y)
    std::copy_n(pixel(packed, 0, y), 13 * 4, padded.data.data() + y * padded.stride);
  const Mask m = person_mask(13, 9, 4);
  Compositor c;
  const VideoFrame a = c.blur_background(packed, m, 2);
  const VideoFrame b = c.blur_background(padded, m, 2);
  for (std::uint32_t y = 0; y < 9; ++y) {
    EXPECT_TRUE(std::equal(pixel(a, 0, y), pixel(a, 0, y) + 13 * 4, pixel(b, 0, y)));
    EXPECT_TRUE(std::all_of(pixel(b, 13, y), pixel(b, 13, y) + 12,
                            [](std::uint8_t v) { return v == 0xAB; }));
  }
}

TEST(BlurBackground, UnusableInputIsAnsweredUnchanged) {
  struct Case {
    const char* name;
    VideoFrame frame;
  };
  VideoFrame short_data = random_frame(8, 8, 1);
  short_data.data.resize(short_data.data.size() - 1);
  VideoFrame small_stride = random_frame(8, 8, 1);
  small_stride.stride = 8 * 4 - 4;
  VideoFrame wild_stride = random_frame(8, 8, 1);
  // With 64-bit sizes, 8 rows x (1 << 62) is 2^65 and wraps to 0, so a bare comparison of stride x
  // height with the buffer size would let this frame through.
  wild_stride.stride = std::size_t{1} << 62;
  VideoFrame no_width = random_frame(8, 8, 1);
  no_width.width = 0;
  VideoFrame no_data = random_frame(8, 8, 1);
  no_data.data.clear();
  const Case cases[] = {{"short data", short_data},
                        {"stride below width x 4", small_stride},
                        {"stride that would overflow", wild_stride},
                        {"zero width", no_width},
                        {"no data", no_data}};
  Compositor c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The mask is all background, so blurring a frame that was taken as usable would change its
    // random pixels.
    const VideoFrame out = c.blur_background(k.frame, uniform_mask(8, 8, 0), 4);
    EXPECT_EQ(out.data, k.frame.data);
    EXPECT_EQ(out.stride, k.frame.stride);
    const VideoFrame replaced =
        c.replace_background(k.frame, uniform_frame(8, 8, 1), uniform_mask(8, 8, 0));
    EXPECT_EQ(replaced.data, k.frame.data);
  }
}

TEST(BlurBackground, BadMaskMeansNoEffect) {
  const VideoFrame f = random_frame(8, 6, 6);
  Compositor c;
  // The second mask holds zeros, which mean background, but only 3 bytes for 48 pixels. It counts
  // as person throughout, not as background for the pixels it does have.
  for (const Mask& m : {Mask{}, Mask{{0, 0, 0}, 8, 6}, Mask{{}, 0, 6}}) {
    EXPECT_EQ(c.blur_background(f, m, 4).data, f.data);
    EXPECT_EQ(c.replace_background(f, uniform_frame(8, 6, 0), m).data, f.data);
  }
}

// ---- replace ----

TEST(ReplaceBackground, EdgeThresholdsAndColourCleaning) {
  // Old background grey 100 everywhere; the pixel under test at (10, 10).
  struct Case {
    const char* name;
    std::uint8_t alpha;  // of the pixel under test; all others 0 unless `all`
    bool all;            // every pixel has `alpha`
    std::uint8_t value;  // the pixel's old colour
    std::uint8_t picture;
    std::uint8_t want;
  };
  // Alpha 128 has no weight in the table, so the pixel under test does not enter its own
  // background mean, which stays 100. With `all` set, the whole box has no weight and no mean
  // exists: 150 is then used as it is, and 150 x 128/255 = 75.3 is stored as 75.
  const Case cases[] = {
      {"person stays", 255, false, 150, 0, 150},
      {"alpha 9 is pure new background", 9, false, 100, 0, 0},
      {"alpha 10 starts the blend", 10, false, 100, 0, 4},           // 100 x 10/255
      {"alpha 10 over a bright picture", 10, false, 100, 200, 196},  // 200 x 245/255 + 3.9
      // fg = (150 - (1 - 128/255) x 100) / (128/255) = 199.6, weighted by 128/255.
      {"old background cleaned out", 128, false, 150, 0, 100},
      {"cleaned and blended", 128, false, 150, 200, 200},
      {"cleaned colour bounded to 255", 128, false, 250, 0, 128},
      // No sure background within reach: the pixel's own colour is the person's.
      {"nothing to clean with", 128, true, 150, 0, 75},
      {"nothing to clean with, bright picture", 128, true, 150, 200, 175},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFrame f = uniform_frame(21, 21, 100);
    // Byte 40 of a row is the start of column 10, at four bytes a pixel.
    std::uint8_t* p = f.data.data() + 10 * f.stride + 40;
    p[0] = p[1] = p[2] = c.value;
    Mask m = uniform_mask(21, 21, c.all ? c.alpha : 0);
    m.data[10 * 21 + 10] = c.alpha;
    Compositor comp;
    const VideoFrame out = comp.replace_background(f, uniform_frame(21, 21, c.picture), m);
    const std::uint8_t* q = pixel(out, 10, 10);
    EXPECT_EQ(q[0], c.want);
    EXPECT_EQ(q[1], c.want);
    EXPECT_EQ(q[2], c.want);
    EXPECT_EQ(q[3], 255);
  }
}

TEST(ReplaceBackground, EdgeShareIsTheDivisionNotBlursProduct) {
  // Old background 100 in the first 200 pixels of the box around (10, 10), 101 elsewhere, so the
  // background colour there is fractional (100.380806). For alpha 104, a / 255 and
  // a x 0.003921569 are one float step apart, and that step shows in the stored byte: 129 with
  // the division, 128 with the product.
  VideoFrame f = uniform_frame(21, 21, 101);
  // The box around (10, 10) covers pixels 2 to 19 both ways, 324 in all. The pixel under test has
  // alpha 104 and so no weight, which leaves 323: 200 of value 100 and 123 of value 101, a mean of
  // 100 + 123/323. The loop skips that pixel so that the 200 it counts all carry weight.
  int set = 0;
  for (std::uint32_t y = 2; y < 20 && set < 200; ++y)
    for (std::uint32_t x = 2; x < 20 && set < 200; ++x) {
      if (x == 10 && y == 10) continue;
      std::uint8_t* q = f.data.data() + y * f.stride + x * 4;
      q[0] = q[1] = q[2] = 100;
      ++set;
    }
  std::uint8_t* p = f.data.data() + 10 * f.stride + 40;
  p[0] = p[1] = p[2] = 108;
  Mask m = uniform_mask(21, 21, 0);
  m.data[10 * 21 + 10] = 104;
  Compositor comp;
  const VideoFrame out = comp.replace_background(f, uniform_frame(21, 21, 135), m);
  EXPECT_EQ(pixel(out, 10, 10)[0], 129);
}

TEST(ReplaceBackground, AllBackgroundShowsThePicture) {
  const VideoFrame picture = random_frame(16, 9, 8);
  Compositor c;
  VideoFrame out = c.replace_background(random_frame(16, 9, 7), picture, uniform_mask(16, 9, 0));
  // Three bytes of each pixel are compared, since the picture gives its colour and the frame keeps
  // its own alpha.
  for (std::uint32_t y = 0; y < 9; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      ASSERT_TRUE(std::equal(pixel(out, x, y), pixel(out, x, y) + 3, pixel(picture, x, y)));
}

TEST(ReplaceBackground, MatchesThePlainReferenceBitForBit) {
  for (auto [w, h] : {std::pair{1u, 1u}, {3u, 2u}, {37u, 23u}, {64u, 36u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // Frame and picture get different padding and so different strides. Stepping through one with
    // the other's stride would read the wrong bytes from row 1 on.
    const VideoFrame f = random_frame(w, h, w * h, 4);
    const VideoFrame picture = random_frame(w, h, w * h + 1, 8);
    const Mask m = person_mask(w, h, w);
    Compositor c;
    EXPECT_EQ(c.replace_background(f, picture, m).data, reference_replace(f, picture, m).data);
  }
}

// Runs of eight pure background pixels (alpha 0 to 9) take the picture eight at a time where the
// processor has AVX2: with and without, the reference's bytes, on masks whose runs start and end
// everywhere, padded strides that differ between frame and picture, and a width of eight.
TEST(ReplaceBackground, EightPixelRunsMatchThePlainReferenceOnBothPaths) {
  struct Case {
    std::uint32_t w, h;
    std::size_t frame_padding, picture_padding;
  };
  const Case cases[] = {{8, 1, 0, 0}, {37, 5, 4, 8}, {64, 9, 0, 12}, {131, 6, 8, 0}};
  for (const bool wide : {true, false}) {
    allow_wide_vectors(wide);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (wide ? " wide" : " narrow"));
      const VideoFrame f = random_frame(c.w, c.h, c.w + 5, c.frame_padding);
      const VideoFrame picture = random_frame(c.w, c.h, c.w + 6, c.picture_padding);
      Mask m = uniform_mask(c.w, c.h, 0);
      // Four kinds of run take turns, eight alphas each: 0 to 9, 255, mixed, and 0. The last and
      // the first kind meet, so 16 pure background pixels can follow each other. Widths 37 and 131
      // are no multiple of eight, so runs shift from row to row: at width 37, row 1 begins with
      // the last three pixels of a run.
      for (std::size_t i = 0; i < m.data.size(); ++i)
        m.data[i] = (i / 8) % 4 == 0   ? static_cast<std::uint8_t>(i % 10)
                    : (i / 8) % 4 == 1 ? 255
                    : (i / 8) % 4 == 2 ? static_cast<std::uint8_t>(i * 29)
                                       : 0;
      Compositor comp;
      EXPECT_EQ(comp.replace_background(f, picture, m).data, reference_replace(f, picture, m).data);
    }
  }
  allow_wide_vectors(true);
}

// One compositor through blurs of both cell sizes and replaces of other frames and masks: the
// cleaning colours that edge pixels keep per cell, and the table left open between calls, never
// carry a previous call's values into the next.
TEST(ReplaceBackground, ReusedAfterOtherFramesMatchesThePlainReference) {
  struct Case {
    const char* name;
    std::uint32_t w, h, seed;
    std::uint32_t blur_before;  // 0: no blur before this replace
  };
  const Case cases[] = {
      {"first replace", 160, 120, 1, 0},
      {"another frame and mask, same size", 160, 120, 2, 0},
      {"after a blur of two-pixel cells", 160, 120, 3, 12},
      {"after a blur of one-pixel cells, odd size", 131, 97, 4, 3},
      {"back to the first", 160, 120, 1, 20},
  };
  Compositor reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoFrame f = random_frame(c.w, c.h, c.seed, 4);
    const VideoFrame picture = random_frame(c.w, c.h, c.seed + 100);
    const Mask m = person_mask(c.w, c.h, c.seed);
    // The blur gets the same mask but another frame, so anything kept from it has plausible
    // positions and wrong colours. Radii 12 and 20 use the two-pixel cells of a replace, so the
    // grid size alone would not reveal old values.
    if (c.blur_before != 0)
      reused.blur_background(random_frame(c.w, c.h, c.seed + 7), m, c.blur_before);
    EXPECT_EQ(reused.replace_background(f, picture, m).data, reference_replace(f, picture, m).data);
  }
}

TEST(ReplaceBackground, PictureOfAnotherSizeLeavesTheFrame) {
  const VideoFrame f = random_frame(16, 9, 1);
  Compositor c;
  EXPECT_EQ(c.replace_background(f, uniform_frame(32, 18, 0), uniform_mask(16, 9, 0)).data, f.data);
  VideoFrame short_picture = uniform_frame(16, 9, 0);
  // The declared size matches this time, so the length of the picture's buffer has to be checked
  // as well.
  short_picture.data.resize(10);
  EXPECT_EQ(c.replace_background(f, short_picture, uniform_mask(16, 9, 0)).data, f.data);
}

// ---- composing from a source that stays as it is ----

// The forms that read a source and make a new frame give the bytes of blurring or replacing a
// packed copy in place, with both cell sizes and padded sources, on one to sixteen workers;
// where the in-place form would change nothing they answer none.
TEST(Compositor, FromASourceGivesTheBytesOfAPackedCopy) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t padding;
    std::uint32_t radius;  // 0: replace
  };
  const Case cases[] = {
      {"blur of one-pixel cells", 131, 97, 0, 3},
      {"blur of two-pixel cells", 160, 120, 8, 12},
      {"blur, one row", 37, 1, 4, 20},
      {"replace", 131, 97, 12, 0},
      {"replace, odd size, packed", 41, 29, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoFrame source = random_frame(c.w, c.h, c.w + c.radius, c.padding);
    const VideoFrame before = source;
    const VideoFrame picture = random_frame(c.w, c.h, c.h, 4);
    Mask m = person_mask(c.w, c.h, c.radius + 1);
    // A few whole rows of person, which the blend skips but the new frame still needs.
    for (std::uint32_t y = c.h / 3; y < c.h / 3 + 4 && c.h > 8; ++y)
      std::fill_n(m.data.begin() + std::size_t{y} * c.w, c.w, 255);
    // An answer of none becomes an empty list, which the size check below tells apart from a frame
    // with wrong bytes. The new frame must be packed even when the source has padding.
    const auto render_with = [&](Compositor& comp) {
      std::optional<VideoFrame> got = c.radius == 0
                                          ? comp.replace_background_from(source, picture, m)
                                          : comp.blur_background_from(source, m, c.radius);
      if (!got) return std::vector<core::FrameBytes>{};
      EXPECT_EQ(got->stride, std::size_t{c.w} * 4);
      EXPECT_EQ(got->timestamp, source.timestamp);
      return std::vector<core::FrameBytes>{got->data};
    };
    const auto render = [&] {
      Compositor comp;
      return render_with(comp);
    };
    Compositor in_place;
    // The in-place calls get a packed copy, so both results have the same stride and their buffers
    // can be compared whole.
    const VideoFrame want =
        c.radius == 0 ? in_place.replace_background(test_frames::packed(source), picture, m)
                      : in_place.blur_background(test_frames::packed(source), m, c.radius);
    const std::vector<core::FrameBytes> got = render();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want.data);
    EXPECT_EQ(source.data, before.data);
    // Each call of render makes its own Compositor, so no run can profit from tables that an
    // earlier one filled.
    test_frames::expect_same_on_one_thread_and_many(render);
    // Other worker counts cut the grid into other bands, whose windows start at other rows, and
    // so do the costs of the frames before, to which a kept compositor cuts its bands.
    for (const int workers : {2, 3, 5, 7}) {
      tbb::task_arena arena(workers);
      arena.execute([&] {
        // One compositor is kept for three frames, because its first frame has no earlier costs to
        // cut bands by.
        Compositor kept;
        for (int frame = 0; frame < 3; ++frame)
          EXPECT_EQ(render_with(kept), got) << workers << " workers, frame " << frame;
      });
    }
  }

  Compositor comp;
  const VideoFrame f = random_frame(16, 9, 1);
  EXPECT_FALSE(comp.blur_background_from(f, uniform_mask(16, 9, 255), 5)) << "all person";
  EXPECT_FALSE(comp.replace_background_from(f, random_frame(32, 18, 2), uniform_mask(16, 9, 0)))
      << "a picture of another size";
  VideoFrame short_frame = f;
  short_frame.data.resize(10);
  EXPECT_FALSE(comp.blur_background_from(short_frame, uniform_mask(16, 9, 0), 5));
  EXPECT_FALSE(
      comp.replace_background_from(short_frame, random_frame(16, 9, 2), uniform_mask(16, 9, 0)));
}

// ---- box blur ----

TEST(BoxBlur, RoundedMeanOfTheWindowWithEdgesRepeated) {
  VideoFrame f = VideoFrame::new_bgra(3, 1, 5);
  // Each of the three pixels has four equal bytes. With a single row the column pass sees the same
  // value v three times, and (3v + 1) / 3 gives v back, so only the row pass shows in the result.
  const std::uint8_t row[] = {0, 0, 0, 0, 0, 0, 0, 0, 90, 90, 90, 90};
  std::copy(std::begin(row), std::end(row), f.data.begin());
  const VideoFrame out = box_blur(f, 1);
  // (0+0+0+1)/3, (0+0+90+1)/3, (0+90+90+1)/3, every channel alike (alpha too).
  const core::FrameBytes want = {0, 0, 0, 0, 30, 30, 30, 30, 60, 60, 60, 60};
  EXPECT_EQ(out.data, want);
  EXPECT_EQ(out.timestamp, 5u);
}

TEST(BoxBlur, MatchesThePlainReference) {
  struct Case {
    std::uint32_t w, h, radius;
    std::size_t padding;
  };
  // At radius 64 the window is 129 pixels long on a 20 x 9 frame, so most of what it adds up is
  // repeated edge pixels.
  const Case cases[] = {{1, 1, 1, 0},   {5, 3, 4, 4},   {37, 70, 0, 0},
                        {37, 70, 9, 8}, {20, 9, 64, 0}, {20, 9, 900, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r " << c.radius);
    const VideoFrame f = random_frame(c.w, c.h, c.w ^ c.h, c.padding);
    const VideoFrame out = box_blur(f, c.radius);
    // The result is packed whatever the padding of the source, as the reference's is, so the
    // buffers compare directly.
    EXPECT_EQ(out.stride, std::size_t{c.w} * 4);
    EXPECT_EQ(out.data, reference_box_blur(f, c.radius).data);
  }
}

TEST(BoxBlur, UnreadableSourceGivesAnAllZeroFrame) {
  VideoFrame f = random_frame(6, 4, 1);
  // The 72 bytes left would still fill three of the four rows. The answer is zeros throughout, not
  // a blur of the rows that are there.
  f.data.resize(6 * 4 * 3);
  const VideoFrame out = box_blur(f, 3);
  EXPECT_EQ(out.width, 6u);
  EXPECT_EQ(out.height, 4u);
  EXPECT_EQ(out.timestamp, f.timestamp);
  EXPECT_EQ(out.data, core::FrameBytes(6 * 4 * 4, 0));
  VideoFrame empty;
  EXPECT_TRUE(box_blur(empty, 3).data.empty());
}

// ---- threads ----

TEST(Compositor, SameBytesWithOneThreadOrMany) {
  const VideoFrame f = random_frame(301, 203, 77, 4);
  const VideoFrame picture = random_frame(301, 203, 78);
  const Mask m = person_mask(301, 203, 79);
  auto run = [&] {
    // Each run starts with a fresh Compositor and takes it through radius 3, radius 20 and a
    // replace, so both cell sizes and the reuse of its tables are covered. The odd sides of 301 x
    // 203 add partial cells at the right and bottom edges.
    Compositor c;
    return std::vector<core::FrameBytes>{
        c.blur_background(f, m, 3).data, c.blur_background(f, m, 20).data,
        c.replace_background(f, picture, m).data, box_blur(f, 25).data};
  };
  test_frames::expect_same_on_one_thread_and_many(run);
}

}  // namespace
}  // namespace orvanta::engine::composite
