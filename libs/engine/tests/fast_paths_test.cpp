// The fused fast paths against their plain, pass-by-pass forms, byte for byte: any split of the
// work, any kept buffer or any carry added late would show here as a changed byte.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvanta/core/frame.h"
#include "orvanta/engine/composite.h"
#include "orvanta/engine/framing.h"
#include "orvanta/engine/matte.h"
#include "orvanta/segmentation/mask.h"
#include "test_frames.h"

namespace orvanta::engine {
namespace {

using core::VideoFrame;
using segmentation::Mask;

VideoFrame noisy_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  return test_frames::random_frame(w, h, seed, 0, 5);
}

// A soft ellipse of person with a ragged edge: every alpha from 0 to 255 occurs, and whole rows
// of person (skipped) sit beside rows that need the blend.
Mask soft_person(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Mask m;
  m.width = w;
  m.height = h;
  m.data.resize(std::size_t{w} * h);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float u = (x + 0.5f - w * 0.5f) / (w * 0.3f);
      const float v = (y + 0.5f - h * 0.9f) / (h * 0.6f);
      const float d = u * u + v * v;
      const int soft = static_cast<int>((1.2f - d) * 640.0f) + static_cast<int>(rng() % 40) - 20;
      m.data[std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::clamp(soft, 0, 255));
    }
  return m;
}

struct BlurCase {
  const char* name;
  std::uint32_t width, height;
  std::uint32_t mask_width, mask_height;
  std::uint32_t radius;
};

TEST(FusedBlur, MatchesTheStagedPassesByteForByte) {
  const BlurCase cases[] = {
      {"one-pixel cells", 97, 61, 97, 61, 3},
      {"radius 7, last one-pixel radius", 64, 48, 64, 48, 7},
      {"two-pixel cells, odd sides", 101, 67, 101, 67, 8},
      {"two-pixel cells, resampled mask", 320, 180, 64, 36, 12},
      {"largest radius", 150, 90, 30, 18, 64},
      {"one row", 77, 1, 77, 1, 9},
      {"one column", 1, 53, 1, 53, 2},
      {"720p with a small mask", 1280, 720, 256, 144, 12},
  };
  for (const BlurCase& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoFrame f = noisy_frame(c.width, c.height, c.width * 31 + c.radius);
    const Mask m = soft_person(c.mask_width, c.mask_height, c.height);
    composite::Compositor fused, staged;
    const VideoFrame a = fused.blur_background(f, m, c.radius);
    const VideoFrame b = staged.blur_background_staged(f, m, c.radius);
    ASSERT_EQ(a.data, b.data);
    EXPECT_NE(a.data, f.data);
  }
}

// The fused blend takes runs of eight pure background pixels (alpha 0 to 9) through eight lanes
// where the processor has AVX2; with it and without, it must give the staged passes' bytes on
// masks whose runs start and end everywhere: alpha 9 beside 10, runs cut by one person pixel,
// widths that are not a multiple of eight, both cell sizes, and frames at full brightness.
TEST(FusedBlur, EightPixelRunsMatchTheStagedPasses) {
  struct Case {
    const char* name;
    std::uint32_t width, height, radius;
    int pattern;
  };
  const Case cases[] = {
      {"pure background in stripes, one-pixel cells", 61, 23, 3, 0},
      {"pure background in stripes, two-pixel cells", 83, 31, 12, 0},
      {"alphas 0 to 12 stepping along the row", 64, 16, 9, 1},
      {"lone person pixels in the background", 99, 20, 5, 2},
      {"all background, bright frame", 37, 9, 20, 3},
      {"eight wide, one pixel high", 8, 1, 1, 1},
  };
  for (const bool wide : {true, false}) {
    composite::allow_wide_vectors(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (wide ? ", wide" : ", narrow"));
      VideoFrame f = noisy_frame(c.width, c.height, c.width + c.pattern);
      if (c.pattern == 3) std::fill(f.data.begin(), f.data.end(), std::uint8_t{255});
      Mask m;
      m.width = c.width;
      m.height = c.height;
      m.data.resize(std::size_t{c.width} * c.height);
      for (std::uint32_t y = 0; y < c.height; ++y)
        for (std::uint32_t x = 0; x < c.width; ++x) {
          std::uint8_t a = 0;
          switch (c.pattern) {
            case 0:
              a = (x + 3 * y) % 29 < 17 ? static_cast<std::uint8_t>(x % 10) : 255;
              break;
            case 1:
              a = static_cast<std::uint8_t>((x + y) % 13);
              break;
            case 2:
              a = (x * 7 + y * 3) % 41 == 0 ? 255 : (x % 23 == 5 ? 128 : 9);
              break;
            default:
              a = 0;
              break;
          }
          m.data[std::size_t{y} * c.width + x] = a;
        }
      composite::Compositor fused, staged;
      const VideoFrame a = fused.blur_background(f, m, c.radius);
      const VideoFrame b = staged.blur_background_staged(f, m, c.radius);
      EXPECT_EQ(a.data, b.data);
    }
  }
  composite::allow_wide_vectors(true);
}

// Blocks of eight pixels that mix person, edge and pure background take their blurred colours
// eight at a time and their edge pixels keep each cell's cleaning colour for the next pixel and
// row of the cell; with AVX2 and without, the staged passes' bytes, on soft edges of every alpha,
// rows whose cell count is not a multiple of eight, both cell sizes and frames at full brightness.
TEST(FusedBlur, SoftEdgesMatchTheStagedPassesOnBothPaths) {
  struct Case {
    const char* name;
    std::uint32_t width, height, radius;
    bool bright;
  };
  const Case cases[] = {
      {"two-pixel cells, 38 cells a row", 75, 41, 12, false},
      {"two-pixel cells, 64 cells a row", 128, 72, 8, false},
      {"one-pixel cells, odd width", 83, 37, 4, false},
      {"one-pixel cells, bright frame", 40, 30, 7, true},
      {"two-pixel cells, bright frame", 90, 50, 30, true},
      {"narrower than a block", 7, 19, 9, false},
  };
  for (const bool wide : {true, false}) {
    composite::allow_wide_vectors(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (wide ? ", wide" : ", narrow"));
      VideoFrame f = noisy_frame(c.width, c.height, c.width * 7 + c.radius);
      if (c.bright) std::fill(f.data.begin(), f.data.end(), std::uint8_t{255});
      const Mask m = soft_person(c.width, c.height, c.radius);
      composite::Compositor fused, staged;
      const VideoFrame a = fused.blur_background(f, m, c.radius);
      EXPECT_EQ(a.data, staged.blur_background_staged(f, m, c.radius).data);
      // Again on the same compositor, whose kept rows and tables now hold this frame.
      EXPECT_EQ(fused.blur_background(f, m, c.radius).data, a.data);
    }
  }
  composite::allow_wide_vectors(true);
}

// The fused pass leaves the tables open and keeps its cell maps between frames; a compositor
// used again, with another radius (other cells), another size or only another width or height,
// after a staged pass of another size, or on the wide path after the narrow one, still answers
// what a fresh staged one does.
TEST(FusedBlur, ReusedAcrossSizesAndCellsMatchesAFreshStagedOne) {
  struct Step {
    BlurCase frame;
    bool staged_before;  // a staged pass of another size on the same compositor first
    bool wide;
  };
  composite::Compositor fused;
  const Step steps[] = {
      {{"two-pixel cells", 120, 80, 30, 20, 12}, false, true},
      {{"same size, one-pixel cells", 120, 80, 30, 20, 5}, false, true},
      {{"another size", 90, 70, 90, 70, 20}, false, true},
      {{"back to the first", 120, 80, 30, 20, 12}, false, true},
      {{"taller, same width", 120, 95, 30, 20, 12}, false, true},
      {{"wider, same height", 131, 95, 30, 20, 12}, false, true},
      {{"after a staged pass of another size", 131, 95, 30, 20, 12}, true, true},
      {{"narrow path", 131, 95, 30, 20, 12}, false, false},
      {{"wide path after the narrow one", 131, 95, 30, 20, 12}, false, true},
  };
  for (const Step& step : steps) {
    const BlurCase& c = step.frame;
    SCOPED_TRACE(c.name);
    const VideoFrame f = noisy_frame(c.width, c.height, c.radius);
    const Mask m = soft_person(c.mask_width, c.mask_height, c.width);
    if (step.staged_before)
      fused.blur_background_staged(noisy_frame(64, 48, 3), soft_person(64, 48, 9), 12);
    composite::allow_wide_vectors(step.wide);
    composite::Compositor staged;
    ASSERT_EQ(fused.blur_background(f, m, c.radius).data,
              staged.blur_background_staged(f, m, c.radius).data);
  }
  composite::allow_wide_vectors(true);
}

// A frame with its background at the far end of the table's blocks: sums that wrap modulo 2^32
// late, carried across many blocks, still cancel exactly.
TEST(FusedBlur, BrightFrameWithBackgroundOnlyAtTheBottomMatches) {
  VideoFrame f = VideoFrame::new_bgra(200, 400, 0);
  std::fill(f.data.begin(), f.data.end(), std::uint8_t{255});
  Mask m;
  m.width = 200;
  m.height = 400;
  m.data.assign(200 * 400, 255);
  for (std::size_t i = 200 * 380; i < m.data.size(); ++i) m.data[i] = static_cast<std::uint8_t>(i);
  composite::Compositor fused, staged;
  EXPECT_EQ(fused.blur_background(f, m, 3).data, staged.blur_background_staged(f, m, 3).data);
}

// The blur sums each worker's cell rows into a ring as it moves down its share of the grid, with
// the box of the radius and the cleaning colours' neighbourhood as two windows over it. Windows
// clipped on both sides (radius beyond the frame), grids of a single cell row or a last cell row
// of one pixel, grids many times the ring's height, and splits among several workers whose last
// share is short must all give the staged passes' bytes, with AVX2 and without, also on a
// compositor whose rings hold another frame of the same size.
TEST(FusedBlur, WindowRowsAtTheGridsEdgesMatchTheStagedPasses) {
  struct Case {
    const char* name;
    std::uint32_t width, height, radius;
    int workers;
  };
  const Case cases[] = {
      {"radius beyond the frame, one-pixel cells", 6, 5, 7, 1},
      {"radius beyond the frame, two-pixel cells", 11, 9, 64, 1},
      {"one cell row of two-pixel cells", 50, 2, 12, 1},
      {"one cell row of one-pixel cells", 41, 1, 5, 3},
      {"last cell row one pixel high", 60, 33, 10, 1},
      {"grid many rings high, one-pixel cells", 24, 300, 2, 1},
      {"grid many rings high, two-pixel cells", 30, 500, 8, 1},
      {"three workers, short last share", 70, 61, 9, 3},
      {"five workers, one-pixel cells", 45, 47, 4, 5},
      {"more workers than cell rows", 33, 6, 20, 8},
  };
  for (const bool wide : {true, false}) {
    composite::allow_wide_vectors(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (wide ? ", wide" : ", narrow"));
      const VideoFrame earlier = noisy_frame(c.width, c.height, c.height + 1);
      const VideoFrame f = noisy_frame(c.width, c.height, c.width * 13 + c.radius);
      const Mask m = soft_person(c.width, c.height, c.radius + 3);
      tbb::task_arena arena(c.workers);
      arena.execute([&] {
        composite::Compositor fused, staged;
        fused.blur_background(earlier, soft_person(c.width, c.height, c.radius), c.radius);
        const VideoFrame a = fused.blur_background(f, m, c.radius);
        EXPECT_EQ(a.data, staged.blur_background_staged(f, m, c.radius).data);
        EXPECT_NE(a.data, f.data);
      });
    }
  }
  composite::allow_wide_vectors(true);
}

// A 720p frame whose top half is person, refined from a small mask as the engine does it, on
// two workers: the first worker's windows step down over whole rows of person before its band
// reaches the edge, and then read the rows the second worker's band begins with.
TEST(FusedBlur, TopHalfPersonOnTwoWorkersMatchesTheStagedPasses) {
  Mask small{std::vector<std::uint8_t>(64, 0), 8, 8};
  std::fill(small.data.begin(), small.data.begin() + 32, std::uint8_t{255});
  const std::vector<float> history(small.data.begin(), small.data.end());
  std::vector<float> shares(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) shares[i] = history[i] / 255.0f;
  const Mask m = matte::finish(shares, 8, 8, 1280, 720, matte::MatteParams{});
  VideoFrame f = VideoFrame::new_bgra(1280, 720, 0);
  std::fill(f.data.begin(), f.data.end(), std::uint8_t{128});
  for (const int workers : {2, 3}) {
    SCOPED_TRACE(workers);
    tbb::task_arena arena(workers);
    arena.execute([&] {
      composite::Compositor fused, staged;
      VideoFrame a = f;
      for (int frame = 0; frame < 3; ++frame) a = fused.blur_background(std::move(a), m, 12);
      VideoFrame b = f;
      for (int frame = 0; frame < 3; ++frame)
        b = staged.blur_background_staged(std::move(b), m, 12);
      EXPECT_EQ(a.data, b.data);
    });
  }
}

// Replace takes its cleaning colours from a moving window of weighted cell rows per worker, as
// the blur does, where the staged form reads them from a finished table. Grids of a single cell
// row or a last cell row of one pixel, grids many rings high, rows of person between edge rows,
// splits among several workers whose last share is short, padded strides, frames at full
// brightness (sums that wrap modulo 2^32) and a compositor that blurred or replaced another
// frame before must all give the staged form's bytes, with AVX2 and without.
TEST(WindowedReplace, MatchesTheStagedFormOnEveryShape) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    int workers;
    std::size_t padding;
    bool bright;
    std::uint32_t blur_before;  // 0: a replace of another frame before
  };
  const Case cases[] = {
      {"one column", 1, 37, 2, 0, false, 0},
      {"one cell row", 50, 2, 1, 0, false, 0},
      {"one pixel row", 41, 1, 3, 4, false, 3},
      {"last cell row one pixel high", 60, 33, 1, 0, false, 12},
      {"grid many rings high", 30, 500, 1, 8, false, 0},
      {"three workers, short last share", 70, 61, 3, 0, false, 9},
      {"five workers, odd sides", 45, 47, 5, 4, false, 0},
      {"more workers than cell rows", 33, 6, 8, 0, false, 20},
      {"bright frame, two workers", 64, 90, 2, 0, true, 0},
      {"720p, four workers", 1280, 720, 4, 0, false, 12},
  };
  for (const bool wide : {true, false}) {
    composite::allow_wide_vectors(wide);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (wide ? ", wide" : ", narrow"));
      VideoFrame f =
          test_frames::random_frame(c.width, c.height, c.width * 17 + c.height, c.padding, 5);
      if (c.bright) std::fill(f.data.begin(), f.data.end(), std::uint8_t{255});
      const VideoFrame picture = noisy_frame(c.width, c.height, c.height * 3 + 1);
      const VideoFrame earlier = noisy_frame(c.width, c.height, c.width + 2);
      Mask m = soft_person(c.width, c.height, c.width + c.height);
      // Two rows of person in the middle: the windows step down over them without a blend.
      for (std::uint32_t y = c.height / 2; c.height >= 8 && y < c.height / 2 + 2; ++y)
        std::fill_n(m.data.begin() + std::size_t{y} * c.width, c.width, std::uint8_t{255});
      tbb::task_arena arena(c.workers);
      arena.execute([&] {
        composite::Compositor windowed, staged;
        if (c.blur_before != 0)
          windowed.blur_background(earlier, soft_person(c.width, c.height, 3), c.blur_before);
        else
          windowed.replace_background(earlier, picture, soft_person(c.width, c.height, 4));
        const VideoFrame a = windowed.replace_background(f, picture, m);
        EXPECT_EQ(a.data, staged.replace_background_staged(f, picture, m).data);
        EXPECT_NE(a.data, f.data);
      });
    }
  }
  composite::allow_wide_vectors(true);
}

// The windowed blur and replace cut the cell rows into bands, taken by whichever worker is free;
// the rows near every band's ends are summed once, by the first band to read them and before
// their own band changes their pixels, and read from there by both bands. Every worker count from
// one to nine must give the staged forms' bytes, also where bands are one cell row high, where
// there would be more bands than cell rows, where a band is narrower than the rows its windows
// reach beyond it, and on a compositor whose last frame was cut another way.
TEST(WindowedBands, EveryWorkerCountMatchesTheStagedForms) {
  struct Case {
    const char* name;
    std::uint32_t width, height, radius;
  };
  const Case cases[] = {
      {"bands of one cell row", 40, 36, 10},
      {"one band of one cell row per worker", 40, 18, 10},
      {"more bands than cell rows", 23, 10, 9},
      {"one-pixel cells, margins beyond the bands", 31, 29, 5},
      {"many cell rows", 96, 130, 12},
  };
  for (const bool wide : {true, false}) {
    composite::allow_wide_vectors(wide);
    for (const Case& c : cases) {
      const VideoFrame f = noisy_frame(c.width, c.height, c.width * 7 + c.height);
      const VideoFrame picture = noisy_frame(c.width, c.height, c.height * 5 + 2);
      Mask m = soft_person(c.width, c.height, c.radius + 11);
      // A row of person at the grid's middle: windows step over it at some band's end.
      std::fill_n(m.data.begin() + std::size_t{c.height / 2} * c.width, c.width, std::uint8_t{255});
      composite::Compositor staged;
      const VideoFrame blurred = staged.blur_background_staged(f, m, c.radius);
      const VideoFrame replaced = staged.replace_background_staged(f, picture, m);
      // One compositor for every split: its stash last served another one.
      composite::Compositor windowed;
      for (int workers = 1; workers <= 9; ++workers) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " worker(s)"
                                          << (wide ? ", wide" : ", narrow"));
        tbb::task_arena arena(workers);
        arena.execute([&] {
          EXPECT_EQ(windowed.blur_background(f, m, c.radius).data, blurred.data);
          EXPECT_EQ(windowed.replace_background(f, picture, m).data, replaced.data);
        });
      }
    }
  }
  composite::allow_wide_vectors(true);
}

// The matte's blurs take four lines to a vector where the processor has AVX2 and two where it
// does not; each path must give the plain passes' bytes on every shape that changes how lines
// are grouped: one value, widths around the column band, partial groups of rows, the 720p frame,
// and windows wider than the plane.
class WideVectors : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { matte::allow_wide_vectors(GetParam()); }
  void TearDown() override { matte::allow_wide_vectors(true); }
};

struct PlaneSize {
  std::uint32_t width, height;
};

constexpr PlaneSize kPlaneSizes[] = {{1, 1},   {1, 9},  {9, 1},   {3, 5},   {63, 7},   {64, 8},
                                     {65, 13}, {66, 4}, {67, 11}, {127, 3}, {129, 17}, {1280, 720}};

std::vector<float> noisy_plane(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<float> plane(std::size_t{w} * h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (float& v : plane) v = unit(rng);
  return plane;
}

TEST_P(WideVectors, BoxBlurMatchesThePlainPasses) {
  for (const PlaneSize& size : kPlaneSizes)
    for (std::uint32_t radius = 0; radius <= 12; ++radius) {
      SCOPED_TRACE(::testing::Message()
                   << size.width << " x " << size.height << ", radius " << radius);
      std::vector<float> fast = noisy_plane(size.width, size.height, size.width + radius);
      std::vector<float> plain = fast;
      matte::box_blur(fast, size.width, size.height, radius);
      matte::box_blur_plain(plain, size.width, size.height, radius);
      ASSERT_EQ(fast, plain);
    }
}

// Planes whose box means lie a hair above a halfway point between two floats: a window of
// 0x1.c00008p+2, 0x1.8p-23 and 0x1p-50 sums to 7 x (1 + 5 x 2^-24) plus one unit in the last
// place of the double, whose quotient by 7 rounds up to 1 + 6 x 2^-24 while its product by the
// reciprocal of 7 rounds down; along a row and down a column. Also planes of values near and
// below the float's smallest normal, and exact sums on or just above a halfway point. The wide
// path's quotients, taken without the divider, must round as the division does on each of them.
TEST_P(WideVectors, BoxBlurKeepsTheQuotientsRoundingAtHalfwayPoints) {
  constexpr std::uint32_t kSide = 40;
  const float pattern[] = {0x1.c00008p+2f, 0x1.8p-23f, 0x1p-50f};
  std::vector<float> along(kSide * kSide, 0.0f), down(kSide * kSide, 0.0f);
  for (std::uint32_t y = 0; y < kSide; y += 3)
    for (std::uint32_t k = 0; k < 3; ++k) along[y * kSide + 10 + k + y % 7] = pattern[k];
  for (std::uint32_t k = 0; k < 3; ++k)
    for (std::uint32_t x = 0; x < kSide; ++x) down[(17 + k) * kSide + x] = pattern[k];
  // Rows of one value each (which the row pass gives back) whose column windows sum exactly to
  // 7 times a float halfway point, or 7 times one plus 2^-48.
  std::vector<float> tie(kSide * kSide, 0.0f), above(kSide * kSide, 0.0f);
  const float tie_window[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0x1.71aaf4p-1f, 0x1p-25f};
  const float above_window[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0x1.d6fd82p-1f, 0x1.000002p-25f};
  for (std::uint32_t k = 0; k < 7; ++k)
    for (std::uint32_t x = 0; x < kSide; ++x) {
      tie[(9 + k) * kSide + x] = tie_window[k];
      above[(21 + k) * kSide + x] = above_window[k];
    }
  std::vector<float> tiny = noisy_plane(kSide, kSide, 3), tinier = tiny;
  for (float& v : tiny) v *= 0x1p-120f;
  for (float& v : tinier) v *= 0x1p-140f;
  const struct {
    const char* name;
    const std::vector<float>& plane;
  } planes[] = {{"along rows", along},
                {"down columns", down},
                {"a tie down columns", tie},
                {"just above a halfway point down columns", above},
                {"tiny", tiny},
                {"tinier", tinier}};
  for (const auto& p : planes) {
    SCOPED_TRACE(p.name);
    std::vector<float> fast = p.plane, plain = p.plane;
    matte::box_blur(fast, kSide, kSide, 3);
    matte::box_blur_plain(plain, kSide, kSide, 3);
    ASSERT_EQ(fast, plain);
  }
}

// Where every value of a row is +0 or lies between 2^-25 and 1, the row's sums are exact and its
// means may be summed window by window; anywhere else they must be carried along the row as the
// plain pass carries them. Four ones followed by 2^-53 lose the 2^-53 from the carried sum, and a
// window of 2^-53, 0x1.c00008p-1 and 0x1.8p-26 then sits on a float halfway point that the
// window's own sum passes by a hair: the tiny value must send the row the plain way wherever it
// is read (at the row's start, inside it, near its end). Values on either side of the bounds, and
// the radii either side of the largest exact one, must give the plain bits too.
// A row of zeros, then `ones` ones and the given values (one window of 2r + 1 samples), then
// noise, then the window again at every offset from a vector's start.
std::vector<float> window_row(std::vector<float> values, std::size_t ones) {
  values.insert(values.begin(), ones, 1.0f);
  std::vector<float> row(13, 0.0f);
  std::mt19937 rng(static_cast<std::uint32_t>(values.size()));
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    row.insert(row.end(), values.begin(), values.end());
    for (std::size_t k = 0; k < 9 + offset; ++k) row.push_back(k < 4 ? 0.0f : unit(rng));
  }
  return row;
}

TEST_P(WideVectors, BoxBlurSumsWindowsOnlyWhereTheRowsSumsAreExact) {
  const auto losing = [](std::size_t width, std::size_t at) {
    std::vector<float> row(width, 0.0f);
    for (std::size_t k = 0; k < 4; ++k) row[at + k] = 1.0f;
    row[at + 4] = 0x1p-53f;
    row[at + 7] = 0x1.c00008p-1f;
    row[at + 8] = 0x1.8p-26f;
    return row;
  };
  // Noise over the values at and beside the bounds.
  const auto among = [](std::size_t width, std::uint32_t seed, std::vector<float> values) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> row(width);
    for (float& v : row) v = rng() % 3 == 0 ? values[rng() % values.size()] : unit(rng);
    return row;
  };
  struct Case {
    const char* name;
    std::vector<float> row;
    std::uint32_t radius;
  };
  const Case cases[] = {
      {"a lost tiny value inside the row", losing(40, 10), 3},
      {"a lost tiny value at the row's start", losing(40, 0), 3},
      {"a lost tiny value near the row's end", losing(40, 40 - 12), 3},
      {"values on the bounds", among(200, 1, {0.0f, 0x1p-25f, 1.0f}), 3},
      {"values just past the bounds", among(200, 2, {0x1.fffffep-26f, 0x1.000002p+0f, -0.0f}), 3},
      {"the largest exact radius", among(300, 3, {0.0f, 0x1p-25f, 1.0f}), 15},
      {"one radius more", among(300, 4, {0.0f, 0x1p-25f, 1.0f}), 16},
      {"a run of ones with a value past the bounds in it",
       [] {
         std::vector<float> row(100, 1.0f);
         row[50] = 0x1.000002p+0f;
         return row;
       }(),
       2},
      // Exact sums whose quotient by the span is a float halfway point itself (a tie, to even)
      // or lies 2^-48 / span above one, among zeros and in a row of noise.
      {"a mean of 7 on a halfway point", window_row({0x1.71aaf4p-1f, 0x1p-25f}, 5), 3},
      {"a mean of 7 just above a halfway point", window_row({0x1.d6fd82p-1f, 0x1.000002p-25f}, 5),
       3},
      {"a mean of 5 on a halfway point", window_row({0x1.6292b2p-1f, 0x1p-25f}, 3), 2},
      {"a mean of 5 just above a halfway point", window_row({0x1.2ac8p-1f, 0x1.000002p-25f}, 3), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One row: the column pass of a single row gives its values back.
    std::vector<float> fast = c.row, plain = c.row;
    const auto width = static_cast<std::uint32_t>(c.row.size());
    matte::box_blur(fast, width, 1, c.radius);
    matte::box_blur_plain(plain, width, 1, c.radius);
    ASSERT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0);
  }
  // Runs of ones broken by one other value at every place, so that a run of equal means ends in
  // every lane of a vector, at the row's ends and where the windows leave the row.
  for (std::uint32_t radius : {1u, 3u, 6u})
    for (std::size_t at = 0; at < 48; ++at) {
      SCOPED_TRACE(::testing::Message() << "radius " << radius << ", other value at " << at);
      std::vector<float> fast(48, 1.0f);
      fast[at] = 0.5f;
      if (at % 5 == 0) fast[(at * 7) % 48] = 0.0f;
      std::vector<float> plain = fast;
      matte::box_blur(fast, 48, 1, radius);
      matte::box_blur_plain(plain, 48, 1, radius);
      ASSERT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0);
    }
}

TEST_P(WideVectors, FinishMatchesThePlainForm) {
  for (const PlaneSize& size : kPlaneSizes)
    for (std::uint32_t radius = 0; radius <= 12; ++radius) {
      SCOPED_TRACE(::testing::Message()
                   << size.width << " x " << size.height << ", radius " << radius);
      const std::uint32_t mw = std::max(size.width / 5, 1u);
      const std::uint32_t mh = std::max(size.height / 5, 1u);
      const std::vector<float> history = noisy_plane(mw, mh, radius);
      // The softness radius is the frame width x radius / 1280 / 2, rounded.
      matte::MatteParams params;
      params.radius = static_cast<float>(radius) * 2560.0f / static_cast<float>(size.width);
      const Mask fast = matte::finish(history, mw, mh, size.width, size.height, params);
      const Mask plain = matte::finish_plain(history, mw, mh, size.width, size.height, params);
      ASSERT_EQ(fast.data, plain.data);
    }
}

// The contrast curve's eight-lane form clamps, divides by the curve's span and rounds as the
// plain curve does. Without a blur the history's values reach the curve as they are (one mask
// column per frame column): values a few units in the last place around curve_low and
// curve_high, at the bytes' halfway points and at random, for the sliders' curves and for odd
// ones (a low end of 0, a tiny span, a negative low end, a reversed curve), must give the plain
// form's bytes.
TEST_P(WideVectors, FinishCurveMatchesThePlainFormForEveryCutoff) {
  const auto slider = [](float cutoff) {
    matte::MatteParams p = matte::MatteParams::from_cutout(core::Cutout{cutoff, 0.5f, 0.5f});
    p.radius = 0.0f;
    return p;
  };
  const auto custom = [](float low, float high) {
    matte::MatteParams p;
    p.curve_low = low;
    p.curve_high = high;
    p.curve_mix = 0.9f;
    p.radius = 0.0f;
    return p;
  };
  struct Case {
    const char* name;
    matte::MatteParams params;
  };
  const Case cases[] = {
      {"cutoff 0", slider(0.0f)},
      {"cutoff 0.1", slider(0.1f)},
      {"default cutoff", slider(0.5f)},
      {"cutoff 0.77", slider(0.77f)},
      {"cutoff 1", slider(1.0f)},
      {"a low end of 0", custom(0.0f, 0.5f)},
      {"a tiny span", custom(0.3f, 0.3f + 0x1p-22f)},
      {"a negative low end", custom(-0.2f, 0.7f)},
      {"a reversed curve", custom(0.8f, 0.2f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> history;
    for (const float end : {c.params.curve_low, c.params.curve_high}) {
      float below = end, above = end;
      history.push_back(end);
      for (int k = 0; k < 40; ++k) {
        below = std::nextafter(below, -1.0f);
        above = std::nextafter(above, 2.0f);
        history.push_back(below);
        history.push_back(above);
      }
    }
    for (int b = 0; b < 255; ++b) history.push_back((static_cast<float>(b) + 0.5f) / 255.0f);
    const std::vector<float> noise = noisy_plane(64, 64, 5);
    history.insert(history.end(), noise.begin(), noise.end());
    history.push_back(0.0f);
    history.push_back(1.0f);
    const auto width = static_cast<std::uint32_t>(history.size());
    const Mask fast = matte::finish(history, width, 1, width, 3, c.params);
    const Mask plain = matte::finish_plain(history, width, 1, width, 3, c.params);
    ASSERT_EQ(fast.data, plain.data);
  }
}

// Planes made mostly of stretches of one value, as a matte is (all background, all person),
// where the blurs follow runs of equal samples without dividing: the stretches' edges, zeros of
// either sign side by side, values that are not finite, tiny values beside zero, ragged
// ellipses and column windows whose sum a pair of other rows keeps (flat by their sum, though
// not every row in them repeats the entering one) must all give the plain passes' bits.
std::vector<float> flat_plane(std::uint32_t w, std::uint32_t h, int kind, std::uint32_t seed) {
  std::vector<float> plane(std::size_t{w} * h, 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      float& v = plane[std::size_t{y} * w + x];
      const float u = (x + 0.5f - w * 0.5f) / (w * 0.3f + 1.0f);
      const float t = (y + 0.5f - h * 0.6f) / (h * 0.4f + 1.0f);
      const float d = u * u + t * t;
      switch (kind) {
        case 0:  // an ellipse of 1 on 0 with a soft, noisy edge
          v = d < 0.8f ? 1.0f : d < 1.2f ? unit(rng) : 0.0f;
          break;
        case 1:  // blocks of +0 and -0, with a few ones
          v = ((x / 5 + y / 3) % 2) ? -0.0f : 0.0f;
          if (rng() % 50 == 0) v = 1.0f;
          break;
        case 2:  // infinities and NaN in flat stretches beside ones
          v = x < w / 3    ? std::numeric_limits<float>::infinity()
              : x < w / 2  ? 1.0f
              : y % 7 == 3 ? std::numeric_limits<float>::quiet_NaN()
                           : 1.0f;
          break;
        case 3:  // tiny values next to zero, and equal halfway values
          v = x % 17 < 8 ? 0x1p-140f : (x % 17 < 12 ? 0.0f : 0.5f);
          if (y % 11 == 0) v = 0x1.c00008p+2f;
          break;
        case 5:  // halves with neighbouring pairs of rows that keep their sum
          v = y % 19 == 7 ? 0.25f : (y % 19 == 8 ? 0.75f : 0.5f);
          break;
        default:  // whole rows and columns of one value with single odd samples
          v = (y % 9 == 4 || x % 13 == 6) ? 0.25f : 1.0f;
          if (rng() % 200 == 0) v = unit(rng);
          break;
      }
    }
  return plane;
}

// The same bits in every place, a NaN of any payload counting as the same NaN: which NaN an
// infinity minus an infinity leaves depends on the operands' order within a vector.
::testing::AssertionResult same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "at " << i << ": " << a[i] << " against " << b[i];
  }
  return ::testing::AssertionSuccess();
}

TEST_P(WideVectors, BoxBlurOverFlatStretchesMatchesThePlainPasses) {
  const PlaneSize sizes[] = {{1, 1}, {2, 9}, {9, 2}, {40, 30}, {67, 41}, {130, 70}, {320, 180}};
  const std::uint32_t radii[] = {1, 2, 3, 4, 7, 20, 200, (1u << 27) + 3};
  for (int kind = 0; kind < 6; ++kind)
    for (const PlaneSize& size : sizes)
      for (const std::uint32_t radius : radii) {
        SCOPED_TRACE(::testing::Message() << "plane " << kind << ", " << size.width << " x "
                                          << size.height << ", radius " << radius);
        std::vector<float> fast = flat_plane(size.width, size.height, kind, radius);
        std::vector<float> plain = fast;
        matte::box_blur(fast, size.width, size.height, radius);
        matte::box_blur_plain(plain, size.width, size.height, radius);
        ASSERT_TRUE(same_floats(fast, plain));
      }
}

TEST_P(WideVectors, FinishOfAFlatMatteMatchesThePlainForm) {
  const PlaneSize sizes[] = {{1, 1}, {33, 21}, {640, 360}, {1280, 720}};
  for (const PlaneSize& size : sizes)
    for (int kind : {0, 1, 4}) {
      SCOPED_TRACE(::testing::Message()
                   << "plane " << kind << ", " << size.width << " x " << size.height);
      const std::uint32_t mw = std::max(size.width / 5, 1u);
      const std::uint32_t mh = std::max(size.height / 5, 1u);
      const std::vector<float> history = flat_plane(mw, mh, kind, size.width);
      const matte::MatteParams params;
      const Mask fast = matte::finish(history, mw, mh, size.width, size.height, params);
      const Mask plain = matte::finish_plain(history, mw, mh, size.width, size.height, params);
      ASSERT_EQ(fast.data, plain.data);
    }
}

// The finish streams its rows through rings that keep only the rows some window still needs,
// in stretches of a few rows when it runs alone, and on several workers in bands of rows that
// may start at any row, as a worker takes over the rest of another's band (or, for a frame too
// short for them, in stretches of a quarter of the frame). Where a ring is as tall
// as the frame, where it wraps, where a window reaches past both ends of the frame, where a stretch
// ends one row before the frame or on its last row, and at the ragged last band of columns, it must
// give the plain form's bytes.
TEST_P(WideVectors, StreamedFinishMatchesThePlainFormAtTheRingsEdges) {
  struct Case {
    const char* name;
    std::uint32_t width, height, radius;
  };
  const Case cases[] = {
      {"one row", 130, 1, 3},
      {"two rows", 67, 2, 3},
      {"radius above the height", 40, 5, 9},
      {"radius far above both sides", 9, 6, 300},
      {"ring exactly the frame's height", 64, 16, 3},
      {"ring wrapping once", 64, 17, 3},
      {"odd height, stretch ending one row early", 33, 23, 2},
      {"odd height, radius 1", 45, 41, 1},
      {"many stretches of a tall frame", 20, 203, 5},
      {"ragged last band of columns", 1283, 37, 3},
      {"narrower than one vector", 3, 29, 4},
      {"720p at the widest radius", 1280, 720, 12},
  };
  for (const int workers : {1, 3, 4, 7}) {
    tbb::task_arena arena(workers);
    for (const Case& c : cases)
      for (const int kind : {-1, 0, 4}) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << ", " << workers << " worker(s), plane " << kind);
        const std::uint32_t mw = std::max(c.width / 3, 1u);
        const std::uint32_t mh = std::max(c.height / 3, 1u);
        const std::vector<float> history =
            kind < 0 ? noisy_plane(mw, mh, c.height) : flat_plane(mw, mh, kind, c.width);
        matte::MatteParams params;
        params.radius = static_cast<float>(c.radius) * 2560.0f / static_cast<float>(c.width);
        Mask fast;
        matte::FinishBuffers buffers;
        arena.execute([&] {
          // A second call through the same buffers starts its rings afresh.
          matte::finish_into(history, mw, mh, c.width, c.height, params, fast, buffers);
          matte::finish_into(history, mw, mh, c.width, c.height, params, fast, buffers);
        });
        const Mask plain = matte::finish_plain(history, mw, mh, c.width, c.height, params);
        ASSERT_EQ(fast.data, plain.data);
      }
  }
}

// On several workers the finish streams bands of rows, each starting its column passes from
// its windows' sums instead of the sums carried down from the frame's top: right only where
// every value those passes read is +0 or lies in [2^-25, 1]. Histories of such values must give
// the plain form's bytes at any band's edges and radius; a history with a value outside that
// range (one whose carried column sum loses 2^-53 before a float halfway point, in the first band
// or a late one) is made the carried way; and one whose values pass but blur below 2^-25 in one
// band only (as 2^-16 taken a tiny fraction of the way from 0 does) must be made again the carried
// way, over the bytes of the attempt and of an earlier call through the same buffers.
TEST_P(WideVectors, FinishInBandsOfRowsMatchesThePlainForm) {
  struct Case {
    const char* name;
    std::uint32_t mask_width, mask_height, width, height, radius;
    std::vector<float> history;
  };
  // One value per frame row, so that every frame row is flat and the column passes read the
  // history's column as it is; the carried sum of 1, 1, 1, 1, 2^-53 loses the 2^-53.
  const auto losing_column = [](std::uint32_t height, std::uint32_t at) {
    std::vector<float> column(height, 0.5f);
    for (std::uint32_t k = 0; k < 4; ++k) column[at + k] = 1.0f;
    column[at + 4] = 0x1p-53f;
    column[at + 5] = column[at + 6] = 0.0f;
    column[at + 7] = 0x1.c00008p-1f;
    column[at + 8] = 0x1.8p-26f;
    return column;
  };
  const Case cases[] = {
      {"noisy history at 720p", 256, 144, 1280, 720, 3, noisy_plane(256, 144, 11)},
      {"soft ellipse at 720p", 256, 144, 1280, 720, 3, flat_plane(256, 144, 0, 5)},
      {"stripes of one value at the widest exact radius", 64, 40, 640, 400, 15,
       flat_plane(64, 40, 4, 6)},
      {"one radius past it", 64, 40, 640, 400, 16, noisy_plane(64, 40, 7)},
      {"odd sizes, bands of uneven height", 37, 29, 333, 211, 2, noisy_plane(37, 29, 8)},
      {"a lost tiny value in a late band", 1, 200, 96, 200, 3, losing_column(200, 150)},
      {"a lost tiny value in the first band", 1, 200, 96, 200, 3, losing_column(200, 2)},
      {"values blurring below the bound in the last band",
       2,
       2,
       1280,
       360,
       3,
       {0.5f, 0.5f, 0.0f, 0x1p-16f}},
      {"values blurring below the bound in the first band",
       2,
       2,
       1280,
       360,
       3,
       {0.0f, 0x1p-16f, 0.5f, 0.5f}},
  };
  for (const int workers : {2, 3, 8}) {
    tbb::task_arena arena(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
      matte::MatteParams params;
      params.radius = static_cast<float>(c.radius) * 2560.0f / static_cast<float>(c.width);
      const std::vector<float> earlier = noisy_plane(c.mask_width, c.mask_height, 99);
      Mask fast;
      matte::FinishBuffers buffers;
      arena.execute([&] {
        matte::finish_into(earlier, c.mask_width, c.mask_height, c.width, c.height, params, fast,
                           buffers);
        matte::finish_into(c.history, c.mask_width, c.mask_height, c.width, c.height, params, fast,
                           buffers);
      });
      const Mask plain =
          matte::finish_plain(c.history, c.mask_width, c.mask_height, c.width, c.height, params);
      ASSERT_EQ(fast.data, plain.data);
    }
  }
}

// A band of rows after the first starts its column sums from its window's rows, which equals the
// sums carried down from the frame's top only while no carried sum has rounded: a row whose
// upsampled values fall below the exact range must send the frame back to the carried way.
// Here mask rows of 1 sit over 2^-16 beside 0, so the upsampling takes 2^-16 a small fraction
// of the way across and down (values whose bits reach far below 2^-53) within a window of the
// 1s: the carried sums lose those bits while the 1s are in their windows and keep the rounding
// once only zeros follow, where a fresh window sums to 0. A curve whose span is among the
// smallest normal floats turns any such leftover above 0 into a full byte, so a band that
// trusted fresh sums would give bytes other than the plain form's.
TEST_P(WideVectors, FinishInBandsKeepsTheCarriedSumsWhereUpsampledRowsFallBelowTheExactRange) {
  const auto tiny_curve = [](float low, float high) {
    matte::MatteParams p;
    p.curve_low = low;
    p.curve_high = high;
    p.curve_mix = 1.0f;
    return p;
  };
  struct Case {
    const char* name;
    std::uint32_t mask_width, mask_height, width, height, radius;
    std::vector<float> history;
    matte::MatteParams params;
  };
  // Mask rows of 1, then 0 beside 2^-16, then zeros to the bottom, brought to about three
  // times the mask's height and an odd width, so that every share has many bits.
  const auto under_ones = [](std::uint32_t mask_height) {
    std::vector<float> history(2 * std::size_t{mask_height}, 0.0f);
    history[0] = history[1] = 1.0f;
    history[3] = 0x1p-16f;
    return history;
  };
  const Case cases[] = {
      {"the widest exact radius, a curve from 0 to 2^-100", 2, 60, 67, 181, 15, under_ones(60),
       tiny_curve(0.0f, 0x1p-100f)},
      {"a smaller radius, a curve from 2^-126", 2, 60, 67, 181, 9, under_ones(60),
       tiny_curve(0x1p-126f, 0x1p-125f)},
  };
  for (const int workers : {2, 3, 8}) {
    tbb::task_arena arena(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
      matte::MatteParams params = c.params;
      params.radius = static_cast<float>(c.radius) * 2560.0f / static_cast<float>(c.width);
      Mask fast;
      matte::FinishBuffers buffers;
      arena.execute([&] {
        matte::finish_into(c.history, c.mask_width, c.mask_height, c.width, c.height, params, fast,
                           buffers);
      });
      const Mask plain =
          matte::finish_plain(c.history, c.mask_width, c.mask_height, c.width, c.height, params);
      ASSERT_EQ(fast.data, plain.data);
    }
  }
}

// The luma grid sums each cell row's sampled rows column by column, whole vectors of pixels at a
// time, in stretches of cells that fit a task's column sums. Cells that start on odd columns,
// rows that end inside a vector, padded strides, grids with more rows than the frame, a stretch
// of cells cut short by the sums' width, one cell wider than that (and grids with more cells than
// columns, which take the plain walk) must all give the plain form's values, alone and on four
// workers.
TEST_P(WideVectors, LumaGridMatchesThePlainForm) {
  struct Case {
    const char* name;
    std::uint32_t width, height, grid_width, grid_height;
    std::size_t pad;
  };
  const Case cases[] = {
      {"720p at a quarter of a 256 x 144 mask", 1280, 720, 64, 36, 0},
      {"one pixel", 1, 1, 1, 1, 0},
      {"odd sizes, cells on odd columns", 333, 77, 17, 9, 0},
      {"padded stride", 97, 41, 7, 5, 12},
      {"a cell per column", 29, 3, 29, 3, 4},
      {"more cell rows than rows", 40, 3, 10, 7, 0},
      {"more cells than columns", 6, 6, 9, 2, 0},
      {"cells that fill several stretches", 4099, 5, 9, 1, 0},
      {"one cell wider than a stretch", 4100, 3, 2, 1, 8},
      {"one row of narrow cells", 1283, 1, 320, 1, 0},
  };
  for (const int workers : {1, 4}) {
    tbb::task_arena arena(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " worker(s)");
      const VideoFrame frame = test_frames::random_frame(c.width, c.height, c.width + c.pad, c.pad);
      matte::LumaGrid fast;
      arena.execute([&] { matte::luma_grid_into(frame, c.grid_width, c.grid_height, fast); });
      const matte::LumaGrid plain = matte::luma_grid_plain(frame, c.grid_width, c.grid_height);
      ASSERT_EQ(fast.width, plain.width);
      ASSERT_EQ(fast.height, plain.height);
      ASSERT_EQ(fast.cells, plain.cells);
    }
  }
}

// The temporal filter settles quiet blocks of eight values at once and every other value one at a
// time; over frames of noise-sized changes, changes beyond the noise, large ones, with the picture
// moving and without a grid, both paths must keep the same history, alone and on four workers.
TEST(TemporalFilter, QuietBlocksMatchTheValueByValueFilter) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    bool grid;
  };
  const Case cases[] = {
      {"the 256 x 144 mask", 256, 144, true},
      {"narrower than a block", 7, 5, true},
      {"one block and a tail", 13, 4, true},
      {"without a grid", 64, 9, false},
      {"large enough for the workers", 512, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](bool wide, int workers) {
      matte::allow_wide_vectors(wide);
      tbb::task_arena arena(workers);
      matte::MatteFilter filter;
      std::vector<std::vector<float>> histories;
      std::mt19937 rng(c.width * 31 + c.height);
      Mask mask = soft_person(c.width, c.height, 5);
      matte::LumaGrid grid;
      grid.width = std::max(c.width / 4, 1u);
      grid.height = std::max(c.height / 4, 1u);
      grid.cells.assign(std::size_t{grid.width} * grid.height, 80.0f);
      for (int frame = 0; frame < 6; ++frame) {
        for (std::uint8_t& v : mask.data) {
          const std::uint32_t pick = rng() % 100;
          // Mostly within the noise (10 of 255 is 0.039), now and then beyond it or far off.
          const int step = pick < 85 ? static_cast<int>(rng() % 21) - 10
                                     : (pick < 95 ? static_cast<int>(rng() % 61) - 30
                                                  : static_cast<int>(rng() % 511) - 255);
          v = static_cast<std::uint8_t>(std::clamp(int{v} + step, 0, 255));
        }
        for (float& cell : grid.cells) cell += static_cast<float>(rng() % 30) - 15.0f;
        arena.execute([&] {
          histories.push_back(filter.apply(mask, c.grid ? &grid : nullptr, 33.333f, 80.0f));
        });
      }
      matte::allow_wide_vectors(true);
      return histories;
    };
    const std::vector<std::vector<float>> plain = run(false, 1);
    for (const int workers : {1, 4}) {
      std::vector<std::vector<float>> fast = run(true, workers);
      ASSERT_EQ(fast.size(), plain.size());
      for (std::size_t f = 0; f < plain.size(); ++f) {
        ASSERT_EQ(fast[f].size(), plain[f].size());
        EXPECT_EQ(std::memcmp(fast[f].data(), plain[f].data(), plain[f].size() * sizeof(float)), 0)
            << "frame " << f << ", " << workers << " worker(s)";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Matte, WideVectors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& path) {
                           return path.param ? "WidePath" : "NarrowPath";
                         });

// A window of whole source rows lying one after another is made by copying them straight into
// the new frame; it must give what the row-by-row copy into a zeroed frame gives.
TEST(ScaleFrame, ContiguousRowsCopyMatchesTheRowCopy) {
  struct Case {
    const char* name;
    std::uint32_t sw, sh, W, H;
    core::Framing framing;
  };
  const Case cases[] = {
      {"the camera's own size", 64, 48, 64, 48, {}},
      {"a centred band of whole rows", 64, 80, 64, 48, {}},
      {"a band panned to the bottom", 64, 80, 64, 48, {.pan_y = 1.0f}},
      {"one row", 33, 1, 33, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFrame source = noisy_frame(c.sw, c.sh, c.sw + c.sh);
    source.timestamp = 77;
    const framing::CropRect window = framing::crop(c.sw, c.sh, c.W, c.H, c.framing);
    const VideoFrame got = framing::scale_frame(source, window, c.W, c.H, false);
    VideoFrame want = VideoFrame::new_bgra(c.W, c.H, 77);
    framing::copy_window(source, static_cast<std::uint32_t>(window.x),
                         static_cast<std::uint32_t>(window.y), false, want);
    EXPECT_EQ(got.width, c.W);
    EXPECT_EQ(got.height, c.H);
    EXPECT_EQ(got.stride, std::size_t{c.W} * 4);
    EXPECT_EQ(got.timestamp, 77u);
    EXPECT_EQ(got.data, want.data);
  }
}

}  // namespace
}  // namespace orvanta::engine
