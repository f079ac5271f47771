#include "orvanta/engine/matte.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "orvanta/core/numeric.h"
#include "test_frames.h"

namespace orvanta::engine::matte {
namespace {

using test_frames::uniform_mask;

constexpr float kFrameMs = 33.333f;

Mask random_mask(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Mask m = uniform_mask(w, h, 0);
  for (auto& b : m.data) b = static_cast<std::uint8_t>(rng());
  return m;
}

LumaGrid flat_grid(std::uint32_t w, std::uint32_t h, float value) {
  return LumaGrid{w, h, std::vector<float>(std::size_t{w} * h, value)};
}

// A frame of one grey level per pixel (B = G = R, so the grey level is the value itself).
VideoFrame grey_frame(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> values,
                      std::size_t padding = 0) {
  VideoFrame f;
  f.width = w;
  f.height = h;
  f.stride = std::size_t{w} * 4 + padding;
  f.data.assign(f.stride * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      p[0] = p[1] = p[2] = values[std::size_t{y} * w + x];
      p[3] = 255;
    }
  return f;
}

double blend(double dt, double tc) {
  return 1.0 - std::exp(-dt / tc);
}

double smooth(double a, double b, double x) {
  const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// ---- parameters ----

TEST(MatteParams, FollowTheSlidersThroughTheirAnchors) {
  struct Case {
    const char* name;
    core::Cutout cutout;
    MatteParams want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"default", {0.5f, 0.5f, 0.5f}, {0.22f, 0.88f, 0.85f, 6.0f, 80.0f}},
      {"all 0", {0.0f, 0.0f, 0.0f}, {0.025f, 0.975f, 0.25f, 2.0f, 20.0f}},
      {"all 1", {1.0f, 1.0f, 1.0f}, {0.4f, 0.8f, 1.0f, 12.0f, 240.0f}},
      {"quarter", {0.25f, 0.25f, 0.25f}, {0.1225f, 0.9275f, 0.55f, 4.0f, 50.0f}},
      {"three quarters", {0.75f, 0.75f, 0.75f}, {0.31f, 0.84f, 0.925f, 9.0f, 160.0f}},
      {"NaN is the middle", {nan, nan, nan}, {0.22f, 0.88f, 0.85f, 6.0f, 80.0f}},
      {"out of range is bounded", {-3.0f, 7.0f, -0.5f}, {0.025f, 0.975f, 0.25f, 12.0f, 20.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MatteParams p = MatteParams::from_cutout(c.cutout);
    EXPECT_FLOAT_EQ(p.curve_low, c.want.curve_low);
    EXPECT_FLOAT_EQ(p.curve_high, c.want.curve_high);
    EXPECT_FLOAT_EQ(p.curve_mix, c.want.curve_mix);
    EXPECT_FLOAT_EQ(p.radius, c.want.radius);
    EXPECT_FLOAT_EQ(p.still_ms, c.want.still_ms);
  }
  // The middle and the low anchors are met exactly, not merely nearly.
  EXPECT_EQ(MatteParams::from_cutout({}), (MatteParams{0.22f, 0.88f, 0.85f, 6.0f, 80.0f}));
  EXPECT_EQ(MatteParams::from_cutout({0, 0, 0}), (MatteParams{0.025f, 0.975f, 0.25f, 2.0f, 20.0f}));
  EXPECT_EQ(MatteParams::from_cutout({0, 0, 0.25f}).still_ms, 50.0f);
}

TEST(MatteClock, ElapsedMillisecondsOrOneFrame) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> clock;
    std::uint64_t now;
    float want;
  };
  const Case cases[] = {
      {"first mask", std::nullopt, 5'000'000, 33.333f},
      {"later frame", 1'000'000, 1'040'000, 40.0f},
      {"same timestamp", 1'000'000, 1'000'000, 33.333f},
      {"timestamp went back", 1'000'000, 900'000, 33.333f},
      {"long gap", 0, 3'000'000'000, 3'000'000.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = c.clock;
    EXPECT_FLOAT_EQ(advance_clock(clock, c.now), c.want);
    EXPECT_EQ(clock, c.now);
  }
}

// ---- luma grid ----

TEST(LumaGrid, MeanGreyOfEverySecondRowAndColumn) {
  struct Case {
    const char* name;
    VideoFrame frame;
    std::uint32_t gw, gh;
    std::vector<float> want;
  };
  // Odd rows and odd columns white: the samples (even, even) are all black.
  std::vector<std::uint8_t> checks(16, 255);
  for (int y = 0; y < 4; y += 2)
    for (int x = 0; x < 4; x += 2) checks[y * 4 + x] = 0;
  const Case cases[] = {
      {"every second pixel", grey_frame(4, 4, checks), 1, 1, {0.0f}},
      {"cells split the columns",
       grey_frame(8, 1, {0, 10, 20, 30, 40, 50, 60, 70}),
       2,
       1,
       {10, 50}},
      {"more cells than columns", grey_frame(2, 1, {0, 100}), 4, 1, {0, 0, 100, 100}},
      {"rows alike", grey_frame(1, 4, {10, 0, 30, 0}, 8), 1, 2, {10, 30}},
      {"zero grid raised to 1", grey_frame(2, 2, {4, 4, 4, 4}), 0, 0, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LumaGrid g = luma_grid(c.frame, c.gw, c.gh);
    EXPECT_EQ(g.width, std::max(c.gw, 1u));
    EXPECT_EQ(g.height, std::max(c.gh, 1u));
    EXPECT_EQ(g.cells, c.want);
  }
}

TEST(LumaGrid, GreyLevelWeighsRedGreenBlue) {
  VideoFrame f = grey_frame(2, 2, {0, 0, 0, 0});
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = 50;       // B
    f.data[i + 1] = 100;  // G
    f.data[i + 2] = 200;  // R
  }
  // (77 x 200 + 150 x 100 + 29 x 50) >> 8
  EXPECT_EQ(luma_grid(f, 1, 1).cells, std::vector<float>{124.0f});
}

TEST(LumaGrid, UnreadableFrameGivesZeros) {
  VideoFrame f = grey_frame(8, 8, std::vector<std::uint8_t>(64, 200));
  f.data.resize(f.stride * 7 + 4 * 8 - 1);
  EXPECT_EQ(luma_grid(f, 2, 2).cells, std::vector<float>(4, 0.0f));
  EXPECT_EQ(luma_grid(VideoFrame{}, 3, 1).cells, std::vector<float>(3, 0.0f));
}

TEST(LumaGrid, ALastRowWithoutPaddingIsRead) {
  // The last row needs only its pixels, not a whole stride.
  VideoFrame f = grey_frame(8, 8, std::vector<std::uint8_t>(64, 200), 12);
  f.data.resize(f.stride * 7 + 4 * 8);
  EXPECT_EQ(luma_grid(f, 2, 2).cells, std::vector<float>(4, 200.0f));
}

// ---- motion gate ----

TEST(MotionGate, MotionBoundaries) {
  struct Case {
    float change;
    float gate;
  };
  const Case cases[] = {{4.0f, 0.0f},  {5.0f, 0.0f},  {10.0f, 0.5f}, {14.0f, 0.972f},
                        {15.0f, 1.0f}, {40.0f, 1.0f}, {-15.0f, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    MotionGate g;
    g.update(flat_grid(1, 1, 100.0f), kFrameMs);
    EXPECT_EQ(g.gate(), std::vector<float>{0.0f});
    g.update(flat_grid(1, 1, 100.0f + c.change), kFrameMs);
    EXPECT_NEAR(g.gate()[0], c.gate, 1e-6);
  }
}

TEST(MotionGate, ReachesTwoCellsSoftensOverOneAndFades) {
  MotionGate g;
  LumaGrid grid = flat_grid(7, 1, 50.0f);
  g.update(grid, kFrameMs);
  grid.cells[0] = 80.0f;
  g.update(grid, kFrameMs);
  // Spread 1, 1, 1, 0, 0, 0, 0; then the 3-cell mean cut at the edge.
  const std::vector<float> moved = {1.0f, 1.0f, 2.0f / 3, 1.0f / 3, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_NEAR(g.gate()[i], moved[i], 1e-6) << i;
  // Nothing moves now: the gate holds with memory exp(-dt / 50).
  g.update(grid, 50.0f);
  for (std::size_t i = 0; i < moved.size(); ++i)
    EXPECT_NEAR(g.gate()[i], moved[i] * std::exp(-1.0), 1e-6) << i;
}

TEST(MotionGate, TwoDimensionalReachIsCutAtTheEdges) {
  MotionGate g;
  LumaGrid grid = flat_grid(7, 7, 0.0f);
  g.update(grid, kFrameMs);
  grid.cells[3 * 7 + 3] = 200.0f;
  g.update(grid, kFrameMs);
  // Only (1, 1) of the corner's 2 x 2 neighbourhood lies within two cells of the centre.
  EXPECT_NEAR(g.gate()[0], 0.25f, 1e-6);
  EXPECT_NEAR(g.gate()[3 * 7 + 3], 1.0f, 1e-6);
  EXPECT_NEAR(g.gate()[3 * 7 + 0], 0.5f, 1e-6);  // (0, 3): spread at x = 1 only
}

TEST(MotionGate, NewGridSizeStartsOver) {
  MotionGate g;
  g.update(flat_grid(2, 1, 0.0f), kFrameMs);
  g.update(flat_grid(2, 1, 90.0f), kFrameMs);
  EXPECT_EQ(g.gate(), (std::vector<float>{1.0f, 1.0f}));
  g.update(flat_grid(3, 1, 0.0f), kFrameMs);
  EXPECT_EQ(g.gate(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  g.forget_previous();
  g.update(flat_grid(3, 1, 90.0f), kFrameMs);
  EXPECT_EQ(g.gate(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  // A grid whose cells do not fill its size is ignored.
  g.update(LumaGrid{3, 2, {1.0f}}, kFrameMs);
  EXPECT_EQ(g.width(), 3u);
  EXPECT_EQ(g.height(), 1u);
}

// The gate as it is defined, one window at a time: the largest change within two cells (cut at
// the grid's edges, NaN changes passed over) through the motion step, then the mean of those
// within one cell, added row by row, held against the faded gate.
std::vector<float> gate_by_windows(const LumaGrid& now, const std::vector<float>& before,
                                   const std::vector<float>& gate, float elapsed_ms) {
  const std::size_t w = now.width, h = now.height;
  const auto step = [](float x) {
    const float t = std::clamp((x - 5.0f) / (15.0f - 5.0f), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
  };
  std::vector<float> spread(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      float most = 0.0f;
      for (std::size_t v = y > 2 ? y - 2 : 0; v < std::min(y + 3, h); ++v)
        for (std::size_t u = x > 2 ? x - 2 : 0; u < std::min(x + 3, w); ++u)
          most = std::max(most, std::fabs(now.cells[v * w + u] - before[v * w + u]));
      spread[y * w + x] = step(most);
    }
  const float memory = std::exp(-std::max(elapsed_ms, 1.0f) / 50.0f);
  std::vector<float> out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      float sum = 0.0f;
      std::size_t cells = 0;
      for (std::size_t v = y > 0 ? y - 1 : 0; v < std::min(y + 2, h); ++v)
        for (std::size_t u = x > 0 ? x - 1 : 0; u < std::min(x + 2, w); ++u, ++cells)
          sum += spread[v * w + u];
      out[y * w + x] = std::max(sum / static_cast<float>(cells), gate[y * w + x] * memory);
    }
  return out;
}

// The gate takes its largest changes a row and then a column at a time, on the calling thread
// for small grids and over the workers for large ones, eight cells at a time where the processor
// allows or one by one; on every shape, with NaN cells among noisy ones and over several steps,
// it must match the window-by-window definition bit for bit.
TEST(MotionGate, MatchesTheGateWindowByWindow) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"one cell", 1, 1},
      {"one row", 9, 1},
      {"one column", 1, 8},
      {"narrower than reach", 3, 4},
      {"engine's grid", 64, 36},
      {"grid spread over workers", 181, 97},
      {"two blocks and a tail", 19, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = std::size_t{c.width} * c.height;
    std::mt19937 rng(c.width * 31 + c.height);
    std::uniform_real_distribution<float> grey(0.0f, 255.0f);
    LumaGrid grid = flat_grid(c.width, c.height, 0.0f);
    for (float& v : grid.cells) v = grey(rng);
    MotionGate g;
    g.update(grid, kFrameMs);
    std::vector<float> gate(count, 0.0f);
    const float steps[] = {kFrameMs, 5.0f, 0.0f, 120.0f};
    for (const float dt : steps) {
      const std::vector<float> before = grid.cells;
      // Small changes near the motion boundaries, large ones, and a NaN now and then.
      for (float& v : grid.cells) {
        const std::uint32_t pick = rng() % 8;
        v = pick == 0 ? std::numeric_limits<float>::quiet_NaN()
                      : (std::isnan(v) ? 100.0f : v) + static_cast<float>(pick) * 2.5f - 8.0f;
      }
      gate = gate_by_windows(grid, before, gate, dt);
      for (const bool wide : {true, false}) {
        allow_wide_vectors(wide);
        for (const int workers : {1, 8}) {
          tbb::task_arena arena(workers);
          MotionGate copy = g;
          arena.execute([&] { copy.update(grid, dt); });
          ASSERT_EQ(copy.gate(), gate)
              << workers << " worker(s), step " << dt << (wide ? ", wide" : ", narrow");
        }
      }
      allow_wide_vectors(true);
      g.update(grid, dt);
    }
  }
}

// ---- temporal filter ----

class MatteFilterTest : public testing::Test {
 protected:
  // A 4 x 4 mask uses a 1 x 1 grid.
  const std::vector<float>& feed(std::uint8_t value, float luma, float dt = kFrameMs,
                                 float still_ms = 80.0f) {
    const LumaGrid grid = flat_grid(1, 1, luma);
    return filter.apply(uniform_mask(4, 4, value), &grid, dt, still_ms);
  }
  MatteFilter filter;
};

TEST_F(MatteFilterTest, FirstMaskIsTakenAsItIs) {
  const Mask m = random_mask(9, 5, 1);
  const auto& h = filter.apply(m, nullptr, kFrameMs, 80.0f);
  ASSERT_EQ(h.size(), m.data.size());
  for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i], m.data[i] / 255.0f);
  // And again after a size change.
  const Mask other = random_mask(5, 9, 2);
  const auto& h2 = filter.apply(other, nullptr, kFrameMs, 80.0f);
  for (std::size_t i = 0; i < h2.size(); ++i) EXPECT_EQ(h2[i], other.data[i] / 255.0f);
  EXPECT_EQ(filter.width(), 5u);
  EXPECT_EQ(filter.height(), 9u);
}

TEST_F(MatteFilterTest, SmallChangeSettlesWithTheStillTime) {
  feed(100, 50.0f);
  // 10 / 255 is within the noise band of 0.04.
  const float got = feed(110, 50.0f)[5];
  const double want = 100 / 255.0 + 10 / 255.0 * blend(33.333, 80);
  EXPECT_NEAR(got, want, 1e-6);
}

TEST_F(MatteFilterTest, StillPictureJoinsSlowlyAndLeavesFaster) {
  feed(0, 50.0f);
  const float joined = feed(255, 50.0f)[0];
  EXPECT_NEAR(joined, blend(33.333, 25 * 80), 1e-6);
  // The model insists until the pixel is half person, then lets go.
  float h = joined;
  for (int i = 0; i < 1000 && h < 0.5f; ++i) h = feed(255, 50.0f)[0];
  ASSERT_GE(h, 0.5f);
  const float left = feed(0, 50.0f)[0];
  const double leave = blend(33.333, 3 * 80);
  EXPECT_NEAR(left, h * (1 - leave), 1e-6);
  EXPECT_GT(leave, 7 * joined);
}

TEST_F(MatteFilterTest, MovingPictureFollowsALargeChangeAtOnce) {
  struct Case {
    float luma_change;
    double gate;
  };
  const Case cases[] = {{15.0f, 1.0}, {30.0f, 1.0}, {10.0f, 0.5}, {5.0f, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.luma_change);
    filter.forget();
    feed(0, 50.0f);
    const float got = feed(255, 50.0f + c.luma_change)[7];
    const double join = blend(33.333, 2000), fast = blend(33.333, 2);
    EXPECT_NEAR(got, join + (fast - join) * c.gate, 1e-6);
  }
}

TEST_F(MatteFilterTest, MidSizedChangeBlendsBetweenStillAndBig) {
  feed(0, 50.0f);
  // 26 / 255 lies between 0.04 and 0.18; the picture is still, so the big blend is the join.
  const float got = feed(26, 50.0f)[0];
  const double change = 26 / 255.0;
  const double still = blend(33.333, 80), big = blend(33.333, 2000);
  EXPECT_NEAR(got, change * (still + (big - still) * smooth(0.04, 0.18, change)), 1e-6);
}

TEST_F(MatteFilterTest, WithoutAGridTheChangeSizeAloneSetsTheSpeed) {
  for (std::uint8_t to : {std::uint8_t{5}, std::uint8_t{20}, std::uint8_t{40}, std::uint8_t{255}}) {
    SCOPED_TRACE(int{to});
    filter.forget();
    filter.apply(uniform_mask(3, 3, 0), nullptr, kFrameMs, 80.0f);
    const float got = filter.apply(uniform_mask(3, 3, to), nullptr, kFrameMs, 80.0f)[4];
    const double change = to / 255.0;
    const double s = change <= 0.04 ? -1 : smooth(0.04, 0.18, change);
    const double b = s < 0 ? blend(33.333, 80) : blend(33.333, 2 * s + 80 * (1 - s));
    EXPECT_NEAR(got, change * b, 1e-6);
  }
}

TEST_F(MatteFilterTest, TimeStepIsAtLeastOneMillisecond) {
  for (float dt : {std::numeric_limits<float>::quiet_NaN(), 0.0f, -5.0f, 1.0f}) {
    SCOPED_TRACE(dt);
    filter.forget();
    feed(100, 50.0f);
    EXPECT_NEAR(feed(105, 50.0f, dt)[0], 100 / 255.0 + 5 / 255.0 * blend(1, 80), 1e-6);
  }
}

TEST_F(MatteFilterTest, MotionOnlyWhereThePictureMoved) {
  // A 28 x 4 mask has a 7 x 1 grid; the picture moves in the leftmost cell only.
  LumaGrid grid = flat_grid(7, 1, 50.0f);
  filter.apply(uniform_mask(28, 4, 0), &grid, kFrameMs, 80.0f);
  grid.cells[0] = 100.0f;
  const auto& h = filter.apply(uniform_mask(28, 4, 255), &grid, kFrameMs, 80.0f);
  EXPECT_NEAR(h[0], blend(33.333, 2), 1e-6);
  EXPECT_NEAR(h[4 * 28 - 1], blend(33.333, 2000), 1e-6);
}

TEST_F(MatteFilterTest, GateFadesWithTheFilterTimeStep) {
  // The picture moves once (gate 1), then stands still: the next frame's gate is 1 x
  // exp(-dt / 50) with the filter's own time step (a NaN elapsed time counts as 1 ms).
  struct Case {
    float elapsed, dt;
  };
  const Case kCases[] = {
      {50.0f, 50.0}, {10.0f, 10.0}, {std::numeric_limits<float>::quiet_NaN(), 1.0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.elapsed);
    filter.forget();
    feed(0, 50.0f);
    feed(0, 80.0f);
    const float got = feed(255, 80.0f, c.elapsed)[0];
    const double join = blend(c.dt, 25 * 80), fast = blend(c.dt, 2);
    EXPECT_NEAR(got, join + (fast - join) * std::exp(-c.dt / 50), 1e-6);
  }
}

TEST_F(MatteFilterTest, MaskSizeChangeRestartsTheGateFromItsGrid) {
  // The grid keeps its 7 x 1 size while the mask goes from 28 to 29 columns. The rebuild drops
  // the motion seen before and starts the gate from the rebuild frame's grid, so a still picture
  // after it joins slowly, with no motion carried over.
  const LumaGrid still = flat_grid(7, 1, 50.0f);
  filter.apply(uniform_mask(28, 4, 0), &still, kFrameMs, 80.0f);
  const LumaGrid moved = flat_grid(7, 1, 100.0f);
  filter.apply(uniform_mask(28, 4, 0), &moved, kFrameMs, 80.0f);
  ASSERT_EQ(filter.motion().gate(), std::vector<float>(7, 1.0f));
  const LumaGrid again = flat_grid(7, 1, 150.0f);
  filter.apply(uniform_mask(29, 4, 0), &again, kFrameMs, 80.0f);
  EXPECT_EQ(filter.motion().gate(), std::vector<float>(7, 0.0f));
  const auto& h = filter.apply(uniform_mask(29, 4, 255), &again, kFrameMs, 80.0f);
  EXPECT_NEAR(h[0], blend(33.333, 25 * 80), 1e-6);
}

// The gate value at position `at` of a line of cells, mixed linearly between cell centres.
double between(const std::vector<double>& cells, double at) {
  const std::size_t i0 = static_cast<std::size_t>(std::floor(at));
  const std::size_t i1 = std::min(i0 + 1, cells.size() - 1);
  return cells[i0] + (cells[i1] - cells[i0]) * (at - static_cast<double>(i0));
}

TEST_F(MatteFilterTest, GateIsSampledBilinearlyBetweenCellCentres) {
  // A 28 x 20 mask has a 7 x 5 grid, 4 x 4 mask pixels per cell. The picture moves in cell
  // (0, 0) only, so the spread covers cells x <= 2, y <= 2 and the gate, its 3 x 3 mean, is
  // fx(x) x fy(y) with fx = 1, 1, 2/3, 1/3, 0, 0, 0 and fy = 1, 1, 2/3, 1/3, 0.
  const std::vector<double> fx = {1, 1, 2.0 / 3, 1.0 / 3, 0, 0, 0};
  const std::vector<double> fy = {1, 1, 2.0 / 3, 1.0 / 3, 0};
  LumaGrid grid = flat_grid(7, 5, 50.0f);
  filter.apply(uniform_mask(28, 20, 0), &grid, kFrameMs, 80.0f);
  grid.cells[0] = 100.0f;
  const std::vector<float> h = filter.apply(uniform_mask(28, 20, 255), &grid, kFrameMs, 80.0f);
  ASSERT_EQ(h.size(), 28u * 20);
  for (std::uint32_t cy = 0; cy < 5; ++cy)
    for (std::uint32_t cx = 0; cx < 7; ++cx)
      ASSERT_NEAR(filter.motion().gate()[cy * 7 + cx], fx[cx] * fy[cy], 1e-6) << cx << "," << cy;

  // Every change is 1, so each pixel blends by join + (fast - join) x gate.
  const double join = blend(33.333, 25 * 80), fast = blend(33.333, 2);
  const auto gate_at = [&](std::uint32_t x, std::uint32_t y) {
    return (h[y * 28 + x] - join) / (fast - join);
  };
  // Positions (x + 0.5) x 7 / 28 - 0.5 and (y + 0.5) x 5 / 20 - 0.5, clamped to the grid: a
  // sample without the -0.5 shift, or of the nearest cell, misses every one between centres.
  struct Case {
    std::uint32_t x, y;
    double gate;
  };
  const Case kCases[] = {
      {0, 0, 1.0},                          // before the first centre: clamped to cell (0, 0)
      {27, 19, 0.0},                        // past the last centre: clamped to cell (6, 4)
      {9, 0, 17.0 / 24},                    // x at 1.875: 1 + 0.875 x (2/3 - 1)
      {10, 0, 0.625},                       // x at 2.125: 2/3 + 0.125 x (1/3 - 2/3)
      {13, 0, 0.375},                       // x at 2.875
      {0, 9, 17.0 / 24},                    // y at 1.875
      {9, 9, 17.0 / 24 * 17.0 / 24},        // both between centres
      {13, 11, 0.375 * (2.0 / 3 - 0.125)},  // y at 2.375
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_NEAR(gate_at(c.x, c.y), c.gate, 1e-5);
  }
  // And every pixel, from the gate's own cells.
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 28; ++x) {
      const double gx = std::clamp((x + 0.5) * 7 / 28 - 0.5, 0.0, 6.0);
      const double gy = std::clamp((y + 0.5) * 5 / 20 - 0.5, 0.0, 4.0);
      ASSERT_NEAR(gate_at(x, y), between(fx, gx) * between(fy, gy), 1e-5) << x << "," << y;
    }
  }
}

TEST_F(MatteFilterTest, ShortMaskIsRebuiltAsPersonWhereBytesAreMissing) {
  feed(0, 50.0f);
  const auto& h = filter.apply(Mask{{0, 51, 255}, 2, 2}, nullptr, kFrameMs, 80.0f);
  EXPECT_EQ(h, (std::vector<float>{0.0f, 0.2f, 1.0f, 1.0f}));
  // Every such mask is taken as it is, never filtered.
  EXPECT_EQ(filter.apply(Mask{{255, 0, 0}, 2, 2}, nullptr, kFrameMs, 80.0f),
            (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
}

TEST_F(MatteFilterTest, EmptyMaskLeavesAnEmptyHistory) {
  feed(0, 50.0f);
  EXPECT_TRUE(filter.apply(Mask{}, nullptr, kFrameMs, 80.0f).empty());
  EXPECT_TRUE(filter.apply(Mask{{}, 0, 0}, nullptr, kFrameMs, 80.0f).empty());
  // A mask too large for any frame is taken as empty instead of filled.
  EXPECT_TRUE(filter.apply(Mask{{1, 2}, 100'000, 100'000}, nullptr, kFrameMs, 80.0f).empty());
}

TEST_F(MatteFilterTest, ForgetStartsFromTheNextMask) {
  feed(0, 50.0f);
  feed(255, 50.0f);
  filter.forget();
  EXPECT_EQ(feed(200, 50.0f), std::vector<float>(16, 200 / 255.0f));
}

TEST_F(MatteFilterTest, BadStillTimeStaysDefined) {
  for (float still : {std::numeric_limits<float>::quiet_NaN(), 0.0f, -10.0f}) {
    SCOPED_TRACE(still);
    filter.forget();
    feed(0, 50.0f, kFrameMs, still);
    for (float v : feed(255, 50.0f, kFrameMs, still)) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
}

// ---- finish ----

std::vector<std::uint8_t> curve_free_bytes(std::vector<float> plane, std::uint32_t w,
                                           std::uint32_t h, std::uint32_t r) {
  if (r > 0) {
    box_blur(plane, w, h, r);
    box_blur(plane, w, h, r);
  }
  std::vector<std::uint8_t> out;
  for (float v : plane) out.push_back(core::to_byte(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  return out;
}

constexpr MatteParams kNoCurve{0.22f, 0.88f, 0.0f, 6.0f, 80.0f};

TEST(Finish, PersonEverywhereStaysPerson) {
  const std::vector<float> ones(16, 1.0f);
  EXPECT_EQ(finish(ones, 4, 4, 1280, 720, MatteParams{}), Mask::full(1280, 720));
  EXPECT_EQ(finish(std::vector<float>(16, 0.0f), 4, 4, 64, 36, MatteParams{}),
            (Mask{std::vector<std::uint8_t>(64 * 36, 0), 64, 36}));
}

TEST(Finish, ContrastCurveAtTheDefaults) {
  // smoothstep(0.22, 0.88, 0.5) = 0.3872; 0.5 + 0.85 x (0.3872 - 0.5) = 0.4041 -> 103.
  // A 100-pixel-wide frame softens by round(100 x 6 / 1280 x 0.5) = 0 pixels.
  const Mask m = finish(std::vector<float>{0.5f}, 1, 1, 100, 50, MatteParams{});
  EXPECT_EQ(m.data, std::vector<std::uint8_t>(100 * 50, 103));
}

TEST(Finish, UpsamplesWithPixelCentresAligned) {
  const Mask m = finish(std::vector<float>{0.0f, 1.0f}, 2, 1, 4, 1, kNoCurve);
  EXPECT_EQ(m.data, (std::vector<std::uint8_t>{0, 64, 191, 255}));
  const Mask tall = finish(std::vector<float>{1.0f, 0.0f}, 1, 2, 1, 4, kNoCurve);
  EXPECT_EQ(tall.data, (std::vector<std::uint8_t>{255, 191, 64, 0}));
}

TEST(Finish, SoftnessRadiusScalesWithTheFrameWidth) {
  struct Case {
    std::uint32_t width;
    float softness_radius;
    std::uint32_t r;
  };
  const Case cases[] = {{1280, 6.0f, 3}, {640, 6.0f, 2}, {639, 2.0f, 0}, {1920, 12.0f, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<float> step(std::size_t{c.width} * 3, 0.0f);
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = c.width / 2; x < c.width; ++x) step[y * c.width + x] = 1.0f;
    MatteParams p = kNoCurve;
    p.radius = c.softness_radius;
    const Mask m = finish(step, c.width, 3, c.width, 3, p);
    EXPECT_EQ(m.data, curve_free_bytes(step, c.width, 3, c.r));
    if (c.r > 0) {
      EXPECT_NE(m.data, curve_free_bytes(step, c.width, 3, c.r - 1));
    }
  }
}

TEST(Finish, UnusableHistoryIsPersonEverywhere) {
  EXPECT_EQ(finish(std::vector<float>(3, 0.0f), 2, 2, 8, 8, MatteParams{}), Mask::full(8, 8));
  EXPECT_EQ(finish({}, 0, 0, 8, 8, MatteParams{}), Mask::full(8, 8));
  const Mask empty = finish(std::vector<float>(4, 0.0f), 2, 2, 0, 5, MatteParams{});
  EXPECT_EQ(empty.width, 0u);
  EXPECT_EQ(empty.height, 5u);
  EXPECT_TRUE(empty.data.empty());
}

TEST(Finish, DegenerateParamsGiveBytesNotNaN) {
  // An empty curve span is a hard step; a NaN radius means no softening.
  const MatteParams p{0.5f, 0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 80.0f};
  const Mask m = finish(std::vector<float>{0.3f, 0.7f}, 2, 1, 2, 1, p);
  EXPECT_EQ(m.data, (std::vector<std::uint8_t>{0, 255}));
  const MatteParams wide{0.22f, 0.88f, 0.0f, 1e9f, 80.0f};
  EXPECT_EQ(finish(std::vector<float>(4, 1.0f), 2, 2, 6, 4, wide), Mask::full(6, 4));
}

// ---- float box blur ----

TEST(FloatBoxBlur, RunningMeanWithEdgesRepeated) {
  std::vector<float> row = {0.0f, 0.0f, 3.0f};
  box_blur(row, 3, 1, 1);
  EXPECT_EQ(row, (std::vector<float>{0.0f, 1.0f, 2.0f}));
}

TEST(FloatBoxBlur, MatchesDirectWindowSums) {
  for (std::uint32_t r : {1u, 2u, 5u, 20u}) {
    SCOPED_TRACE(r);
    const std::uint32_t w = 13, h = 7;
    std::mt19937 rng(r);
    std::vector<float> plane(w * h);
    for (float& v : plane) v = static_cast<float>(rng() % 1000) / 999.0f;
    std::vector<double> rows(w * h), want(w * h);
    const auto at = [](std::int64_t i, std::uint32_t n) {
      return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, n - 1));
    };
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        double s = 0;
        for (std::int64_t k = std::int64_t{x} - r; k <= std::int64_t{x} + r; ++k)
          s += plane[y * w + at(k, w)];
        rows[y * w + x] = s / (2 * r + 1);
      }
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        double s = 0;
        for (std::int64_t k = std::int64_t{y} - r; k <= std::int64_t{y} + r; ++k)
          s += rows[at(k, h) * w + x];
        want[y * w + x] = s / (2 * r + 1);
      }
    box_blur(plane, w, h, r);
    for (std::size_t i = 0; i < plane.size(); ++i) ASSERT_NEAR(plane[i], want[i], 1e-5) << i;
  }
}

// The threaded, banded blur and the fused finish against their plain single-threaded forms, bit
// for bit, on sizes around the band width and windows wider than the plane.
TEST(FloatBoxBlur, FastPathMatchesThePlainOneExactly) {
  struct Case {
    std::uint32_t w, h, r;
  };
  const Case kCases[] = {{1, 1, 1},   {1, 1, 9},    {3, 1, 5},     {1, 7, 2},    {2, 2, 3},
                         {63, 5, 2},  {64, 3, 70},  {65, 9, 4},    {130, 33, 3}, {129, 4, 64},
                         {7, 130, 6}, {333, 17, 9}, {1280, 36, 3}, {200, 720, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " r " << c.r);
    std::mt19937 rng(c.w * 31 + c.h);
    std::vector<float> plane(std::size_t{c.w} * c.h);
    for (float& v : plane) v = static_cast<float>(rng() % 100001) / 100000.0f;
    std::vector<float> want = plane;
    box_blur_plain(want, c.w, c.h, c.r);
    std::vector<float> spare(3, 7.0f);  // a kept buffer of the wrong size, with old contents
    box_blur(plane, c.w, c.h, c.r, spare);
    ASSERT_EQ(0, std::memcmp(plane.data(), want.data(), plane.size() * sizeof(float)));
  }
}

TEST(Finish, FastPathMatchesThePlainOneExactly) {
  struct Case {
    std::uint32_t mw, mh, w, h;
    float softness_radius, cutoff;
  };
  const Case kCases[] = {{1, 1, 1, 1, 6.0f, 0.5f},          {3, 2, 1, 1, 6.0f, 0.0f},
                         {5, 3, 7, 130, 12.0f, 1.0f},       {16, 9, 333, 17, 12.0f, 0.3f},
                         {4, 4, 129, 3, 300.0f, 0.5f},      {64, 36, 640, 360, 6.0f, 0.9f},
                         {256, 144, 1280, 720, 6.0f, 0.5f}, {257, 145, 1281, 721, 2.0f, 0.1f},
                         {8, 8, 90, 6, 0.0f, 0.7f}};
  FinishBuffers buffers;
  Mask out = uniform_mask(5, 5, 9);  // kept bytes of another size
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    std::mt19937 rng(c.w + c.mh);
    std::vector<float> history(std::size_t{c.mw} * c.mh);
    for (float& v : history) v = static_cast<float>(rng() % 1001) / 1000.0f;
    // Values outside 0..1 take the clamp of the curve.
    history.front() = -0.25f;
    history.back() = 1.25f;
    MatteParams p = MatteParams::from_cutout(core::Cutout{c.cutoff, 0.5f, 0.5f});
    p.radius = c.softness_radius;
    const Mask want = finish_plain(history, c.mw, c.mh, c.w, c.h, p);
    finish_into(history, c.mw, c.mh, c.w, c.h, p, out, buffers);
    EXPECT_EQ(out, want);
    EXPECT_EQ(finish(history, c.mw, c.mh, c.w, c.h, p), want);
  }
}

// The buffers keep the column map while the mask and frame widths hold: through one set of
// buffers, a change of either width alone, of the heights alone, and an unusable history in
// between must each give the plain form's bytes.
TEST(Finish, KeptColumnMapFollowsBothWidths) {
  struct Step {
    const char* name;
    std::uint32_t mw, mh, w, h;
  };
  const Step steps[] = {
      {"first", 16, 9, 333, 17},
      {"taller, same widths", 16, 12, 333, 40},
      {"frame one column wider", 16, 12, 334, 40},
      {"mask one column wider", 17, 12, 334, 40},
      {"no history", 0, 0, 334, 40},
      {"back to the first widths", 16, 9, 333, 17},
  };
  FinishBuffers buffers;
  Mask out;
  MatteParams p;
  p.radius = 3.0f;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::mt19937 rng(step.mw * 7 + step.w);
    std::vector<float> history(std::size_t{step.mw} * step.mh);
    for (float& v : history) v = static_cast<float>(rng() % 1001) / 1000.0f;
    finish_into(history, step.mw, step.mh, step.w, step.h, p, out, buffers);
    EXPECT_EQ(out, finish_plain(history, step.mw, step.mh, step.w, step.h, p));
  }
}

TEST(FloatBoxBlur, ShortPlaneOrZeroRadiusIsLeftAlone) {
  std::vector<float> plane = {1.0f, 0.0f, 1.0f};
  box_blur(plane, 2, 2, 1);
  box_blur(plane, 3, 1, 0);
  EXPECT_EQ(plane, (std::vector<float>{1.0f, 0.0f, 1.0f}));
}

// ---- threads ----

TEST(Matte, SameResultWithOneThreadOrMany) {
  const std::uint32_t mw = 256, mh = 144;
  std::vector<VideoFrame> frames;
  std::vector<Mask> masks;
  std::mt19937 rng(9);
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> grey(std::size_t{320} * 180);
    for (auto& g : grey) g = static_cast<std::uint8_t>(rng() % 64 + i * 40);
    frames.push_back(grey_frame(320, 180, grey, 4));
    masks.push_back(random_mask(mw, mh, 20 + i));
  }
  auto run = [&] {
    MatteFilter filter;
    std::vector<Mask> out;
    for (std::size_t i = 0; i < masks.size(); ++i) {
      const LumaGrid grid = luma_grid(frames[i], mw / 4, mh / 4);
      const auto& history = filter.apply(masks[i], &grid, kFrameMs, 80.0f);
      out.push_back(finish(history, mw, mh, 1280, 720, MatteParams{}));
    }
    return out;
  };
  std::vector<Mask> one;
  {
    tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
    one = run();
  }
  EXPECT_EQ(run(), one);
}

}  // namespace
}  // namespace orvanta::engine::matte
