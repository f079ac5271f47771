#include "orvanta/engine/eyecontact.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "test_frames.h"

namespace orvanta::engine::eyecontact {
namespace {

using core::VideoFrame;
using segmentation::face::Eye;
using segmentation::face::EyePair;
using test_frames::packed;
using test_frames::pixel;
using test_frames::random_frame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The scenes below are 256 x 256 frames made from a 256 x 256 camera without zoom, so an eye's
// camera shares are its output pixels divided by 256, exactly.
constexpr std::uint32_t kSide = 256;
const framing::CropRect kWhole{0.0f, 0.0f, 256.0f, 256.0f};
constexpr std::uint64_t kT0 = 5'000'000;
constexpr std::uint64_t kFrame = 33'333;

// A canonical outline: corners (x, y) and (x + width, y), lids `gap` apart around y.
Outline eye_at(float x, float y, float width, float gap) {
  const float third = width / 3.0f;
  const float up = y - gap / 2.0f;
  const float down = y + gap / 2.0f;
  return {{{x, y},
           {x + third, up},
           {x + 2.0f * third, up},
           {x + width, y},
           {x + 2.0f * third, down},
           {x + third, down}}};
}

// Two eyes 40 pixels wide and well open, whose crops lie well inside a kSide frame.
const Outline kLeftEye = eye_at(60, 128, 40, 12);
const Outline kRightEye = eye_at(150, 128, 40, 12);

Eye camera_eye(const Outline& outline) {
  Eye eye;
  for (std::size_t i = 0; i < 6; ++i) {
    eye.points[i] = {outline[i].first / 256.0f, outline[i].second / 256.0f};
  }
  return eye;
}

EyePair camera_pair(const Outline& left, const Outline& right) {
  return {camera_eye(left), camera_eye(right)};
}

void observe(EyeContact& eyes, const Outline& left, const Outline& right, std::uint64_t t) {
  const EyePair pair = camera_pair(left, right);
  eyes.observe(std::span(&pair, 1), t);
}

void apply(EyeContact& eyes, VideoFrame& frame, std::uint64_t t, bool mirror = false) {
  eyes.apply(frame, kSide, kSide, kWhole, mirror, t);
}

// The strength after corrected frames that eased for `seconds` in all.
double eased_for(double seconds) {
  return 1.0 - std::exp(-seconds / kTimeConstant);
}

// The left-right mirror of a frame, with the same stride (padding copied as it is).
VideoFrame mirrored(const VideoFrame& f) {
  VideoFrame m = f;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      std::copy_n(pixel(f, f.width - 1 - x, y), 4, m.data.data() + y * m.stride + x * 4);
    }
  }
  return m;
}

gaze::EyeWarp uniform_warp(float fx, float fy, float keep) {
  gaze::EyeWarp warp;
  for (std::size_t c = 0; c < gaze::kCells; ++c) {
    warp.flow[2 * c] = fx;
    warp.flow[2 * c + 1] = fy;
  }
  warp.keep.fill(keep);
  return warp;
}

gaze::EyeWarp random_warp(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> flow(-1.0f, 1.0f);
  std::uniform_real_distribution<float> keep(0.0f, 1.0f);
  gaze::EyeWarp warp;
  for (float& v : warp.flow) v = flow(rng);
  for (float& v : warp.keep) v = keep(rng);
  return warp;
}

EyePlan plan_of(gaze::EyeWarp warp, std::uint32_t top, std::uint32_t left, std::uint32_t height,
                std::uint32_t width, bool mirrored) {
  EyePlan p;
  p.warp = warp;
  p.top = top;
  p.left = left;
  p.height = height;
  p.width = width;
  p.mirrored = mirrored;
  return p;
}

// Colour bytes that differ between two frames of one size; alpha and padding must never differ.
struct Diff {
  std::size_t colour = 0;
  std::size_t other = 0;
};
Diff diff(const VideoFrame& a, const VideoFrame& b) {
  Diff d;
  for (std::size_t k = 0; k < a.data.size(); ++k) {
    if (a.data[k] == b.data[k]) continue;
    const std::size_t in_row = k % a.stride;
    const bool colour = in_row < std::size_t{a.width} * 4 && in_row % 4 != 3;
    ++(colour ? d.colour : d.other);
  }
  return d;
}

// The bilinear value at (x, y) of a rows x cols grid given by at(row, column), in double, x and
// y clamped to the grid: what the drawing's float arithmetic must come within rounding of.
template <typename At>
double bilinear(At at, std::size_t rows, std::size_t cols, double x, double y) {
  x = std::clamp(x, 0.0, cols - 1.0);
  y = std::clamp(y, 0.0, rows - 1.0);
  const auto x0 = static_cast<std::size_t>(x);
  const auto y0 = static_cast<std::size_t>(y);
  const std::size_t x1 = std::min(x0 + 1, cols - 1);
  const std::size_t y1 = std::min(y0 + 1, rows - 1);
  const double ax = x - static_cast<double>(x0);
  const double ay = y - static_cast<double>(y0);
  return (at(y0, x0) * (1 - ax) + at(y0, x1) * ax) * (1 - ay) +
         (at(y1, x0) * (1 - ax) + at(y1, x1) * ax) * ay;
}

// Equal values, or NaN on both sides.
bool same(float a, float b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

void expect_outline(const Outline& got, const Outline& want) {
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(same(got[i].first, want[i].first)) << "point " << i << " x " << got[i].first;
    EXPECT_TRUE(same(got[i].second, want[i].second)) << "point " << i << " y " << got[i].second;
  }
}

TEST(EyeContactOutline, ToOutputFollowsCropScaleAndMirror) {
  // A camera picture, the window of it that the framing shows, and the output size.
  struct View {
    std::uint32_t cw, ch;
    framing::CropRect crop;
    std::uint32_t ow, oh;
  };
  const View kFull{1280, 720, {0, 0, 1280, 720}, 1280, 720};
  const View kZoomed{1280, 720, {320, 180, 640, 360}, 320, 180};
  const View kStill{640, 480, {0, 0, 640, 480}, 640, 480};
  struct Case {
    const char* name;
    const View& view;
    bool mirror;
    float x, y, want_x, want_y;
  };
  const Case kCases[] = {
      {"whole picture", kFull, false, 0.25f, 0.5f, 320, 360},
      {"whole picture mirrored", kFull, true, 0.25f, 0.5f, 960, 360},
      {"zoomed crop scaled down", kZoomed, false, 0.5f, 0.5f, 160, 90},
      {"crop corner", kZoomed, false, 0.25f, 0.25f, 0, 0},
      {"crop corner mirrored", kZoomed, true, 0.25f, 0.25f, 320, 0},
      {"left of the crop", kZoomed, false, 0.0f, 1.0f, -160, 270},
      {"still picture", kStill, false, 0.5f, 0.75f, 320, 360},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Eye eye;
    eye.points.fill({c.x, c.y});
    const View& v = c.view;
    const Outline got = to_output(eye, v.cw, v.ch, v.crop, v.ow, v.oh, c.mirror);
    for (const auto& [x, y] : got) {
      EXPECT_FLOAT_EQ(x, c.want_x);
      EXPECT_FLOAT_EQ(y, c.want_y);
    }
  }

  // A crop without area divides by 0.001 rather than by zero, and the order stays as given.
  Eye eye;
  for (std::size_t i = 0; i < 6; ++i) eye.points[i] = {0.5f, 0.125f * static_cast<float>(i)};
  const Outline flat = to_output(eye, 100, 100, {0, 0, 0, 0}, 10, 10, false);
  EXPECT_FLOAT_EQ(flat[0].first, 500.0f / 0.001f);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(flat[i].second, 125.0f * static_cast<float>(i) / 0.001f);
  }
}

TEST(EyeContactOutline, CanonicalOrderIsTheSameForEveryPermutation) {
  struct Case {
    const char* name;
    Outline want;
  };
  const Case kCases[] = {
      {"level eye", {{{0, 10}, {10, 0}, {20, 0}, {30, 10}, {20, 20}, {10, 20}}}},
      {"tilted eye, all coordinates distinct",
       {{{3, 14}, {12, 6}, {24, 3}, {35, 8}, {25, 17}, {13, 19}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<std::size_t, 6> order;
    std::iota(order.begin(), order.end(), 0);
    do {
      Outline shuffled;
      for (std::size_t i = 0; i < 6; ++i) shuffled[i] = c.want[order[i]];
      const Outline got = canonical(shuffled);
      ASSERT_EQ(got, c.want) << "order " << order[0] << order[1] << order[2] << order[3] << order[4]
                             << order[5];
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(EyeContactOutline, CanonicalTiesAndLopsidedLids) {
  struct Case {
    const char* name;
    Outline given;
    Outline want;
  };
  const Case kCases[] = {
      // With the last of the equal left-most points as the corner, (0, 10) would lie above the
      // line and make three upper points.
      {"first of the equal left-most points is the corner",
       {{{0, 10}, {10, 0}, {20, 0}, {30, 10}, {20, 20}, {0, 11}}},
       {{{0, 10}, {10, 0}, {20, 0}, {30, 10}, {20, 20}, {0, 11}}}},
      {"the same points, the other one first",
       {{{0, 11}, {10, 0}, {20, 0}, {30, 10}, {20, 20}, {0, 10}}},
       {{{0, 11}, {10, 0}, {20, 0}, {30, 10}, {20, 20}, {0, 10}}}},
      {"last of the equal right-most points is the corner",
       {{{0, 10}, {10, 0}, {20, 0}, {30, 10}, {20, 20}, {30, 9}}},
       {{{0, 10}, {10, 0}, {20, 0}, {30, 9}, {30, 10}, {20, 20}}}},
      {"three upper points: the two highest make the upper lid",
       {{{0, 0}, {10, -5}, {20, -3}, {30, 0}, {15, -1}, {12, 5}}},
       {{{0, 0}, {10, -5}, {20, -3}, {30, 0}, {15, -1}, {12, 5}}}},
      {"one upper point",
       {{{0, 0}, {10, -2}, {20, 3}, {30, 0}, {15, 1}, {5, 4}}},
       {{{0, 0}, {10, -2}, {15, 1}, {30, 0}, {20, 3}, {5, 4}}}},
      {"no upper point",
       {{{0, 0}, {10, 2}, {20, 1}, {30, 0}, {15, 4}, {25, 3}}},
       {{{0, 0}, {10, 2}, {20, 1}, {30, 0}, {25, 3}, {15, 4}}}},
      // On the line y = x, (5, 10) is below it and the other three on or above; all four share
      // y = 10, so the stable sort keeps the upper ones first.
      {"equal heights keep the upper points first",
       {{{5, 10}, {0, 0}, {10, 10}, {20, 10}, {30, 30}, {25, 10}}},
       {{{0, 0}, {10, 10}, {20, 10}, {30, 30}, {25, 10}, {5, 10}}}},
      // (25, 25) lies on the line y = x; taken as lower, the lopsided sort would make (5, 8)
      // part of the upper lid.
      {"a point on the line counts as upper",
       {{{0, 0}, {10, 5}, {25, 25}, {30, 30}, {20, 22}, {5, 8}}},
       {{{0, 0}, {10, 5}, {25, 25}, {30, 30}, {20, 22}, {5, 8}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_outline(canonical(c.given), c.want);
  }
}

TEST(EyeContactPair, BiggestPairKeysOnTheFirstEyesWidth) {
  struct Case {
    const char* name;
    std::vector<EyePair> pairs;
    bool mirror;
    std::optional<std::pair<Outline, Outline>> want;
  };
  const Outline narrow_left = eye_at(20, 60, 20, 6);
  const Outline wide_right = eye_at(150, 60, 50, 12);
  const Outline mid_a = eye_at(20, 160, 30, 8);
  const Outline mid_b = eye_at(100, 160, 30, 8);
  const Outline mid_c = eye_at(140, 200, 30, 8);
  const Outline mid_d = eye_at(200, 200, 30, 8);
  Outline nan_corner = eye_at(10, 30, 30, 8);
  nan_corner[3].first = kNaN;
  const Outline nan_corner_canonical = canonical(nan_corner);
  const auto mirror_of = [](const Outline& o) {
    Outline m = o;
    for (auto& p : m) p.first = 256.0f - p.first;
    return canonical(m);
  };
  const Case kCases[] = {
      {"no pairs", {}, false, std::nullopt},
      {"one pair", {camera_pair(kLeftEye, kRightEye)}, false, std::pair{kLeftEye, kRightEye}},
      {"the eye further left comes first",
       {camera_pair(kRightEye, kLeftEye)},
       false,
       std::pair{kLeftEye, kRightEye}},
      {"mirrored, the camera's right eye is further left",
       {camera_pair(kLeftEye, kRightEye)},
       true,
       std::pair{mirror_of(kRightEye), mirror_of(kLeftEye)}},
      // 30 > 20: the key is the first outline's width, not the wider eye's.
      {"the key is the first eye's width",
       {camera_pair(narrow_left, wide_right), camera_pair(mid_a, mid_b)},
       false,
       std::pair{mid_a, mid_b}},
      {"equal keys: the later pair wins",
       {camera_pair(mid_a, mid_b), camera_pair(mid_c, mid_d)},
       false,
       std::pair{mid_c, mid_d}},
      {"the later pair wins whatever came first",
       {camera_pair(mid_c, mid_d), camera_pair(mid_a, mid_b)},
       false,
       std::pair{mid_a, mid_b}},
      // In the total order of floats a NaN width is above every number.
      {"a NaN width is the largest key",
       {camera_pair(mid_a, mid_b), camera_pair(nan_corner, mid_d)},
       false,
       std::pair{nan_corner_canonical, mid_d}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = biggest_pair(c.pairs, kSide, kSide, kWhole, kSide, kSide, c.mirror);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    expect_outline(got->first, c.want->first);
    expect_outline(got->second, c.want->second);
  }
}

TEST(EyeContactGates, WidthsRatioAndOpenness) {
  struct Case {
    const char* name;
    Outline first, second;
    bool pass;
  };
  const Case kCases[] = {
      {"both 14.0 wide", eye_at(10, 50, 14.0f, 4), eye_at(60, 50, 14.0f, 4), true},
      {"first 13.9 wide", eye_at(10, 50, 13.9f, 4), eye_at(60, 50, 14.0f, 4), false},
      {"second 13.9 wide", eye_at(10, 50, 14.0f, 4), eye_at(60, 50, 13.9f, 4), false},
      {"20 and 33 (0.606)", eye_at(10, 50, 20, 6), eye_at(60, 50, 33, 8), true},
      {"20 and 34 (0.588)", eye_at(10, 50, 20, 6), eye_at(60, 50, 34, 8), false},
      {"34 and 20 (0.588)", eye_at(10, 50, 34, 8), eye_at(60, 50, 20, 6), false},
      // 6 / 50 is 0.12 as a float.
      {"openness exactly 0.12", eye_at(10, 100, 50, 6), eye_at(100, 100, 50, 6), true},
      {"first eye nearly closed", eye_at(10, 100, 50, 5.9f), eye_at(100, 100, 50, 6), false},
      {"second eye nearly closed", eye_at(10, 100, 50, 6), eye_at(100, 100, 50, 5.9f), false},
      {"lids crossed", eye_at(10, 100, 50, -6), eye_at(100, 100, 50, 6), false},
      {"NaN width", eye_at(kNaN, 100, 50, 6), eye_at(100, 100, 50, 6), false},
      {"infinite width", eye_at(10, 100, kInf, 6), eye_at(100, 100, 50, 6), false},
      {"NaN lid", eye_at(10, kNaN, 50, 6), eye_at(100, 100, 50, 6), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes_gates(c.first, c.second), c.pass);
  }
}

TEST(EyeContactGates, OpennessIsTheMeanLidGapOverTheWidth) {
  struct Case {
    const char* name;
    Outline outline;
    float want;
  };
  Outline uneven = eye_at(10, 100, 40, 8);
  uneven[4].second += 4;  // gaps 8 and 12
  Outline reversed = eye_at(10, 100, 40, 8);
  std::swap(reversed[0], reversed[3]);
  const Case kCases[] = {
      {"level eye", eye_at(10, 100, 50, 6), 0.12f},
      {"uneven lids", uneven, 0.25f},
      {"corners the wrong way round count by their distance", reversed, 0.2f},
      {"no width counts as 0.001", eye_at(10, 100, 0, 1), 1000.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(openness(c.outline), c.want);
  }
}

TEST(EyeContactPlan, CropIsOneAndAHalfEyeWidthsAtFourToThree) {
  struct Rect {
    std::uint32_t top, left, height, width;
  };
  struct Case {
    const char* name;
    Outline outline;
    std::optional<Rect> want;
  };
  const Case kCases[] = {
      // Centre (80, 128), f = 30: x 50..110, y 128 - 26.25 .. 128 + 18.75.
      {"eye in the middle", eye_at(60, 128, 40, 12), Rect{101, 50, 45, 60}},
      {"against the left edge", eye_at(10, 128, 40, 12), Rect{101, 0, 45, 60}},
      {"half a pixel beyond the left edge truncates to it", eye_at(9.5f, 128, 40, 12),
       Rect{101, 0, 45, 59}},
      {"beyond the left edge", eye_at(8, 128, 40, 12), std::nullopt},
      {"against the right edge", eye_at(206, 128, 40, 12), Rect{101, 196, 45, 60}},
      {"beyond the right edge", eye_at(207, 128, 40, 12), std::nullopt},
      {"against the top edge", eye_at(60, 26.25f, 40, 12), Rect{0, 50, 45, 60}},
      {"beyond the top edge", eye_at(60, 25, 40, 12), std::nullopt},
      {"against the bottom edge", eye_at(60, 237.25f, 40, 12), Rect{211, 50, 45, 60}},
      {"beyond the bottom edge", eye_at(60, 238.25f, 40, 12), std::nullopt},
      // f = 2.5: 5 wide, 4 high; f = 2.25: 5 wide but 3 high.
      {"smallest crop", eye_at(100 - 5.0f / 3.0f, 100, 10.0f / 3.0f, 1), Rect{97, 97, 4, 5}},
      {"3 pixels high", eye_at(98.5f, 100, 3, 1), std::nullopt},
      {"NaN corner", eye_at(kNaN, 100, 40, 12), std::nullopt},
      {"NaN lid point", eye_at(60, 128, 40, kNaN), std::nullopt},
      {"infinite width", eye_at(60, 128, kInf, 12), std::nullopt},
      {"huge coordinates", eye_at(1e30f, 1e30f, 40, 12), std::nullopt},
      {"huge negative coordinates", eye_at(-1e30f, -1e30f, 40, 12), std::nullopt},
      {"beyond 32 bits", eye_at(5e9f, 128, 40, 12), std::nullopt},
      {"huge width", eye_at(60, 128, 3e38f, 12), std::nullopt},
  };
  const VideoFrame frame = random_frame(kSide, kSide, 7, 12);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool mirror : {false, true}) {
      SCOPED_TRACE(mirror ? "mirrored" : "as it is");
      // The mirrored frame has the same size, so the same outline fits or not either way.
      const auto got = plan(frame, c.outline, mirror);
      ASSERT_EQ(got.has_value(), c.want.has_value());
      if (!got) continue;
      EXPECT_EQ(got->top, c.want->top);
      EXPECT_EQ(got->left, c.want->left);
      EXPECT_EQ(got->height, c.want->height);
      EXPECT_EQ(got->width, c.want->width);
      EXPECT_EQ(got->mirrored, mirror);
    }
  }
}

TEST(EyeContactPlan, RefusesFramesThatDoNotHoldTheirRows) {
  VideoFrame short_data = random_frame(kSide, kSide, 3);
  short_data.data.resize(short_data.data.size() - 1);
  VideoFrame narrow_stride = random_frame(kSide, kSide, 3);
  narrow_stride.stride = kSide * 4 - 4;
  VideoFrame huge_stride = random_frame(kSide, kSide, 3);
  huge_stride.stride = std::numeric_limits<std::size_t>::max() / 2;
  const VideoFrame empty;
  struct Case {
    const char* name;
    const VideoFrame& frame;
  };
  const Case kCases[] = {
      {"data one byte short", short_data},
      {"stride below a row", narrow_stride},
      {"stride beyond the buffer", huge_stride},
      {"no pixels", empty},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(plan(c.frame, kLeftEye, false).has_value());
    EXPECT_FALSE(plan_pair(c.frame, kLeftEye, kRightEye).has_value());
    EXPECT_TRUE(read_crop(c.frame, 0, 0, 1, 1, false).empty());
    VideoFrame target = c.frame;
    draw(target, plan_of(uniform_warp(0, 0, 0), 0, 0, 4, 4, false), 1.0f);
    EXPECT_EQ(target.data, c.frame.data);
  }
}

TEST(EyeContactPlan, PairMirrorsTheSecondEyeAndNeedsBothToFit) {
  const VideoFrame frame = random_frame(kSide, kSide, 11, 8);
  const auto plans = plan_pair(frame, kLeftEye, kRightEye);
  ASSERT_TRUE(plans.has_value());
  EXPECT_FALSE((*plans)[0].mirrored);
  EXPECT_EQ((*plans)[0].left, 50u);
  EXPECT_EQ((*plans)[0].top, 101u);
  // The right eye's corners 150 and 190 are 105 and 65 in the mirrored frame: centre 85.
  EXPECT_TRUE((*plans)[1].mirrored);
  EXPECT_EQ((*plans)[1].left, 55u);
  EXPECT_EQ((*plans)[1].top, 101u);
  EXPECT_EQ((*plans)[1].width, 60u);
  EXPECT_EQ((*plans)[1].height, 45u);

  struct Case {
    const char* name;
    Outline first, second;
    bool fits;
  };
  const Case kCases[] = {
      {"both inside", kLeftEye, kRightEye, true},
      {"first beyond the left edge", eye_at(8, 128, 40, 12), kRightEye, false},
      {"first beyond the top", eye_at(60, 25, 40, 12), kRightEye, false},
      // The second eye is tested in the mirrored frame, where x becomes 255 - x: corners 205
      // and 245 become 50 and 10, whose crop starts at column 0.
      {"second against the right edge", kLeftEye, eye_at(205, 128, 40, 12), true},
      {"second beyond the right edge", kLeftEye, eye_at(206, 128, 40, 12), false},
      {"second beyond the bottom", kLeftEye, eye_at(150, 238.25f, 40, 12), false},
      {"second not finite", kLeftEye, eye_at(150, 128, kNaN, 12), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_pair(frame, c.first, c.second).has_value(), c.fits);
    Scratch scratch;
    std::array<EyePlan, 2> kept;
    EXPECT_EQ(plan_pair(frame, c.first, c.second, scratch, kept), c.fits);
  }
}

TEST(EyeContactPlan, NetworkSeesTheCropAtMapSize) {
  struct Case {
    const char* name;
    std::uint32_t height, width;
  };
  const Case kCases[] = {
      {"one pixel per cell", 48, 64},
      {"two pixels per cell", 96, 128},
      {"two cells per pixel", 24, 32},
      {"odd size", 45, 61},
      {"one pixel", 1, 1},
  };
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> image;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> crop(std::size_t{c.height} * c.width * 3);
    for (float& v : crop) v = unit(rng);
    map_image(crop, c.height, c.width, image);
    ASSERT_EQ(image.size(), gaze::kCells * 3);
    for (std::uint32_t j = 0; j < 48; ++j) {
      for (std::uint32_t k = 0; k < 64; ++k) {
        for (std::size_t ch = 0; ch < 3; ++ch) {
          const auto at = [&](std::size_t r, std::size_t col) {
            return double{crop[(r * c.width + col) * 3 + ch]};
          };
          const double want = bilinear(at, c.height, c.width, (k + 0.5) * c.width / 64.0 - 0.5,
                                       (j + 0.5) * c.height / 48.0 - 0.5);
          ASSERT_NEAR(image[(j * 64 + k) * 3 + ch], want, 1e-6) << j << "," << k;
        }
      }
    }
  }
  // A crop shorter than its size gives a black picture rather than a read past its end.
  std::vector<float> crop(10 * 10 * 3 - 1, 0.5f);
  map_image(crop, 10, 10, image);
  ASSERT_EQ(image.size(), gaze::kCells * 3);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](float v) { return v == 0.0f; }));

  // Points in the map's 64 x 48 cells over the crop at (50, 101), 60 x 45.
  const gaze::Points points = map_points(kLeftEye, 101, 50, 45, 60);
  const gaze::Points want = {{{10.6666667f, 28.8f},
                              {24.8888889f, 22.4f},
                              {39.1111111f, 22.4f},
                              {53.3333333f, 28.8f},
                              {39.1111111f, 35.2f},
                              {24.8888889f, 35.2f}}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(points[i].first, want[i].first) << i;
    EXPECT_FLOAT_EQ(points[i].second, want[i].second) << i;
  }
}

TEST(EyeContactPlan, RowPaddingChangesNothing) {
  const VideoFrame padded = random_frame(kSide, kSide, 13, 36);
  const auto a = plan_pair(padded, kLeftEye, kRightEye);
  const auto b = plan_pair(packed(padded), kLeftEye, kRightEye);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  for (std::size_t e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const EyePlan& p = (*a)[e];
    const EyePlan& q = (*b)[e];
    EXPECT_EQ(std::tie(p.top, p.left, p.height, p.width, p.mirrored),
              std::tie(q.top, q.left, q.height, q.width, q.mirrored));
    EXPECT_EQ(p.warp.flow, q.warp.flow);
    EXPECT_EQ(p.warp.keep, q.warp.keep);
  }
}

TEST(EyeContactCrop, ReadCropFollowsStrideAndMirror) {
  const VideoFrame frame = random_frame(37, 23, 5, 20);
  struct Case {
    std::uint32_t top, left, height, width;
  };
  const Case kCases[] = {{0, 0, 23, 37}, {3, 5, 7, 9}, {22, 36, 1, 1}, {10, 0, 13, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.top << "," << c.left << " " << c.height << "x" << c.width);
    for (const bool mirror : {false, true}) {
      const auto crop = read_crop(frame, c.top, c.left, c.height, c.width, mirror);
      ASSERT_EQ(crop.size(), std::size_t{c.height} * c.width * 3);
      for (std::uint32_t o = 0; o < c.height; ++o) {
        for (std::uint32_t j = 0; j < c.width; ++j) {
          const std::uint32_t x = mirror ? frame.width - 1 - c.left - j : c.left + j;
          const std::uint8_t* px = pixel(frame, x, c.top + o);
          const float* got = crop.data() + (std::size_t{o} * c.width + j) * 3;
          ASSERT_EQ(got[0], static_cast<float>(px[2]) / 255.0f) << o << "," << j;
          ASSERT_EQ(got[1], static_cast<float>(px[1]) / 255.0f) << o << "," << j;
          ASSERT_EQ(got[2], static_cast<float>(px[0]) / 255.0f) << o << "," << j;
        }
      }
    }
  }

  // Rectangles that leave the frame give nothing, also when a corner would wrap in 32 bits.
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  const Case kOutside[] = {{1, 0, 23, 37}, {0, 1, 23, 37}, {big, 0, 2, 1}, {0, big, 1, 2}};
  std::vector<float> kept(10, 1.0f);
  for (const Case& c : kOutside) {
    SCOPED_TRACE(testing::Message() << c.top << "," << c.left);
    EXPECT_TRUE(read_crop(frame, c.top, c.left, c.height, c.width, false).empty());
    read_crop(frame, c.top, c.left, c.height, c.width, true, kept);
    EXPECT_TRUE(kept.empty());
  }
}

TEST(EyeContactCrop, SampleIsBilinearInsideAndClampedOutside) {
  // Two rows of three pixels; R = 10 x row + column, G = R + 100, B = R + 200.
  std::vector<float> crop;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) {
      const float v = 10.0f * static_cast<float>(r) + static_cast<float>(c);
      crop.insert(crop.end(), {v, v + 100.0f, v + 200.0f});
    }
  }
  struct Case {
    const char* name;
    float x, y, want_r;
  };
  const Case kCases[] = {
      {"on a pixel", 1, 1, 11},
      {"between columns", 0.5f, 0, 0.5f},
      {"between rows", 2, 0.25f, 4.5f},
      {"between four", 1.5f, 0.5f, 6.5f},
      {"left of the crop", -3, 0, 0},
      {"right of the crop", 9, 1, 12},
      {"below the crop", 0.5f, 4, 10.5f},
      {"NaN is the first pixel", kNaN, kNaN, 0},
      {"infinities clamp", kInf, -kInf, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = sample(crop, 2, 3, c.x, c.y);
    EXPECT_FLOAT_EQ(got[0], c.want_r);
    EXPECT_FLOAT_EQ(got[1], c.want_r + 100.0f);
    EXPECT_FLOAT_EQ(got[2], c.want_r + 200.0f);
  }
  // A crop shorter than its size, or without pixels, answers black.
  const std::span<const float> short_crop(crop.data(), crop.size() - 1);
  EXPECT_EQ(sample(short_crop, 2, 3, 0, 0), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(sample(crop, 0, 3, 0, 0), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(sample(crop, 2, 0, 0, 0), (std::array<float, 3>{0, 0, 0}));
}

class EyeContactDraw : public testing::Test {
 protected:
  // 80 x 60 with padding after every row, and a 21 x 31 crop well inside it.
  VideoFrame frame_ = random_frame(80, 60, 21, 16);
  static constexpr std::uint32_t kTop = 12, kLeft = 17, kHeight = 21, kWidth = 31;

  // Fade of a crop pixel for strength 1, in double.
  static double fade(std::uint32_t o, std::uint32_t i) {
    const double g = 2.0 * o / (kHeight - 1) - 1.0;
    const double l = 2.0 * i / (kWidth - 1) - 1.0;
    return std::clamp((1.0 - std::max(std::pow(l, 4), std::pow(g, 4))) * 3.0, 0.0, 1.0);
  }
  // Frame column of crop column i.
  std::uint32_t column(std::uint32_t i, bool mirrored) const {
    return mirrored ? frame_.width - 1 - kLeft - i : kLeft + i;
  }
};

TEST_F(EyeContactDraw, KeepingNothingTurnsTheMiddleWhiteAndLeavesTheBorder) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "as it is");
    VideoFrame out = frame_;
    draw(out, plan_of(uniform_warp(0.3f, -0.2f, 0.0f), kTop, kLeft, kHeight, kWidth, mirrored),
         1.0f);
    EXPECT_EQ(diff(out, frame_).other, 0u) << "alpha or padding changed";
    for (std::uint32_t y = 0; y < frame_.height; ++y) {
      for (std::uint32_t x = 0; x < frame_.width; ++x) {
        const std::uint8_t* was = pixel(frame_, x, y);
        const std::uint8_t* now = pixel(out, x, y);
        const bool inside = y >= kTop && y < kTop + kHeight &&
                            (mirrored ? x <= column(0, true) && x >= column(kWidth - 1, true)
                                      : x >= kLeft && x < kLeft + kWidth);
        const std::uint32_t o = y - kTop;
        const std::uint32_t i = mirrored ? frame_.width - 1 - kLeft - x : x - kLeft;
        const bool border = inside && (o == 0 || o == kHeight - 1 || i == 0 || i == kWidth - 1);
        for (int c = 0; c < 3; ++c) {
          SCOPED_TRACE(testing::Message() << x << "," << y << " channel " << c);
          if (!inside || border) {
            ASSERT_EQ(now[c], was[c]);
          } else if (fade(o, i) >= 1.0 - 1e-6) {
            ASSERT_EQ(now[c], 255);
          } else {
            // Towards white by the fade.
            const double want = was[c] + (255.0 - was[c]) * fade(o, i);
            ASSERT_NEAR(now[c], want, 1.0);
          }
        }
      }
    }
  }
}

TEST_F(EyeContactDraw, DisplacementMovesTheSourceByHalfTheCropPerUnit) {
  // Colour that depends on the column only (or on the row only), so the source column (row)
  // alone decides what the crop's centre pixel (15, 10) shows.
  const auto striped = [](bool by_column) {
    VideoFrame f = random_frame(80, 60, 2, 16);
    for (std::uint32_t y = 0; y < f.height; ++y) {
      for (std::uint32_t x = 0; x < f.width; ++x) {
        std::uint8_t* px = f.data.data() + y * f.stride + x * 4;
        const std::uint32_t v = by_column ? x : y;
        px[0] = static_cast<std::uint8_t>(v);
        px[1] = static_cast<std::uint8_t>(3 * v);
        px[2] = static_cast<std::uint8_t>(255 - v);
      }
    }
    return f;
  };
  struct Case {
    const char* name;
    float fx, fy;
    bool mirrored, by_column;
    std::uint32_t source;  // crop column or row whose colour the centre shows
  };
  // The centre's source is at (1 + 0 + f) x 0.5 x size: f = 1 reaches past the last pixel and
  // is clamped to it, f = -1 gives 0, f = 0.5 gives 0.75 x size.
  const Case kCases[] = {
      {"right by 1", 1, 0, false, true, kWidth - 1},
      {"left by 1", -1, 0, false, true, 0},
      {"right by a half", 0.5f, 0, false, true, 23},  // 0.75 x 31 = 23.25, columns 23 and 24
      {"down by 1", 0, 1, false, false, kHeight - 1},
      {"up by 1", 0, -1, false, false, 0},
      {"right by 1, mirrored", 1, 0, true, true, kWidth - 1},
      {"left by 1, mirrored", -1, 0, true, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const VideoFrame f = striped(c.by_column);
    VideoFrame out = f;
    draw(out, plan_of(uniform_warp(c.fx, c.fy, 1.0f), kTop, kLeft, kHeight, kWidth, c.mirrored),
         1.0f);
    const std::uint32_t centre_x = column(15, c.mirrored);
    const std::uint8_t* got = pixel(out, centre_x, kTop + 10);
    const std::uint8_t* want =
        c.by_column ? pixel(f, column(c.source, c.mirrored), kTop) : pixel(f, 0, kTop + c.source);
    if (c.fx == 0.5f) {
      // A quarter of the way from column 23 to 24.
      const std::uint8_t* next = pixel(f, column(24, false), kTop);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(got[ch], std::lround(want[ch] * 0.75 + next[ch] * 0.25)) << ch;
      }
      continue;
    }
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(got[ch], want[ch]) << ch;
    EXPECT_EQ(got[3], pixel(f, centre_x, kTop + 10)[3]);
  }
}

TEST_F(EyeContactDraw, WarpIsReadAtEachPixelsPlaceInTheMap) {
  // A black picture: whatever the source point, the redrawn colour is 1 - keep, so each pixel
  // shows the keep share the drawing read for it.
  VideoFrame black = random_frame(150, 110, 3);
  for (std::uint32_t y = 0; y < black.height; ++y) {
    for (std::uint32_t x = 0; x < black.width; ++x) {
      std::fill_n(black.data.data() + y * black.stride + x * 4, 3, 0);
    }
  }
  gaze::EyeWarp warp = random_warp(6);
  warp.flow.fill(0.0f);
  const auto keep_at = [&](double mx, double my) {
    const auto k = [&](std::size_t y, std::size_t x) { return double{warp.keep[y * 64 + x]}; };
    return bilinear(k, 48, 64, mx, my);
  };
  struct Case {
    const char* name;
    std::uint32_t height, width;
    bool mirrored;
  };
  const Case kCases[] = {
      {"one pixel per cell", 48, 64, false},
      {"one pixel per cell, mirrored", 48, 64, true},
      {"two cells per pixel", 24, 32, false},
      {"two pixels per cell", 96, 128, true},
      {"odd size", 37, 53, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoFrame out = black;
    draw(out, plan_of(warp, 4, 6, c.height, c.width, c.mirrored), 1.0f);
    for (std::uint32_t o = 0; o < c.height; ++o) {
      for (std::uint32_t i = 0; i < c.width; ++i) {
        const double g = 2.0 * o / (c.height - 1) - 1.0;
        const double l = 2.0 * i / (c.width - 1) - 1.0;
        if (std::max(std::pow(l, 4), std::pow(g, 4)) > 0.66) continue;  // not at full fade
        const double k =
            keep_at((i + 0.5) * 64.0 / c.width - 0.5, (o + 0.5) * 48.0 / c.height - 0.5);
        const std::uint32_t x = c.mirrored ? black.width - 1 - 6 - i : 6 + i;
        const std::uint8_t* got = pixel(out, x, 4 + o);
        for (int ch = 0; ch < 3; ++ch) {
          ASSERT_NEAR(got[ch], (1.0 - k) * 255.0, 1.0) << o << "," << i;
        }
      }
    }
  }
}

TEST_F(EyeContactDraw, MirroredPlanIsTheMirrorOfThePlainOne) {
  const gaze::EyeWarp warp = random_warp(4);
  VideoFrame direct = frame_;
  draw(direct, plan_of(warp, kTop, kLeft, kHeight, kWidth, true), 0.8f);
  VideoFrame flipped = mirrored(frame_);
  draw(flipped, plan_of(warp, kTop, kLeft, kHeight, kWidth, false), 0.8f);
  EXPECT_EQ(mirrored(flipped).data, direct.data);
  EXPECT_GT(diff(direct, frame_).colour, 0u);
}

TEST_F(EyeContactDraw, NothingHappensOutsideWhatIsDrawable) {
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  gaze::EyeWarp nan_warp = uniform_warp(0.5f, 0.5f, 0.5f);
  nan_warp.flow.fill(kNaN);
  gaze::EyeWarp nan_keep = uniform_warp(0.5f, 0.5f, 0.5f);
  nan_keep.keep.fill(kNaN);
  struct Case {
    const char* name;
    EyePlan plan;
    float strength;
  };
  const gaze::EyeWarp white = uniform_warp(0, 0, 0);
  const Case kCases[] = {
      {"strength 0", plan_of(white, kTop, kLeft, kHeight, kWidth, false), 0.0f},
      {"negative strength", plan_of(white, kTop, kLeft, kHeight, kWidth, false), -1.0f},
      {"NaN strength", plan_of(white, kTop, kLeft, kHeight, kWidth, false), kNaN},
      {"NaN displacement", plan_of(nan_warp, kTop, kLeft, kHeight, kWidth, false), 1.0f},
      {"NaN keep share", plan_of(nan_keep, kTop, kLeft, kHeight, kWidth, false), 1.0f},
      {"one row too low", plan_of(white, 40, kLeft, kHeight, kWidth, false), 1.0f},
      {"one column too far", plan_of(white, kTop, 50, kHeight, kWidth, false), 1.0f},
      {"one column too far, mirrored", plan_of(white, kTop, 50, kHeight, kWidth, true), 1.0f},
      {"top that wraps in 32 bits", plan_of(white, big, kLeft, 2, kWidth, false), 1.0f},
      {"left that wraps in 32 bits", plan_of(white, kTop, big, kHeight, 2, true), 1.0f},
      {"no rows", plan_of(white, kTop, kLeft, 0, kWidth, false), 1.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoFrame out = frame_;
    draw(out, c.plan, c.strength);
    EXPECT_EQ(out.data, frame_.data);
  }

  // The same plans that fit exactly do draw.
  VideoFrame out = frame_;
  draw(out, plan_of(white, 60 - kHeight, 80 - kWidth, kHeight, kWidth, true), 1.0f);
  EXPECT_GT(diff(out, frame_).colour, 0u);
}

TEST_F(EyeContactDraw, BytesDoNotDependOnTheThreadCount) {
  // A crop of many rows, so that the rows are shared out when threads are there.
  const VideoFrame big = random_frame(300, 260, 8, 4);
  const EyePlan p = plan_of(random_warp(9), 5, 7, 250, 280, false);
  VideoFrame many = big;
  draw(many, p, 0.9f);
  VideoFrame one = big;
  tbb::task_arena arena(1);
  arena.execute([&] { draw(one, p, 0.9f); });
  EXPECT_EQ(one.data, many.data);
}

TEST(EyeContactApply, EasesInWithFrameTimestamps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Step {
    std::uint64_t seen, t;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double seconds;  // eased time in all
  };
  const Case kCases[] = {
      {"the first frame counts 1/30 s", {{kT0, kT0}}, 1.0 / 30.0},
      {"40 ms apart", {{kT0, kT0}, {kT0 + 40'000, kT0 + 40'000}}, 1.0 / 30.0 + 0.04},
      {"a repeated timestamp counts 1/30 s", {{kT0, kT0}, {kT0, kT0}}, 2.0 / 30.0},
      {"a timestamp going back counts 1/30 s",
       {{kT0, kT0}, {kT0 - 100'000, kT0 - 100'000}, {kT0 - 60'000, kT0 - 60'000}},
       2.0 / 30.0 + 0.04},
      {"a long gap counts 0.5 s",
       {{kT0, kT0}, {kT0 + 10'000'000, kT0 + 10'000'000}},
       1.0 / 30.0 + 0.5},
      {"the longest gap counts 0.5 s", {{0, 0}, {kMax, kMax}}, 1.0 / 30.0 + 0.5},
      {"a sighting after the frame is fresh", {{kT0 + 900'000, kT0}}, 1.0 / 30.0},
      {"a sighting 0.25 s old is fresh", {{kT0, kT0}, {kT0, kT0 + 250'000}}, 1.0 / 30.0 + 0.25},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EyeContact eyes;
    VideoFrame frame = random_frame(kSide, kSide, 1);
    for (const Step& s : c.steps) {
      observe(eyes, kLeftEye, kRightEye, s.seen);
      apply(eyes, frame, s.t);
      EXPECT_EQ(eyes.painted_at(), s.t);
    }
    EXPECT_NEAR(eyes.strength(), eased_for(c.seconds), 1e-6);
  }
  // About a fifth of the way on the first corrected frame.
  EXPECT_NEAR(eased_for(1.0 / 30.0), 0.1993, 1e-4);
}

TEST(EyeContactApply, StaleOrMissingSightingsCutTheCorrection) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> seen;  // none: no sighting since the ramp's last one
    bool with_eyes;
    std::uint64_t t;
    bool corrects;
  };
  const std::uint64_t last = kT0 + 2 * kFrame;
  const Case kCases[] = {
      {"fresh", last + kFrame, true, last + kFrame, true},
      {"0.25 s after the sighting", std::nullopt, true, last + 250'000, true},
      {"0.250001 s after the sighting", std::nullopt, true, last + 250'001, false},
      {"a sighting without eyes", last + kFrame, false, last + kFrame, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EyeContact eyes;
    VideoFrame frame = random_frame(kSide, kSide, 2, 8);
    for (std::uint64_t t = kT0; t <= last; t += kFrame) {
      observe(eyes, kLeftEye, kRightEye, t);
      apply(eyes, frame, t);
    }
    ASSERT_GT(eyes.strength(), 0.4f);
    if (c.seen) {
      if (c.with_eyes) {
        observe(eyes, kLeftEye, kRightEye, *c.seen);
      } else {
        eyes.observe({}, *c.seen);
      }
    }
    const VideoFrame before = frame;
    apply(eyes, frame, c.t);
    if (c.corrects) {
      EXPECT_GT(eyes.strength(), 0.5f);
      EXPECT_GT(diff(frame, before).colour, 0u);
    } else {
      EXPECT_EQ(eyes.strength(), 0.0f);
      EXPECT_EQ(frame.data, before.data);
    }
  }

  EyeContact never_seen;
  VideoFrame frame = random_frame(kSide, kSide, 2);
  const VideoFrame before = frame;
  apply(never_seen, frame, kT0);
  EXPECT_EQ(never_seen.strength(), 0.0f);
  EXPECT_EQ(frame.data, before.data);
  EXPECT_EQ(never_seen.painted_at(), kT0);
}

TEST(EyeContactApply, EveryGateCutsTheCorrectionAndLeavesTheFrame) {
  struct Case {
    const char* name;
    Outline left, right;
    bool corrects;
  };
  const Case kCases[] = {
      {"both 40 wide", kLeftEye, kRightEye, true},
      {"14.0 pixels wide", eye_at(60, 128, 14.0f, 5), eye_at(150, 128, 14.0f, 5), true},
      {"13.9 pixels wide", eye_at(60, 128, 13.9f, 5), eye_at(150, 128, 14.0f, 5), false},
      {"widths 20 and 33", eye_at(60, 128, 20, 6), eye_at(150, 128, 33, 8), true},
      {"widths 20 and 34", eye_at(60, 128, 20, 6), eye_at(150, 128, 34, 8), false},
      {"one eye nearly closed", kLeftEye, eye_at(150, 128, 40, 4.6f), false},
      {"touching every edge", eye_at(10, 26.25f, 40, 12), eye_at(205, 237.25f, 40, 12), true},
      {"left crop beyond the left edge", eye_at(8, 128, 40, 12), kRightEye, false},
      {"right crop beyond the right edge", kLeftEye, eye_at(206, 128, 40, 12), false},
      {"a crop beyond the top", eye_at(60, 25, 40, 12), kRightEye, false},
      {"a crop beyond the bottom", kLeftEye, eye_at(150, 238.25f, 40, 12), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EyeContact eyes;
    VideoFrame frame = random_frame(kSide, kSide, 3, 8);
    observe(eyes, kLeftEye, kRightEye, kT0);
    apply(eyes, frame, kT0);
    const float ramped = eyes.strength();
    ASSERT_GT(ramped, 0.0f);

    observe(eyes, c.left, c.right, kT0 + kFrame);
    const VideoFrame before = frame;
    apply(eyes, frame, kT0 + kFrame);
    if (c.corrects) {
      EXPECT_GT(eyes.strength(), ramped);
    } else {
      EXPECT_EQ(eyes.strength(), 0.0f);
      EXPECT_EQ(frame.data, before.data);
    }
  }
}

TEST(EyeContactApply, AfterACutTheCorrectionEasesInFromNothing) {
  EyeContact eyes;
  VideoFrame frame = random_frame(kSide, kSide, 4);
  std::uint64_t t = kT0;
  for (int k = 0; k < 5; ++k, t += kFrame) {
    observe(eyes, kLeftEye, kRightEye, t);
    apply(eyes, frame, t);
  }
  // A closed eye cuts at once; the failed frame still counts as painted.
  observe(eyes, kLeftEye, eye_at(150, 128, 40, 2), t);
  apply(eyes, frame, t);
  EXPECT_EQ(eyes.strength(), 0.0f);
  EXPECT_EQ(eyes.painted_at(), t);
  observe(eyes, kLeftEye, kRightEye, t + 20'000);
  apply(eyes, frame, t + 20'000);
  EXPECT_NEAR(eyes.strength(), eased_for(0.02), 1e-6);
}

TEST(EyeContactApply, MirrorKeepsTheLeftMostOutlineUnmirrored) {
  struct Case {
    bool mirror;
    std::uint32_t first_left, second_left;
  };
  // Unmirrored: the left eye (corners 60, 100) is first, the right eye (150, 190) is planned in
  // the mirrored frame at 65..105. Mirrored output: the camera's right eye lies at 66..106 and
  // comes first, unmirrored; the left eye at 156..196 is 59..99 in the mirrored frame.
  const Case kCases[] = {{false, 50, 55}, {true, 56, 49}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mirror ? "mirror" : "no mirror");
    EyeContact eyes;
    VideoFrame frame = random_frame(kSide, kSide, 5);
    observe(eyes, kLeftEye, kRightEye, kT0);
    apply(eyes, frame, kT0, c.mirror);
    ASSERT_GT(eyes.strength(), 0.0f);
    EXPECT_FALSE(eyes.plans()[0].mirrored);
    EXPECT_EQ(eyes.plans()[0].left, c.first_left);
    EXPECT_TRUE(eyes.plans()[1].mirrored);
    EXPECT_EQ(eyes.plans()[1].left, c.second_left);
  }
}

TEST(EyeContactApply, UnreadableFrameIsLeftAlone) {
  EyeContact eyes;
  VideoFrame frame = random_frame(kSide, kSide, 6);
  frame.data.resize(frame.data.size() / 2);
  const VideoFrame before = frame;
  observe(eyes, kLeftEye, kRightEye, kT0);
  apply(eyes, frame, kT0);
  EXPECT_EQ(eyes.strength(), 0.0f);
  EXPECT_EQ(frame.data, before.data);
}

TEST(EyeContactApply, ObserveReplacesAndResetEmpties) {
  EyeContact eyes;
  const std::vector<EyePair> three(3, camera_pair(kLeftEye, kRightEye));
  eyes.observe(three, kT0);
  EXPECT_EQ(eyes.pairs(), three);
  EXPECT_EQ(eyes.seen_at(), kT0);
  const std::vector<EyePair> one = {camera_pair(kRightEye, kLeftEye)};
  eyes.observe(one, kT0 + 1);
  EXPECT_EQ(eyes.pairs(), one);
  EXPECT_EQ(eyes.seen_at(), kT0 + 1);

  VideoFrame frame = random_frame(kSide, kSide, 7);
  apply(eyes, frame, kT0 + 1);
  ASSERT_GT(eyes.strength(), 0.0f);
  eyes.reset();
  EXPECT_EQ(eyes.strength(), 0.0f);
  EXPECT_FALSE(eyes.seen_at().has_value());
  EXPECT_FALSE(eyes.painted_at().has_value());
  EXPECT_TRUE(eyes.pairs().empty());
  EXPECT_GE(eyes.pairs().capacity(), 3u);  // storage kept for the next sightings

  // After a reset nothing is drawn until a new sighting, and easing starts from the first step.
  const VideoFrame before = frame;
  apply(eyes, frame, kT0 + 2);
  EXPECT_EQ(frame.data, before.data);
  observe(eyes, kLeftEye, kRightEye, kT0 + 3);
  eyes.reset();
  eyes.observe(one, kT0 + 4);
  apply(eyes, frame, kT0 + 4);
  EXPECT_NEAR(eyes.strength(), eased_for(1.0 / 30.0), 1e-6);
}

// A painted eye for the trained network: skin, an almond opening between two lid curves, white,
// an iris with a darker ring, its pupil and a highlight, and a lash line. `look_down` lowers the
// iris (in eye widths) and with it the upper lid, as a gaze at a screen below the camera does.
struct PaintedEye {
  float cx, cy, width;
  float look_down = 0.0f;

  static constexpr float kUpper = 0.25f;  // lid heights at the middle, in eye widths
  static constexpr float kLower = 0.13f;

  // The upper lid follows a downward gaze by a little over half the iris's drop, as it does
  // in a real eye.
  float upper(float t) const {
    return cy - (kUpper - 0.55f * look_down) * width * (1.0f - 4.0f * t * t);
  }
  float lower(float t) const { return cy + kLower * width * (1.0f - 4.0f * t * t); }
  float iris_y() const { return cy + look_down * width; }

  // The outline a face tracker would give: the corners and the lids at a third and two thirds.
  Outline outline() const {
    const float x0 = cx - width / 2.0f;
    const float third = width / 3.0f;
    const float t = 1.0f / 6.0f;
    return {{{x0, cy},
             {x0 + third, upper(-t)},
             {x0 + 2.0f * third, upper(t)},
             {x0 + width, cy},
             {x0 + 2.0f * third, lower(t)},
             {x0 + third, lower(-t)}}};
  }

  // Whether (x, y) shows the iris (or pupil) of this eye.
  bool iris_at(float x, float y) const {
    const float t = (x - cx) / width;
    const float r = std::hypot(x - cx, y - iris_y());
    return std::fabs(t) < 0.5f && y > upper(t) && y < lower(t) && r < 0.2f * width;
  }

  void paint(VideoFrame& f) const {
    for (std::uint32_t y = 0; y < f.height; ++y) {
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const float px = static_cast<float>(x);
        const float py = static_cast<float>(y);
        const float t = (px - cx) / width;
        if (std::fabs(t) > 0.75f || std::fabs(py - cy) > 0.6f * width) continue;
        float rgb[3] = {200, 150, 120};  // skin
        const bool open = std::fabs(t) < 0.5f && py > upper(t) && py < lower(t);
        if (open) {
          const float r = std::hypot(px - cx, py - iris_y()) / width;
          const float white[3] = {235, 230, 225};
          const float iris[3] = {r > 0.17f ? 70.0f : 110.0f, r > 0.17f ? 45.0f : 70.0f,
                                 r > 0.17f ? 25.0f : 40.0f};
          const float* c = r < 0.085f ? nullptr : r < 0.2f ? iris : white;
          for (int ch = 0; ch < 3; ++ch) rgb[ch] = c ? c[ch] : 15.0f;
          if (std::hypot(px - cx + 0.05f * width, py - iris_y() + 0.05f * width) < 0.03f * width)
            rgb[0] = rgb[1] = rgb[2] = 250.0f;
        }
        if (std::fabs(t) < 0.52f && std::fabs(py - upper(std::clamp(t, -0.5f, 0.5f))) < 1.5f)
          rgb[0] = rgb[1] = rgb[2] = 30.0f;  // lashes
        std::uint8_t* p = f.data.data() + y * f.stride + x * 4;
        p[0] = static_cast<std::uint8_t>(rgb[2]);
        p[1] = static_cast<std::uint8_t>(rgb[1]);
        p[2] = static_cast<std::uint8_t>(rgb[0]);
      }
    }
  }
};

// A frame of two painted eyes 40 pixels wide, corrected at full strength (frames of 1/30 s
// until the easing has all but finished); the eyes and the frame before and after.
struct Corrected {
  PaintedEye left, right;
  VideoFrame before, after;
  std::array<EyePlan, 2> plans;
};
Corrected correct_painted(float look_down) {
  Corrected c{{80, 128, 40, look_down}, {176, 128, 40, look_down}, {}, {}, {}};
  c.before = VideoFrame::new_bgra(kSide, kSide, 0);
  for (std::size_t i = 0; i < c.before.data.size(); i += 4) {
    c.before.data[i] = 120;
    c.before.data[i + 1] = 150;
    c.before.data[i + 2] = 200;
    c.before.data[i + 3] = 255;
  }
  c.left.paint(c.before);
  c.right.paint(c.before);
  EyeContact eyes;
  for (int k = 0; k < 30; ++k) {
    c.after = c.before;
    const std::uint64_t t = kT0 + k * kFrame;
    observe(eyes, c.left.outline(), c.right.outline(), t);
    apply(eyes, c.after, t);
  }
  EXPECT_GT(eyes.strength(), 0.99f);
  c.plans = eyes.plans();
  return c;
}

// Mean absolute change per colour byte over both eyes' crops.
double mean_change(const Corrected& c) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const EyePlan& p : c.plans) {
    for (std::uint32_t o = 0; o < p.height; ++o) {
      for (std::uint32_t i = 0; i < p.width; ++i) {
        const std::uint32_t x = p.mirrored ? kSide - 1 - p.left - i : p.left + i;
        for (int ch = 0; ch < 3; ++ch, ++n)
          sum += std::abs(pixel(c.after, x, p.top + o)[ch] - pixel(c.before, x, p.top + o)[ch]);
      }
    }
  }
  return sum / static_cast<double>(n);
}

// The mean row of the dark iris pixels of an eye in a frame (within the eye's own box).
double iris_row(const VideoFrame& f, const PaintedEye& eye) {
  double sum = 0.0;
  double n = 0.0;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const float t = (static_cast<float>(x) - eye.cx) / eye.width;
      if (std::fabs(t) > 0.5f || std::fabs(static_cast<float>(y) - eye.cy) > 0.4f * eye.width)
        continue;
      const std::uint8_t* p = pixel(f, x, y);
      const double dark = std::max(0.0, 160.0 - (p[0] + p[1] + p[2]) / 3.0);
      sum += dark * y;
      n += dark;
    }
  }
  return n > 0.0 ? sum / n : 0.0;
}

// The trained network leaves an eye that already looks into the camera nearly as it is: on
// average at most this many levels per colour byte of the crops at full strength, and its iris
// moved by at most this many pixels (a quarter of the lift that an eye of this size looking at
// the screen needs).
constexpr double kMaxCameraChange = 6.0;
constexpr double kMaxCameraIrisShift = 1.0;

TEST(EyeContactTrained, AnEyeLookingIntoTheCameraBarelyChanges) {
  const Corrected c = correct_painted(0.0f);
  const double change = mean_change(c);
  RecordProperty("mean_change", std::to_string(change));
  EXPECT_LE(change, kMaxCameraChange);
  for (int e = 0; e < 2; ++e) {
    const PaintedEye& eye = e == 0 ? c.left : c.right;
    const double shift = iris_row(c.after, eye) - iris_row(c.before, eye);
    RecordProperty(e == 0 ? "first_iris_shift" : "second_iris_shift", std::to_string(shift));
    EXPECT_LE(std::fabs(shift), kMaxCameraIrisShift) << (e == 0 ? "first eye" : "second eye");
  }
}

// An eye looking 13 degrees below the camera (its iris lowered by sin 13 degrees of an eyeball
// of 0.42 eye widths) is lifted towards where an eye looking into the camera has it.
TEST(EyeContactTrained, AnEyeLookingAtTheScreenIsLiftedTowardsTheCamera) {
  const float down = 0.42f * std::sin(13.0f * 3.14159265f / 180.0f);
  const Corrected c = correct_painted(down);
  const Corrected camera = correct_painted(0.0f);
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e == 0 ? "first eye" : "second eye");
    const PaintedEye& eye = e == 0 ? c.left : c.right;
    const double before = iris_row(c.before, eye);
    const double after = iris_row(c.after, eye);
    const double goal = iris_row(camera.before, e == 0 ? camera.left : camera.right);
    RecordProperty(e == 0 ? "first_lift_share" : "second_lift_share",
                   std::to_string((before - after) / (before - goal)));
    // At least a third of the way up, and not past the camera's place by more than a pixel.
    EXPECT_LT(after, before - (before - goal) / 3.0) << before << " -> " << after << ", " << goal;
    EXPECT_GT(after, goal - 1.0);
  }
}

TEST(EyeContactApply, BytesDoNotDependOnTheThreadCount) {
  const VideoFrame original = random_frame(kSide, kSide, 9, 4);
  const auto run = [&](VideoFrame& frame) {
    EyeContact eyes;
    for (int k = 0; k < 3; ++k) {
      observe(eyes, kLeftEye, kRightEye, kT0 + k * kFrame);
      apply(eyes, frame, kT0 + k * kFrame, k == 1);
    }
    return eyes.strength();
  };
  VideoFrame many = original;
  const float strength_many = run(many);
  VideoFrame one = original;
  float strength_one = 0.0f;
  tbb::task_arena arena(1);
  arena.execute([&] { strength_one = run(one); });
  EXPECT_EQ(one.data, many.data);
  EXPECT_EQ(strength_one, strength_many);
  EXPECT_GT(diff(many, original).colour, 0u);
}

}  // namespace
}  // namespace orvanta::engine::eyecontact
