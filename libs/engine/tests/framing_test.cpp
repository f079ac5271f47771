#include "orvanta/engine/framing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "test_frames.h"
#include "test_heap.h"

#include "orvanta/core/numeric.h"

namespace orvanta::engine::framing {
namespace {

using core::Framing;
using core::VideoFrame;
using test_frames::pixel;
using test_frames::random_frame;

bool all_zero(const VideoFrame& f) {
  for (auto b : f.data) {
    if (b != 0) return false;
  }
  return true;
}

// Equal to the bit, so that a value one ulp off (a window computed in 32-bit arithmetic, a
// weight divided in the wrong precision) fails where EXPECT_FLOAT_EQ would let it pass.
testing::AssertionResult same_bits(float got, float want) {
  if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) {
    return testing::AssertionSuccess();
  }
  char text[96];
  std::snprintf(text, sizeof text, "%a (%.9g), want %a (%.9g)", static_cast<double>(got),
                static_cast<double>(got), static_cast<double>(want), static_cast<double>(want));
  return testing::AssertionFailure() << text;
}

TEST(Crop, FollowsZoomPanAndEveryClamp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint32_t sw, sh, W, H;
    float zoom, pan_x, pan_y;
    CropRect want;
  };
  const Case kCases[] = {
      {"same size", 1280, 720, 1280, 720, 1, 0, 0, {0, 0, 1280, 720}},
      {"wider source fills the height", 1920, 1080, 1280, 720, 1, 0, 0, {0, 0, 1920, 1080}},
      {"4:3 source fills the width", 640, 480, 1280, 720, 1, 0, 0, {0, 60, 640, 360}},
      {"square source", 1000, 1000, 1280, 720, 1, 0, 0, {0, 218.75f, 1000, 562.5f}},
      {"portrait source", 720, 1280, 1280, 720, 1, 0, 0, {0, 437.5f, 720, 405}},
      {"ultra-wide source", 3000, 720, 1280, 720, 1, 0, 0, {860, 0, 1280, 720}},
      {"zoom 4 centred", 1280, 720, 1280, 720, 4, 0, 0, {480, 270, 320, 180}},
      {"zoom 2 pan right", 1280, 720, 1280, 720, 2, 1, 0, {640, 180, 640, 360}},
      {"zoom 2 pan left", 1280, 720, 1280, 720, 2, -1, 0, {0, 180, 640, 360}},
      {"zoom 2 pan bottom", 1280, 720, 1280, 720, 2, 0, 1, {320, 360, 640, 360}},
      {"zoom 2 pan top-left", 1280, 720, 1280, 720, 2, -1, -1, {0, 0, 640, 360}},
      {"zoom 2 pan half right", 1280, 720, 1280, 720, 2, 0.5f, 0, {480, 180, 640, 360}},
      {"zoom above 4 is 4", 1280, 720, 1280, 720, 9, 0, 0, {480, 270, 320, 180}},
      {"zoom below 1 is 1", 1280, 720, 1280, 720, 0.25f, 0, 0, {0, 0, 1280, 720}},
      {"pan beyond 1 is 1", 1280, 720, 1280, 720, 2, 7, -7, {640, 0, 640, 360}},
      {"NaN zoom is 1", 640, 480, 1280, 720, nan, 0, 0, {0, 60, 640, 360}},
      {"NaN pans centre", 1280, 720, 1280, 720, 2, nan, nan, {320, 180, 640, 360}},
      {"pans at zoom 1 have no margin", 1280, 720, 1280, 720, 1, 1, 1, {0, 0, 1280, 720}},
      {"zero-size output counts as 1 x 1", 1280, 720, 0, 0, 1, 0, 0, {280, 0, 720, 720}},
      {"zero-width source", 0, 720, 1280, 720, 2, 1, 1, {0, 0, 0, 720}},
      {"zero-height source", 640, 0, 1280, 720, 2, 1, 1, {0, 0, 640, 0}},
      // 1365.333... / 1.1 is 1241.2121..., which rounds to 1241.21204f; dividing the 32-bit
      // 1365.33337f by 1.1f would give 1241.21216f.
      {"window divided in 64 bits",
       1366,
       768,
       1280,
       720,
       1.1f,
       0,
       0,
       {62.3939819f, 34.9090881f, 1241.21204f, 698.181824f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Framing f;
    f.zoom = c.zoom;
    f.pan_x = c.pan_x;
    f.pan_y = c.pan_y;
    const CropRect got = crop(c.sw, c.sh, c.W, c.H, f);
    EXPECT_TRUE(same_bits(got.x, c.want.x));
    EXPECT_TRUE(same_bits(got.y, c.want.y));
    EXPECT_TRUE(same_bits(got.width, c.want.width));
    EXPECT_TRUE(same_bits(got.height, c.want.height));
  }
}

TEST(AxisPlan, ShrinkingUsesAreaWeights) {
  // 1920 -> 1280: scale 1.5, two taps each with weights 2/3 and 1/3.
  const AxisPlan p = axis_plan(1280, 1920, false, 0.0, 1920.0);
  ASSERT_EQ(p.starts.size(), 1280u);
  ASSERT_EQ(p.offsets.size(), 1281u);
  for (std::uint32_t i = 0; i < 1280; ++i) ASSERT_EQ(p.offsets[i + 1] - p.offsets[i], 2u) << i;
  EXPECT_EQ(p.starts[0], 0u);
  EXPECT_FLOAT_EQ(p.weights[0], 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(p.weights[1], 1.0f / 3.0f);
  EXPECT_EQ(p.starts[1], 1u);
  EXPECT_FLOAT_EQ(p.weights[2], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(p.weights[3], 2.0f / 3.0f);
  EXPECT_EQ(p.starts[1279], 1918u);

  // 5 -> 2: [0, 2.5) and [2.5, 5), three taps each; mirror swaps the outputs.
  const AxisPlan q = axis_plan(2, 5, false, 0.0, 5.0);
  EXPECT_EQ(q.starts, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(q.offsets, (std::vector<std::uint32_t>{0, 3, 6}));
  const std::vector<float> want = {0.4f, 0.4f, 0.2f, 0.2f, 0.4f, 0.4f};
  for (std::size_t t = 0; t < want.size(); ++t) EXPECT_FLOAT_EQ(q.weights[t], want[t]) << t;
  const AxisPlan m = axis_plan(2, 5, true, 0.0, 5.0);
  EXPECT_EQ(m.starts, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_FLOAT_EQ(m.weights[0], 0.2f);
  EXPECT_FLOAT_EQ(m.weights[5], 0.2f);
}

TEST(AxisPlan, EnlargingUsesLinearTaps) {
  // 640 x 480 into 720 rows: window from row 60, 360 high, scale 0.5.
  const AxisPlan p = axis_plan(720, 480, false, 60.0, 360.0);
  EXPECT_EQ(p.starts[0], 59u);  // centre at 59.75
  EXPECT_FLOAT_EQ(p.weights[0], 0.25f);
  EXPECT_FLOAT_EQ(p.weights[1], 0.75f);
  EXPECT_EQ(p.starts[1], 60u);  // centre at 60.25
  EXPECT_FLOAT_EQ(p.weights[2], 0.75f);
  EXPECT_FLOAT_EQ(p.weights[3], 0.25f);

  // Centres that land on a pixel, or at the last pixel, take one tap.
  const AxisPlan q = axis_plan(3, 3, false, 0.0, 3.0);
  EXPECT_EQ(q.starts, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(q.offsets, (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(AxisPlan, BadWindowsStayInsideTheSource) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double kWindows[][2] = {{nan, 10}, {0, nan}, {-50, 10}, {1e9, 10}, {0, inf}, {0, -5}};
  for (const auto& w : kWindows) {
    SCOPED_TRACE(testing::Message() << w[0] << " " << w[1]);
    const AxisPlan p = axis_plan(7, 10, false, w[0], w[1]);
    ASSERT_EQ(p.offsets.size(), 8u);
    for (std::uint32_t i = 0; i < 7; ++i) {
      const std::uint32_t taps = p.offsets[i + 1] - p.offsets[i];
      EXPECT_GE(taps, 1u);
      EXPECT_LE(p.starts[i] + taps, 10u);
    }
  }
}

// The whole plan of n outputs over [offset, offset + length) of a source axis, unmirrored.
struct PlanCase {
  const char* name;
  std::uint32_t n, size;
  double offset, length;
  std::vector<std::uint32_t> starts, offsets;
  std::vector<float> weights;  // compared to the bit
};

void expect_plan(const PlanCase& c) {
  SCOPED_TRACE(c.name);
  const AxisPlan p = axis_plan(c.n, c.size, false, c.offset, c.length);
  EXPECT_EQ(p.starts, c.starts);
  EXPECT_EQ(p.offsets, c.offsets);
  ASSERT_EQ(p.weights.size(), c.weights.size());
  for (std::size_t t = 0; t < c.weights.size(); ++t) {
    EXPECT_TRUE(same_bits(p.weights[t], c.weights[t])) << "tap " << t;
  }
}

TEST(AxisPlan, TapThresholdsAndTheEmptyAreaFallback) {
  // A centre 2e-6 past pixel 1 is a blend of pixels 1 and 2, 5e-7 past it is pixel 1 alone.
  const double frac = (1 + 2e-6) - 1.0;
  // Scale 1.0001 still interpolates (centre at 1.00005); 1.00011 already averages the area
  // [1, 2.00011), whose overlaps 1 and 0.00011 are normalised by their sum.
  const double linear = 1.0001 * 0.5 + 1.0 - 0.5 - 1.0;
  const float sliver = static_cast<float>(2.00011 - 2.0);
  const double area_sum = 1.0 + static_cast<double>(sliver);
  const PlanCase kCases[] = {
      {"frac below 1e-6 is one tap", 1, 4, 1 + 5e-7, 1, {1}, {0, 1}, {1.0f}},
      {"frac of 2e-6 is two taps",
       1,
       4,
       1 + 2e-6,
       1,
       {1},
       {0, 2},
       {static_cast<float>(1.0 - frac), static_cast<float>(frac)}},
      {"scale 1.0001 is linear",
       1,
       4,
       1.0,
       1.0001,
       {1},
       {0, 2},
       {static_cast<float>(1.0 - linear), static_cast<float>(linear)}},
      {"scale above 1.0001 averages areas",
       1,
       4,
       1.0,
       1.00011,
       {1},
       {0, 2},
       {static_cast<float>(1.0 / area_sum), static_cast<float>(sliver / area_sum)}},
      // The window lies past the source: both outputs cover nothing of pixel 9, so the overlap
      // sum is 0 and each takes pixel 9 whole instead of dividing by it.
      {"no overlap falls back to one tap at start", 2, 10, 1e9, 30, {9, 9}, {0, 1, 2}, {1, 1}},
  };
  for (const PlanCase& c : kCases) expect_plan(c);
}

TEST(AxisPlan, AreaWeightsDivideTheStoredWeightsByTheirSum) {
  // Each overlap is computed in 64 bits and kept as a 32-bit weight; the weights' sum is taken
  // in 64 bits, and each weight, widened, is divided by it in 64 bits and stored as 32 bits.
  const PlanCase kCases[] = {
      // Scale 7 / 3: output 0 covers [0, 2.333...) with overlaps 1, 1 and 0.33333334f; their
      // sum widened from the 32-bit overlaps is 2.3333333432674408, and 1 / that is stored as
      // 0x1.b6db6ep-2. Dividing in 32 bits would give 0x1.b6db6cp-2 for output 1's middle tap.
      {"shrink by 7 / 3",
       3,
       7,
       0,
       7,
       {0, 2, 4},
       {0, 3, 6, 9},
       {0x1.b6db6ep-2f, 0x1.b6db6ep-2f, 0x1.24924ap-3f, 0x1.24924ap-2f, 0x1.b6db6ep-2f,
        0x1.24924ap-2f, 0x1.24924ap-3f, 0x1.b6db6ep-2f, 0x1.b6db6ep-2f}},
      // Scale 1.3 from 0.3: output 0 covers [0.3, 1.6), overlaps 0.69999999f and 0.60000002f.
      // 0.69999999f / 1.3000000119 (64-bit sum of the 32-bit overlaps) is 0x1.13b13ap-1; the
      // 64-bit overlaps and sum would give 0x1.13b13cp-1, and dividing the 32-bit overlap by the
      // 64-bit overlaps' sum gives 0x1.d89d8cp-2 for the second tap instead of 0x1.d89d8ap-2.
      {"shrink by 1.3 from 0.3",
       7,
       10,
       0.3,
       9.1,
       {0, 1, 2, 4, 5, 6, 8},
       {0, 2, 4, 7, 9, 11, 14, 16},
       {0x1.13b13ap-1f, 0x1.d89d8ap-2f, 0x1.3b13b2p-2f, 0x1.627628p-1f, 0x1.3b13b2p-4f,
        0x1.89d89ep-1f, 0x1.3b13b2p-3f, 0x1.3b13b2p-1f, 0x1.89d89ep-2f, 0x1.89d89ep-2f,
        0x1.3b13b2p-1f, 0x1.3b13b2p-3f, 0x1.89d89ep-1f, 0x1.3b13b2p-4f, 0x1.627628p-1f,
        0x1.3b13b2p-2f}},
  };
  for (const PlanCase& c : kCases) expect_plan(c);
}

TEST(ScaleFrame, WholePixelWindowsAreCopiedOnlyInsideTheSource) {
  // A whole-pixel window of the output size that does not fit inside the 40 x 6 source must not
  // be copied: the general path reads single taps bounded to the edge pixels. No padding, so a
  // copy past the right edge of the last row would read past the buffer. A mirrored copy
  // reverses the window, not the source row.
  const VideoFrame src = random_frame(40, 6, 11, 0, 4242);
  struct Case {
    const char* name;
    CropRect window;
    bool mirror;
    int ox, oy;
  };
  const Case kCases[] = {
      {"one column past the right edge", {21, 0, 20, 6}, false, 21, 0},
      {"mirrored, one column past the right edge", {21, 0, 20, 6}, true, 21, 0},
      {"one row past the bottom edge", {3, 1, 20, 6}, false, 3, 1},
      {"one column before the left edge", {-1, 0, 20, 6}, false, -1, 0},
      {"mirrored window inside the source", {10, 0, 20, 6}, true, 10, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const VideoFrame out = scale_frame(src, c.window, 20, 6, c.mirror);
    for (std::uint32_t y = 0; y < 6; ++y) {
      for (std::uint32_t x = 0; x < 20; ++x) {
        const int column = c.ox + static_cast<int>(c.mirror ? 19 - x : x);
        const auto sx = static_cast<std::uint32_t>(std::clamp(column, 0, 39));
        const auto sy = static_cast<std::uint32_t>(std::clamp(c.oy + static_cast<int>(y), 0, 5));
        ASSERT_EQ(0, std::memcmp(pixel(out, x, y), pixel(src, sx, sy), 4)) << x << "," << y;
      }
    }
  }
}

// The source stands for the framed picture only where scale_frame would answer its own bytes,
// whose copy then has the source's layout too.
TEST(KeepsSource, OnlyAPackedSourceOfTheOutputSizeFramedWhole) {
  struct Case {
    const char* name;
    std::uint32_t sw, sh;
    std::size_t padding;
    Framing framing;
    bool keeps;
  };
  const Case kCases[] = {
      {"framed whole", 40, 24, 0, {}, true},
      {"panned at zoom 1: still the whole picture", 40, 24, 0, {.pan_x = 0.7f}, true},
      {"mirrored", 40, 24, 0, {.mirror = true}, false},
      {"zoomed", 40, 24, 0, {.zoom = 1.5f}, false},
      {"a padded source", 40, 24, 8, {}, false},
      {"a larger source cropped on whole pixels", 48, 24, 0, {}, false},
      {"a smaller source", 20, 12, 0, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const VideoFrame src = random_frame(c.sw, c.sh, 3, c.padding, 77);
    const CropRect window = crop(c.sw, c.sh, 40, 24, c.framing);
    EXPECT_EQ(keeps_source(src, window, 40, 24, c.framing.mirror), c.keeps);
    if (c.keeps) {
      const VideoFrame out = scale_frame(src, window, 40, 24, c.framing.mirror);
      EXPECT_EQ(out.data, src.data);
      EXPECT_EQ(out.stride, src.stride);
    }
  }
  VideoFrame short_src = random_frame(40, 24, 3, 0, 77);
  short_src.data.resize(100);
  EXPECT_FALSE(keeps_source(short_src, crop(40, 24, 40, 24, {}), 40, 24, false));
}

TEST(ScaleFrame, ALastRowWithoutPaddingIsRead) {
  // Only the last row's pixels must be there, not a whole stride.
  const VideoFrame padded = random_frame(9, 7, 12, 8, 4242);
  VideoFrame trimmed = padded;
  trimmed.data.resize(6 * padded.stride + 9 * 4);
  for (const CropRect& window : {CropRect{0, 0, 9, 7}, CropRect{0.5f, 0.25f, 7.5f, 6.5f}}) {
    SCOPED_TRACE(window.x);
    const VideoFrame want = scale_frame(padded, window, 9, 7, false);
    EXPECT_FALSE(all_zero(want));
    EXPECT_EQ(scale_frame(trimmed, window, 9, 7, false).data, want.data);
  }
}

TEST(ScaleFrame, WholeWindowCopiesRowsAndMirrorsPixels) {
  const VideoFrame src = random_frame(37, 23, 1, 12, 4242);
  const CropRect c = crop(37, 23, 37, 23, Framing{});
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror);
    const VideoFrame out = scale_frame(src, c, 37, 23, mirror);
    ASSERT_EQ(out.width, 37u);
    ASSERT_EQ(out.height, 23u);
    ASSERT_EQ(out.stride, 37u * 4);
    EXPECT_EQ(out.timestamp, 4242u);
    for (std::uint32_t y = 0; y < 23; ++y) {
      for (std::uint32_t x = 0; x < 37; ++x) {
        const std::uint32_t sx = mirror ? 36 - x : x;
        ASSERT_EQ(0, std::memcmp(pixel(out, x, y), pixel(src, sx, y), 4)) << x << "," << y;
      }
    }
  }
}

TEST(ScaleFrame, WindowsWithin0001OfWholePixelsCopy) {
  // Every column differs from its neighbour by 100, so a fractional read shows.
  VideoFrame src = VideoFrame::new_bgra(40, 6, 0);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) src.data[(y * 40 + x) * 4] = (x % 2) * 100;
  }
  struct Case {
    float x, width;
    std::uint32_t col;  // source column of output 0 on the copy path
    bool copies;
  };
  const Case kCases[] = {
      {10.0f, 20.0f, 10, true},    {10.0004f, 20.0f, 10, true}, {9.9996f, 20.0f, 10, true},
      {10.0f, 20.0009f, 10, true}, {10.3f, 20.0f, 10, false},   {10.0f, 20.01f, 10, false},
      {-0.0004f, 20.0f, 0, true},  {20.0f, 20.0f, 20, true},    {20.0004f, 20.0f, 20, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.width);
    const VideoFrame out = scale_frame(src, {c.x, 0.0f, c.width, 6.0f}, 20, 6, false);
    if (c.copies) {
      for (std::uint32_t x = 0; x < 20; ++x) {
        ASSERT_EQ(*pixel(out, x, 3), *pixel(src, c.col + x, 3)) << x;
      }
    } else {
      bool blended = false;
      for (std::uint32_t x = 0; x < 20; ++x) blended |= (*pixel(out, x, 3) % 100) != 0;
      EXPECT_TRUE(blended);
    }
  }
  // At 10.3 each output mixes its two columns 0.7 : 0.3.
  const VideoFrame out = scale_frame(src, {10.3f, 0.0f, 20.0f, 6.0f}, 20, 6, false);
  EXPECT_EQ(*pixel(out, 0, 0), 30);  // 0.7 x 0 + 0.3 x 100
  EXPECT_EQ(*pixel(out, 1, 0), 70);  // 0.7 x 100 + 0.3 x 0
}

TEST(ScaleFrame, EnlargesTwoByTwoAsWorkedByHand) {
  VideoFrame src = VideoFrame::new_bgra(2, 2, 9);
  const std::uint8_t blue[2][2] = {{0, 100}, {200, 40}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      src.data[(y * 2 + x) * 4 + 0] = blue[y][x];
      src.data[(y * 2 + x) * 4 + 3] = 255;
    }
  }
  // Centres at -0.25 (edge), 0.25, 0.75 and 1.25 (edge) on both axes.
  const std::uint8_t want[4][4] = {
      {0, 25, 75, 100}, {50, 59, 76, 85}, {150, 126, 79, 55}, {200, 160, 80, 40}};
  const VideoFrame out = scale_frame(src, {0, 0, 2, 2}, 4, 4, false);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(pixel(out, x, y)[0], want[y][x]) << x << "," << y;
      EXPECT_EQ(pixel(out, x, y)[3], 255) << x << "," << y;
    }
  }
}

TEST(ScaleFrame, OnePixelSourceFillsAnyOutput) {
  VideoFrame src = VideoFrame::new_bgra(1, 1, 5);
  src.data = {10, 20, 30, 40};
  for (Framing f : {Framing{}, Framing{.zoom = 3.0f, .pan_x = 1.0f}}) {
    const VideoFrame out = scale_frame(src, crop(1, 1, 7, 5, f), 7, 5, true);
    ASSERT_EQ(out.data.size(), 7u * 5 * 4);
    for (std::size_t i = 0; i < out.data.size(); i += 4) {
      ASSERT_EQ(0, std::memcmp(&out.data[i], src.data.data(), 4)) << i;
    }
  }
}

TEST(ScaleFrame, MirrorIsTheExactMirrorOfTheGeneralPath) {
  const VideoFrame src = random_frame(53, 31, 2, 5, 4242);
  Framing f;
  f.zoom = 1.37f;
  f.pan_x = 0.2f;
  f.pan_y = -0.6f;
  for (auto [W, H] : {std::pair{29u, 17u}, std::pair{101u, 61u}}) {
    const CropRect c = crop(53, 31, W, H, f);
    const VideoFrame plain = scale_frame(src, c, W, H, false);
    const VideoFrame mirrored = scale_frame(src, c, W, H, true);
    for (std::uint32_t y = 0; y < H; ++y) {
      for (std::uint32_t x = 0; x < W; ++x) {
        ASSERT_EQ(0, std::memcmp(pixel(mirrored, x, y), pixel(plain, W - 1 - x, y), 4))
            << x << "," << y;
      }
    }
  }
}

TEST(ScaleFrame, DegenerateSourcesGiveAnAllZeroFrameOfTheOutputSize) {
  struct Case {
    const char* name;
    VideoFrame frame;
  };
  VideoFrame short_buffer = random_frame(16, 8, 3, 0, 4242);
  short_buffer.data.resize(short_buffer.data.size() - 1);
  VideoFrame narrow_stride = random_frame(16, 8, 4, 0, 4242);
  narrow_stride.stride = 16 * 4 - 4;
  VideoFrame no_width = random_frame(16, 8, 5, 0, 4242);
  no_width.width = 0;
  VideoFrame no_height = random_frame(16, 8, 6, 0, 4242);
  no_height.height = 0;
  VideoFrame empty;
  empty.width = 16;
  empty.height = 8;
  empty.stride = 64;
  const Case kCases[] = {{"short buffer", short_buffer},
                         {"stride below width x 4", narrow_stride},
                         {"zero width", no_width},
                         {"zero height", no_height},
                         {"no data", empty}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const VideoFrame out = scale_frame(c.frame, {0, 0, 16, 8}, 12, 7, false);
    EXPECT_EQ(out.width, 12u);
    EXPECT_EQ(out.height, 7u);
    EXPECT_EQ(out.stride, 48u);
    EXPECT_EQ(out.data.size(), 12u * 7 * 4);
    EXPECT_EQ(out.timestamp, c.frame.timestamp);
    EXPECT_TRUE(all_zero(out));
  }
  const VideoFrame none = scale_frame(random_frame(4, 4, 7, 0, 4242), {0, 0, 4, 4}, 0, 5, false);
  EXPECT_TRUE(none.data.empty());
}

TEST(ScaleFrame, AnOddStrideIsReadRowByRow) {
  const VideoFrame src = random_frame(9, 7, 8, 3, 4242);  // stride 39: rows start off 4-byte bounds
  VideoFrame packed = VideoFrame::new_bgra(9, 7, src.timestamp);
  for (std::uint32_t y = 0; y < 7; ++y) std::memcpy(&packed.data[y * 36], pixel(src, 0, y), 36);
  const CropRect c = crop(9, 7, 5, 4, Framing{.zoom = 1.3f});
  EXPECT_EQ(scale_frame(src, c, 5, 4, false).data, scale_frame(packed, c, 5, 4, false).data);
}

// The resampling written the plain way, from the plans, pixel by pixel.
VideoFrame reference_from_plans(const VideoFrame& src, const AxisPlan& px, const AxisPlan& py) {
  const auto W = static_cast<std::uint32_t>(px.starts.size());
  const auto H = static_cast<std::uint32_t>(py.starts.size());
  VideoFrame out = VideoFrame::new_bgra(W, H, src.timestamp);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        float sum = 0.0f;
        for (std::uint32_t i = px.offsets[x]; i < px.offsets[x + 1]; ++i) {
          const std::uint32_t sx = px.starts[x] + (i - px.offsets[x]);
          float column = 0.0f;
          for (std::uint32_t j = py.offsets[y]; j < py.offsets[y + 1]; ++j) {
            const std::uint32_t sy = py.starts[y] + (j - py.offsets[y]);
            const float term = py.weights[j] * static_cast<float>(pixel(src, sx, sy)[ch]);
            column = j == py.offsets[y] ? term : column + term;
          }
          sum += px.weights[i] * column;
        }
        out.data[(static_cast<std::size_t>(y) * W + x) * 4 + ch] =
            core::saturate_cast<std::uint8_t>(sum + 0.5f);
      }
    }
  }
  return out;
}

VideoFrame reference_scale(const VideoFrame& src, const CropRect& c, std::uint32_t W,
                           std::uint32_t H, bool mirror) {
  return reference_from_plans(src, axis_plan(W, src.width, mirror, c.x, c.width),
                              axis_plan(H, src.height, false, c.y, c.height));
}

TEST(ScaleFrame, MatchesThePlainResamplingBitForBit) {
  struct Case {
    std::uint32_t sw, sh, W, H;
    std::size_t pad;
    Framing f;
  };
  const Case kCases[] = {
      {64, 36, 64, 36, 0, {.zoom = 1.5f, .pan_x = 0.3f, .pan_y = -0.2f}},    // linear, two taps
      {97, 55, 61, 33, 3, {.zoom = 1.0f}},                                   // area weights
      {33, 19, 127, 71, 8, {.zoom = 2.2f, .pan_x = -1.0f, .mirror = true}},  // enlarge, edges
      {250, 9, 7, 3, 1, {.zoom = 1.1f, .pan_y = 1.0f}},                      // many taps
      {2, 2, 9, 5, 0, {}},                                                   // tiny source
      {5, 301, 3, 200, 4, {.zoom = 3.3f, .mirror = true}},                   // narrow source
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.W << "x" << c.H);
    const VideoFrame src = random_frame(c.sw, c.sh, c.sw * 31 + c.sh, c.pad, 4242);
    const CropRect window = crop(c.sw, c.sh, c.W, c.H, c.f);
    EXPECT_EQ(scale_frame(src, window, c.W, c.H, c.f.mirror).data,
              reference_scale(src, window, c.W, c.H, c.f.mirror).data);
  }
}

// One scratch kept across calls, as the engine keeps it, whatever the paths and sizes in turn,
// on 4, 1 and 4 workers. An output's bytes are made unset, so here every new block comes filled,
// with one byte for the kept scratch's calls and another for the fresh ones': a byte that no
// path writes, or a former frame's carried into a new one, makes the two differ.
TEST(ScaleFrame, AKeptScratchGivesWhatAFreshOneGives) {
  struct Call {
    const char* name;
    std::uint32_t sw, sh, W, H;
    Framing f;
    std::size_t pad = 2;
  };
  const Call kCalls[] = {
      {"resampled", 40, 30, 24, 18, {.zoom = 1.5f, .pan_x = 0.3f}},
      {"framed the same way, the plans kept", 40, 30, 24, 18, {.zoom = 1.5f, .pan_x = 0.3f}},
      {"resampled again", 40, 30, 24, 18, {.zoom = 1.2f, .pan_y = 1.0f}},
      {"the same framing of a wider camera", 48, 30, 24, 18, {.zoom = 1.2f, .pan_y = 1.0f}},
      {"mirrored row copy", 24, 18, 24, 18, {.mirror = true}},
      {"the camera's own rows", 24, 18, 24, 18, {}, 0},
      {"a taller camera's middle rows", 24, 30, 24, 18, {}, 0},
      {"another size", 33, 19, 17, 9, {.zoom = 2.0f}},
      {"degenerate source", 0, 5, 17, 9, {}},
      {"the first size, mirrored", 40, 30, 24, 18, {.zoom = 1.7f, .mirror = true}},
      {"a block of many rows' tasks", 128, 90, 128, 72, {}, 0},
      {"the same size, other sides", 40, 30, 18, 24, {.zoom = 1.1f}},
  };
  Scratch scratch;
  std::vector<VideoFrame> kept;
  std::uint32_t seed = 1;
  for (const int workers : {4, 1, 4}) {
    tbb::task_arena arena(workers);
    for (const Call& c : kCalls) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " worker(s)");
      const VideoFrame src = random_frame(c.sw, c.sh, seed++, c.pad, 7);
      const CropRect window = crop(c.sw, c.sh, c.W, c.H, c.f);
      VideoFrame got;
      VideoFrame want;
      {
        const test_heap::DirtyNewBlocks dirty(0xa5);
        arena.execute([&] { got = scale_frame(src, window, c.W, c.H, c.f.mirror, scratch); });
      }
      {
        const test_heap::DirtyNewBlocks dirty(0x5a);
        arena.execute([&] { want = scale_frame(src, window, c.W, c.H, c.f.mirror); });
      }
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      EXPECT_EQ(got.stride, want.stride);
      EXPECT_EQ(got.data, want.data);
      kept.push_back(std::move(got));
    }
  }
  // Each frame handed out owns its bytes: scribbling over all of them leaves the next call alone.
  for (VideoFrame& f : kept) std::fill(f.data.begin(), f.data.end(), std::uint8_t{0xa5});
  const VideoFrame src = random_frame(40, 30, 70, 2, 99);
  const CropRect window = crop(40, 30, 24, 18, Framing{.zoom = 1.5f});
  EXPECT_EQ(scale_frame(src, window, 24, 18, false, scratch).data,
            scale_frame(src, window, 24, 18, false).data);
}

// Other plans resampled through a scratch replace the taps that scale_frame kept for its framing:
// the next frame framed as before makes them again.
TEST(ScaleFrame, OtherPlansThroughTheScratchMakeTheKeptFramingAgain) {
  const VideoFrame src = random_frame(40, 30, 3, 2, 7);
  // Enlarged: two taps an output, which the vector paths keep in the scratch.
  const CropRect window = crop(40, 30, 24, 18, Framing{.zoom = 2.0f, .pan_x = 0.3f});
  const VideoFrame want = scale_frame(src, window, 24, 18, false);
  Scratch scratch;
  EXPECT_EQ(scale_frame(src, window, 24, 18, false, scratch).data, want.data);
  AxisPlan px, py;
  // Enlarged too, and mirrored: other taps.
  axis_plan_into(px, 24, 40, true, 5.0, 20.0);
  axis_plan_into(py, 18, 30, false, 2.0, 15.0);
  VideoFrame other = VideoFrame::new_bgra(24, 18, 0);
  scale_general(src, px, py, scratch, other);
  EXPECT_EQ(scale_frame(src, window, 24, 18, false, scratch).data, want.data);
}

// Every lane width of the resampling (128, 256 and 512 bits; a wider one runs only where the
// processor has it) against the plain form, on the shapes that change how the wide paths group
// pixels: outputs of fewer than eight or sixteen pixels and ragged ends, one-pixel frames,
// padded strides, single taps beside pairs, mirrored plans, and the 720p zoom.
enum class Lanes { Narrow, Wide, Widest };

class ScaleFrameLanes : public ::testing::TestWithParam<Lanes> {
 protected:
  void SetUp() override {
    allow_wide_vectors(GetParam() != Lanes::Narrow);
    allow_widest_vectors(GetParam() == Lanes::Widest);
  }
  void TearDown() override {
    allow_wide_vectors(true);
    allow_widest_vectors(true);
  }
};

TEST_P(ScaleFrameLanes, MatchThePlainResamplingBitForBit) {
  struct Case {
    std::uint32_t sw, sh, W, H;
    std::size_t pad;
    Framing f;
  };
  const Case kCases[] = {
      {1280, 720, 1280, 720, 0, {.zoom = 1.5f, .pan_x = 0.3f, .pan_y = -0.2f}},
      {1280, 720, 1280, 720, 4, {.zoom = 1.5f, .pan_x = 0.3f, .mirror = true}},
      {1, 1, 13, 7, 0, {}},                                // one source pixel: single taps
      {3, 2, 1, 1, 2, {}},                                 // one output pixel
      {37, 23, 7, 5, 1, {.zoom = 1.3f}},                   // fewer than eight outputs
      {40, 30, 61, 45, 3, {.zoom = 1.7f, .pan_y = 1.0f}},  // ragged end of a row
      {16, 9, 17, 9, 0, {.zoom = 1.0f}},                   // linear taps, frac 0 on some
      {33, 19, 127, 71, 8, {.zoom = 2.2f, .pan_x = -1.0f, .mirror = true}},
      {97, 55, 61, 33, 3, {.zoom = 1.0f}},   // area weights: no pairs
      {30, 20, 24, 16, 1, {.zoom = 1.25f}},  // sixteen outputs and eight more
      {40, 30, 40, 30, 3, {.zoom = 2.0f}},   // rows of 21 columns read: 16, 4 and 1
      {48, 27, 47, 26, 0, {.zoom = 1.9f, .pan_x = 1.0f, .mirror = true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.W << "x" << c.H
                                    << (c.f.mirror ? " mirrored" : ""));
    const VideoFrame src = random_frame(c.sw, c.sh, c.sw * 17 + c.sh, c.pad, 99);
    const CropRect window = crop(c.sw, c.sh, c.W, c.H, c.f);
    ASSERT_EQ(scale_frame(src, window, c.W, c.H, c.f.mirror).data,
              reference_scale(src, window, c.W, c.H, c.f.mirror).data);
  }
}

// Plans that no crop makes: the rounding to bytes must bound sums far above 255 and below 0,
// huge ones and NaN included, exactly as the plain form saturates them, whichever way a lane
// path rounds.
TEST_P(ScaleFrameLanes, ExtremeWeightsRoundAsThePlainForm) {
  struct Case {
    const char* name;
    float x0, x1;  // every output's two horizontal weights
    float y0, y1;  // every two-tap row's vertical weights
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case kCases[] = {
      {"sums up to four times 255", 1.0f, 1.0f, 1.0f, 1.0f},
      {"negative sums", -1.0f, 0.5f, 1.0f, -1.0f},
      {"weights above one", 1.5f, -0.75f, 0.25f, 2.0f},
      {"sums beyond the 32-bit range", 1e8f, 1e8f, 1e3f, 1e3f},
      {"negative sums beyond the 32-bit range", -1e8f, 0.0f, 1e3f, 1e3f},
      {"vertical weights beyond any bound", 1.0f, 0.0f, 3e30f, 3e30f},
      {"a NaN weight", nan, 0.5f, 0.5f, 0.5f},
      {"an infinite weight", 0.5f, std::numeric_limits<float>::infinity(), 0.5f, 0.5f},
  };
  constexpr std::uint32_t kW = 19, kH = 5, kSw = 24, kSh = 9;
  const VideoFrame src = random_frame(kSw, kSh, 515, 4, 3);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AxisPlan px, py;
    for (std::uint32_t i = 0; i < kW; ++i) {
      px.starts.push_back(i);
      px.offsets.push_back(2 * i);
      // Every third output's weights swapped, so the pairs differ from output to output.
      px.weights.push_back(i % 3 == 0 ? c.x1 : c.x0);
      px.weights.push_back(i % 3 == 0 ? c.x0 : c.x1);
    }
    px.offsets.push_back(2 * kW);
    for (std::uint32_t r = 0; r < kH; ++r) {
      py.starts.push_back(r);
      py.offsets.push_back(static_cast<std::uint32_t>(py.weights.size()));
      py.weights.push_back(c.y0);
      py.weights.push_back(c.y1);
      // One row of three taps takes the general vertical pass.
      if (r == 2) py.weights.push_back(c.y1);
    }
    py.offsets.push_back(static_cast<std::uint32_t>(py.weights.size()));
    VideoFrame out = VideoFrame::new_bgra(kW, kH, src.timestamp);
    Scratch scratch;
    scale_general(src, px, py, scratch, out);
    ASSERT_EQ(out.data, reference_from_plans(src, px, py).data);
  }
}

// Pans that move the window through every quarter-pixel phase of a source column and row, from
// one edge of the frame to the other, at zooms whose outputs step by less than a pixel, by one
// and by more: each four outputs' taps then fall into a different arrangement (or none fits
// one gather), and the last window of a row reaches past the columns read. One worker and
// several.
TEST_P(ScaleFrameLanes, PansAtEverySubPixelPhaseMatchThePlainResampling) {
  constexpr std::uint32_t kSw = 96, kSh = 20, kW = 83, kH = 11;
  const VideoFrame src = random_frame(kSw, kSh, 2026, 4, 17);
  const float kZooms[] = {1.0f, 1.33f, 1.5f, 2.0f, 4.0f};
  for (const int workers : {1, 3}) {
    tbb::task_arena arena(workers);
    for (const float zoom : kZooms) {
      for (const bool mirror : {false, true}) {
        // The free margin is under 96 pixels: steps of 1/512 of the pan range are under a
        // quarter pixel, and the pan runs from edge to edge.
        for (int step = 0; step <= 512; step += 3) {
          const float pan = static_cast<float>(step) / 256.0f - 1.0f;
          const Framing f{.zoom = zoom, .pan_x = pan, .pan_y = -pan, .mirror = mirror};
          const CropRect window = crop(kSw, kSh, kW, kH, f);
          SCOPED_TRACE(testing::Message()
                       << "zoom " << zoom << ", pan " << pan << (mirror ? ", mirrored, " : ", ")
                       << workers << " worker(s)");
          VideoFrame got;
          arena.execute([&] { got = scale_frame(src, window, kW, kH, mirror); });
          ASSERT_EQ(got.data, reference_scale(src, window, kW, kH, mirror).data);
        }
      }
    }
  }
}

// Horizontal plans that no crop of this size makes, around the width of one gather: four
// outputs whose taps span up to seven pixels fit it, eight do not, and one such group anywhere
// in the row sends the whole row another way. The plans run forwards and backwards, with lone
// taps beside pairs, and rows of one, two and three vertical taps in no order.
TEST_P(ScaleFrameLanes, TapsAtTheEdgeOfAGatherMatchThePlainForm) {
  struct Case {
    const char* name;
    std::uint32_t W;
    // Output i's first tap, and whether it has only one.
    std::uint32_t (*start)(std::uint32_t i);
    bool (*lone)(std::uint32_t i);
  };
  const auto never = [](std::uint32_t) { return false; };
  const Case kCases[] = {
      {"every output on one pixel", 35, [](std::uint32_t) { return 5u; }, never},
      {"two pixels a step: seven pixels a group", 33, [](std::uint32_t i) { return 2 * i; }, never},
      {"a last tap one pixel past the window", 36,
       [](std::uint32_t i) { return i / 4 * 5 + (i % 4 == 3 ? 7 : i % 4); }, never},
      {"three pixels a step: too wide", 32, [](std::uint32_t i) { return 3 * i; }, never},
      {"one wide group in the middle", 48,
       [](std::uint32_t i) { return i < 21 ? i : i + 6 * (i == 21) + 6 * (i > 21); }, never},
      {"backwards, two pixels a step", 40, [](std::uint32_t i) { return 2 * (39 - i); }, never},
      {"backwards with jumps", 37,
       [](std::uint32_t i) { return (36 - i) * 3 / 2 + (i % 5 == 0 ? 1 : 0); }, never},
      {"lone taps among pairs", 34, [](std::uint32_t i) { return i * 5 / 3; },
       [](std::uint32_t i) { return i % 4 == 1 || i % 7 == 0; }},
  };
  // Rows that read the row pair of the last one, its lower row, the pair above it, one and
  // three rows between them, or rows far off.
  struct Row {
    std::uint32_t start, taps;
  };
  const Row kRows[] = {{2, 2}, {2, 2}, {3, 2}, {1, 2}, {2, 1}, {2, 2}, {0, 3},
                       {4, 2}, {4, 2}, {3, 2}, {5, 2}, {0, 2}, {1, 2}};
  const auto kH = static_cast<std::uint32_t>(std::size(kRows));
  for (const Case& c : kCases) {
    AxisPlan px, py;
    std::uint32_t widest = 0;
    for (std::uint32_t i = 0; i < c.W; ++i) {
      px.starts.push_back(c.start(i));
      px.offsets.push_back(static_cast<std::uint32_t>(px.weights.size()));
      const float w = 0.0625f + 0.875f * static_cast<float>((i * 37) % 64) / 64.0f;
      if (c.lone(i)) {
        px.weights.push_back(1.0f);
      } else {
        px.weights.push_back(1.0f - w);
        px.weights.push_back(w);
      }
      widest = std::max(widest, c.start(i) + 2);
    }
    px.offsets.push_back(static_cast<std::uint32_t>(px.weights.size()));
    for (std::uint32_t r = 0; r < kH; ++r) {
      py.starts.push_back(kRows[r].start);
      py.offsets.push_back(static_cast<std::uint32_t>(py.weights.size()));
      for (std::uint32_t t = 0; t < kRows[r].taps; ++t) {
        py.weights.push_back(0.75f / static_cast<float>(kRows[r].taps + t));
      }
    }
    py.offsets.push_back(static_cast<std::uint32_t>(py.weights.size()));
    const VideoFrame src = random_frame(widest + 3, 7, c.W, 4, 5);
    const VideoFrame want = reference_from_plans(src, px, py);
    for (const int workers : {1, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " worker(s)");
      tbb::task_arena arena(workers);
      VideoFrame out = VideoFrame::new_bgra(c.W, kH, src.timestamp);
      Scratch scratch;
      arena.execute([&] { scale_general(src, px, py, scratch, out); });
      ASSERT_EQ(out.data, want.data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LaneWidths, ScaleFrameLanes,
                         ::testing::Values(Lanes::Narrow, Lanes::Wide, Lanes::Widest),
                         [](const auto& lanes) {
                           switch (lanes.param) {
                             case Lanes::Narrow:
                               return "Narrow";
                             case Lanes::Wide:
                               return "Wide";
                             case Lanes::Widest:
                               break;
                           }
                           return "Widest";
                         });

}  // namespace
}  // namespace orvanta::engine::framing
