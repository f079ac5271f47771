#include "orvanta/engine/appearance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "test_frames.h"

namespace orvanta::engine::appearance {
namespace {

using core::Appearance;
using core::VideoFrame;
using test_frames::pixel;
using test_frames::random_frame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t kSecond = 1'000'000;

Appearance look(float smoothing, bool low_light, float warmth) {
  Appearance a;
  a.smoothing = smoothing;
  a.low_light = low_light;
  a.warmth = warmth;
  return a;
}

// One colour everywhere (alpha 255); padding bytes 0xEE.
VideoFrame flat_frame(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                      std::uint8_t r, std::size_t pad = 0, std::uint64_t timestamp = 0) {
  VideoFrame f;
  f.width = w;
  f.height = h;
  f.stride = std::size_t{w} * 4 + pad;
  f.timestamp = timestamp;
  f.data.assign(f.stride * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  return f;
}

// Skin tones around (R, G, B) = (200, 150, 120), each channel off by up to `spread`, with
// random alpha and random padding.
VideoFrame skin_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::size_t pad = 0,
                      int spread = 30, std::uint64_t timestamp = 0) {
  VideoFrame f = random_frame(w, h, seed, pad, timestamp);
  std::mt19937 rng(seed ^ 0x5bd1e995u);
  std::uniform_int_distribution<int> noise(-spread, spread);
  const int base[3] = {120, 150, 200};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(base[c] + noise(rng));
    }
  return f;
}

// Skin on the left half of the rows, random colours on the right: both the filter's skin path
// and its skipped pixels occur on every row.
VideoFrame mixed_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::size_t pad,
                       std::uint64_t timestamp = 0) {
  VideoFrame f = skin_frame(w, h, seed, pad, 30, timestamp);
  std::mt19937 rng(seed + 17);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = w / 2; x < w; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng());
    }
  return f;
}

std::vector<std::uint8_t> alpha_and_padding(const VideoFrame& f) {
  std::vector<std::uint8_t> kept;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    const std::uint8_t* row = f.data.data() + y * f.stride;
    for (std::uint32_t x = 0; x < f.width; ++x) kept.push_back(row[std::size_t{x} * 4 + 3]);
    const std::size_t end = std::min(f.stride, f.data.size() - y * f.stride);
    for (std::size_t i = std::size_t{f.width} * 4; i < end; ++i) kept.push_back(row[i]);
  }
  return kept;
}

// Variance of one channel over a frame.
double variance(const VideoFrame& f, int channel) {
  double sum = 0, squares = 0;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const double v = pixel(f, x, y)[channel];
      sum += v;
      squares += v * v;
    }
  const double n = static_cast<double>(f.width) * f.height;
  return squares / n - (sum / n) * (sum / n);
}

// The box mean of every sample straight from its definition.
std::vector<float> naive_box(const std::vector<float>& plane, std::uint32_t w, std::uint32_t h,
                             std::uint32_t channels, std::uint32_t r) {
  std::vector<float> out(plane.size());
  const auto clamp = [](std::int64_t v, std::uint32_t n) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, n - 1));
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < channels; ++c) {
        double sum = 0;
        for (std::int64_t dy = -std::int64_t{r}; dy <= r; ++dy)
          for (std::int64_t dx = -std::int64_t{r}; dx <= r; ++dx)
            sum += plane[(clamp(y + dy, h) * w + clamp(x + dx, w)) * channels + c];
        out[(std::size_t{y} * w + x) * channels + c] =
            static_cast<float>(sum / ((2.0 * r + 1) * (2.0 * r + 1)));
      }
  return out;
}

std::vector<float> random_plane(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// The gain after easing from `from` towards `target` for dt seconds.
double eased(double from, double target, double dt) {
  return from + (1.0 - std::exp(-dt / 0.8)) * (target - from);
}

// ---- deciding what to do ----

TEST(AppearanceLook, EveryTouchUpOffLeavesTheFrameByteForByte) {
  struct Case {
    const char* name;
    Appearance appearance;
  };
  Appearance lighting_only = look(0, false, 0);
  lighting_only.orvanta_light = 1.0f;
  lighting_only.eye_contact = true;
  const Case cases[] = {
      {"all off", look(0, false, 0)},
      {"smoothing at the threshold", look(0.001f, false, 0)},
      {"warmth at the threshold", look(0, false, 0.001f)},
      {"cool at the threshold", look(0, false, -0.001f)},
      {"both just off", look(0.001f, false, -0.001f)},
      {"negative smoothing is bounded to 0", look(-5.0f, false, 0)},
      {"NaN smoothing and warmth count as 0", look(kNaN, false, kNaN)},
      {"lighting and eye contact are not the look's", lighting_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t pad : {std::size_t{0}, std::size_t{12}}) {
      SCOPED_TRACE(pad);
      Look l;
      // A frame with the lift on first, so that an off frame must also reset the state.
      VideoFrame lit = flat_frame(9, 7, 10, 10, 10, 0, 5 * kSecond);
      l.apply(lit, look(0, true, 0));
      ASSERT_GT(l.gain(), 1.0f);
      VideoFrame f = random_frame(33, 19, 7, pad, 6 * kSecond);
      const VideoFrame before = f;
      l.apply(f, c.appearance);
      EXPECT_EQ(f.data, before.data);
      EXPECT_EQ(l.gain(), 1.0f);
      EXPECT_FALSE(l.light_clock().has_value());
    }
  }
}

TEST(AppearanceLook, SmoothingTurnsOnJustAboveTheThreshold) {
  const VideoFrame original = skin_frame(64, 48, 3, 8, 40);
  VideoFrame off = original;
  Look l;
  l.apply(off, look(0.001f, false, 0));
  EXPECT_EQ(off.data, original.data);
  EXPECT_TRUE(l.coefficients().empty());

  VideoFrame on = original;
  l.apply(on, look(0.0011f, false, 0));
  EXPECT_NE(on.data, original.data);
  EXPECT_EQ(alpha_and_padding(on), alpha_and_padding(original));
  EXPECT_EQ(l.gain(), 1.0f);
  EXPECT_FALSE(l.light_clock().has_value());
}

TEST(AppearanceLook, UnreadableFramesAreLeftAloneAndResetTheLift) {
  struct Case {
    const char* name;
    VideoFrame frame;
  };
  VideoFrame short_data = random_frame(16, 8, 1);
  short_data.data.resize(short_data.data.size() - 1);
  VideoFrame overlapping = random_frame(16, 8, 2);
  overlapping.stride = 16 * 4 - 4;
  VideoFrame no_width = random_frame(4, 4, 3);
  no_width.width = 0;
  VideoFrame no_height = random_frame(4, 4, 4);
  no_height.height = 0;
  VideoFrame no_bytes;
  no_bytes.width = 8;
  no_bytes.height = 8;
  no_bytes.stride = 32;
  const Case cases[] = {
      {"one byte short", short_data}, {"rows overlap", overlapping}, {"zero width", no_width},
      {"zero height", no_height},     {"no bytes", no_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Appearance& a : {look(1.0f, true, 1.0f), look(0, true, 0), look(0, false, -1.0f)}) {
      Look l;
      VideoFrame dark = flat_frame(8, 8, 5, 5, 5, 0, kSecond);
      l.apply(dark, look(0, true, 0));
      ASSERT_GT(l.gain(), 1.0f);
      VideoFrame f = c.frame;
      f.timestamp = 2 * kSecond;
      l.apply(f, a);
      EXPECT_EQ(f.data, c.frame.data);
      EXPECT_EQ(l.gain(), 1.0f);
      EXPECT_FALSE(l.light_clock().has_value());
      VideoFrame g = c.frame;
      apply_luts(g, make_tables(2.0f, 1.0f));
      EXPECT_EQ(g.data, c.frame.data);
    }
  }
}

// Alpha and row padding never change, whatever the settings and the picture.
TEST(AppearanceLook, NeverTouchesAlphaOrPadding) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> any(-0.5f, 1.5f);
  std::uniform_int_distribution<std::uint32_t> side(1, 70);
  Look l;
  std::uint64_t t = 0;
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t w = side(rng), h = side(rng);
    const std::size_t pad = rng() % 3 == 0 ? 0 : rng() % 20;
    VideoFrame f = round % 2 == 0 ? random_frame(w, h, rng(), pad) : skin_frame(w, h, rng(), pad);
    t += rng() % (kSecond / 10);
    f.timestamp = t;
    Appearance a = look(any(rng), rng() % 2 == 0, any(rng) * 2.0f - 1.0f);
    if (round % 7 == 0) a.smoothing = kNaN;
    if (round % 11 == 0) a.warmth = kNaN;
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ": " << w << " x " << h << " pad " << pad << ", smoothing "
                 << a.smoothing << ", low light " << a.low_light << ", warmth " << a.warmth);
    const std::vector<std::uint8_t> kept = alpha_and_padding(f);
    l.apply(f, a);
    ASSERT_EQ(alpha_and_padding(f), kept);
  }
}

// ---- low light ----

TEST(AppearanceLook, LowLightAloneMapsEveryByteThroughTheCurve) {
  // A dark picture of every byte value: blue, green and red all go through the same curve.
  VideoFrame f = flat_frame(256, 16, 0, 0, 0, 4, kSecond);
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x / 4);  // at most 63: a dark picture
      if (x % 8 != 0) p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x);
    }
  const VideoFrame before = f;
  Look l;
  l.apply(f, look(0, true, 0));
  ASSERT_GT(l.gain(), 1.0f);
  const double gain = l.gain();
  const Tables tables = make_tables(l.gain(), 0.0f);
  for (int v = 0; v < 256; ++v) {
    const double curve = v / 255.0 * gain / (1.0 + (gain - 1.0) * v / 255.0);
    EXPECT_NEAR(tables.g[v], curve * 255.0, 0.5001) << "byte " << v;
    EXPECT_EQ(tables.r[v], tables.g[v]);
    EXPECT_EQ(tables.b[v], tables.g[v]);
    if (v > 0 && v < 255) {
      EXPECT_GE(tables.g[v], v);
    }
  }
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* was = pixel(before, x, y);
      const std::uint8_t* now = pixel(f, x, y);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(now[c], tables.g[was[c]]) << x << ", " << y;
    }
  EXPECT_EQ(pixel(f, 0, 0)[1], 0);  // black stays black
  EXPECT_EQ(alpha_and_padding(f), alpha_and_padding(before));
}

TEST(AppearanceLook, ABrightEnoughSampleGetsGainOneAndNoChange) {
  struct Case {
    const char* name;
    std::uint8_t sampled;    // grey level of the pixels on the sampling grid
    std::uint8_t elsewhere;  // grey level of every other pixel
    bool changes;
  };
  const Case cases[] = {
      {"mean just above the target", 115, 115, false},
      {"mean just below the target", 114, 114, true},
      {"only the grid counts: dark between bright samples", 200, 0, false},
      {"only the grid counts: bright between dark samples", 20, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFrame f = flat_frame(41, 23, c.elsewhere, c.elsewhere, c.elsewhere, 4, 3 * kSecond);
    for (std::uint32_t y = 0; y < f.height; y += 8)
      for (std::uint32_t x = 0; x < f.width; x += 8) {
        std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
        p[0] = p[1] = p[2] = c.sampled;
      }
    // Long enough for the gain to settle near its target.
    Look l;
    VideoFrame out;
    for (int i = 0; i < 20; ++i) {
      out = f;
      out.timestamp = f.timestamp + i * kSecond / 2;
      l.apply(out, look(0, true, 0));
    }
    EXPECT_EQ(out.data != f.data, c.changes);
    EXPECT_EQ(l.gain() > 1.0f, c.changes);
    EXPECT_EQ(l.light_clock(), out.timestamp);
  }
}

TEST(AppearanceLook, TargetGainStaysBetweenOneAndTheMaximum) {
  struct Case {
    const char* name;
    float mean;
    float want;
  };
  const Case cases[] = {
      {"black counts as 0.02, which asks for 40", 0.0f, 2.4f},
      {"0.02 itself", 0.02f, 2.4f},
      {"below black", -1.0f, 2.4f},
      {"0.45 x 0.9 / 0.055 = 7.36", 0.1f, 2.4f},
      {"inside the bounds", 0.28f, 2.1038961f},
      {"inside the bounds", 0.3f, 1.9090909f},
      {"just below the target", 0.44f, 1.0413223f},
      {"at the target", 0.45f, 1.0f},
      {"bright", 0.8f, 1.0f},
      {"white", 1.0f, 1.0f},
      {"above white", 5.0f, 1.0f},
      {"NaN counts as 0.5", kNaN, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(light_gain(c.mean), c.want);
  }
  EXPECT_EQ(light_gain(0.0f), kLightMaxGain);
}

TEST(AppearanceLook, GainEasesTowardsItsTargetWithinItsBounds) {
  Look l;
  std::uint64_t t = 10 * kSecond;
  float previous = 1.0f;
  // Black frames a long way apart: the gain climbs to 2.4 and never beyond.
  for (int i = 0; i < 40; ++i, t += 3 * kSecond) {
    VideoFrame f = flat_frame(16, 16, 0, 0, 0, 0, t);
    l.apply(f, look(0, true, 0));
    EXPECT_GE(l.gain(), previous);
    EXPECT_LE(l.gain(), kLightMaxGain);
    previous = l.gain();
  }
  EXPECT_NEAR(l.gain(), 2.4f, 1e-5f);
  // Then bright frames: it falls back to 1 and never below.
  for (int i = 0; i < 40; ++i, t += 3 * kSecond) {
    VideoFrame f = flat_frame(16, 16, 255, 255, 255, 0, t);
    l.apply(f, look(0, true, 0));
    EXPECT_LE(l.gain(), previous);
    EXPECT_GE(l.gain(), 1.0f);
    previous = l.gain();
  }
  EXPECT_NEAR(l.gain(), 1.0f, 1e-5f);
}

TEST(AppearanceLook, GainStepsFollowTheFrameTimestamps) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> times;
    std::vector<double> steps;  // seconds each frame moves the gain by
  };
  const std::uint64_t t0 = 100 * kSecond;
  const double first = 1.0 / 30.0;
  const Case cases[] = {
      {"first frame counts as 1/30 s", {t0}, {first}},
      {"first frame at time 0", {0}, {first}},
      {"frames 40 ms apart", {t0, t0 + 40'000, t0 + 80'000}, {first, 0.04, 0.04}},
      {"repeated timestamp does not move it", {t0, t0, t0}, {first, 0, 0}},
      {"backward timestamp does not move it", {t0, t0 - 5 * kSecond}, {first, 0}},
      {"after going back, time counts from there",
       {t0, t0 - 5 * kSecond, t0 - 5 * kSecond + 100'000},
       {first, 0, 0.1}},
      {"a gap of 10 s counts as 0.5 s", {t0, t0 + 10 * kSecond}, {first, 0.5}},
      {"a gap of exactly 0.5 s", {t0, t0 + kSecond / 2}, {first, 0.5}},
      {"the largest gap", {0, ~std::uint64_t{0}}, {first, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Look l;
    double want = 1.0;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      VideoFrame f = flat_frame(8, 8, 0, 0, 0, 0, c.times[i]);
      l.apply(f, look(0, true, 0));
      want = eased(want, 2.4, c.steps[i]);
      EXPECT_NEAR(l.gain(), want, 1e-6) << "frame " << i;
      EXPECT_EQ(l.light_clock(), c.times[i]);
    }
  }
  // The first step is about 4 % of the way.
  Look l;
  VideoFrame f = flat_frame(8, 8, 0, 0, 0, 0, t0);
  l.apply(f, look(0, true, 0));
  EXPECT_NEAR((l.gain() - 1.0f) / 1.4f, 0.0408, 0.0005);
}

TEST(AppearanceLook, TurningTheLiftOffAndOnStartsAgainFromOne) {
  struct Case {
    const char* name;
    Appearance between;
  };
  const Case cases[] = {
      {"smoothing without the lift", look(0.5f, false, 0)},
      {"warmth without the lift", look(0, false, 0.5f)},
      {"everything off", look(0, false, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Look l;
    std::uint64_t t = kSecond;
    for (int i = 0; i < 5; ++i, t += 200'000) {
      VideoFrame f = flat_frame(8, 8, 0, 0, 0, 0, t);
      l.apply(f, look(0, true, 0));
    }
    ASSERT_GT(l.gain(), 1.5f);
    VideoFrame off = flat_frame(8, 8, 0, 0, 0, 0, t);
    l.apply(off, c.between);
    EXPECT_EQ(l.gain(), 1.0f);
    EXPECT_FALSE(l.light_clock().has_value());
    VideoFrame again = flat_frame(8, 8, 0, 0, 0, 0, t + 200'000);
    l.apply(again, look(0, true, 0));
    EXPECT_NEAR(l.gain(), eased(1.0, 2.4, 1.0 / 30.0), 1e-6);
  }
}

// ---- warmth and the tables ----

TEST(AppearanceLook, WarmthScalesRedAndBlueAndNeverGreen) {
  struct Case {
    float warmth;
    std::uint8_t byte;
    std::uint8_t red, blue;
  };
  const Case cases[] = {
      {1.0f, 100, 112, 88},   {1.0f, 250, 255, 220}, {1.0f, 228, 255, 201},
      {1.0f, 0, 0, 0},        {1.0f, 255, 255, 224}, {-1.0f, 100, 88, 112},
      {-1.0f, 250, 220, 255}, {0.5f, 100, 106, 94},  {-0.25f, 200, 194, 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "warmth " << c.warmth << ", byte " << int{c.byte});
    VideoFrame f = flat_frame(5, 3, c.byte, c.byte, c.byte, 6);
    const VideoFrame before = f;
    Look l;
    l.apply(f, look(0, false, c.warmth));
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) {
        EXPECT_EQ(pixel(f, x, y)[2], c.red);
        EXPECT_EQ(pixel(f, x, y)[1], c.byte);
        EXPECT_EQ(pixel(f, x, y)[0], c.blue);
      }
    EXPECT_EQ(alpha_and_padding(f), alpha_and_padding(before));
    EXPECT_EQ(l.gain(), 1.0f);
  }
  // Green stays on a picture of every colour, too.
  VideoFrame f = random_frame(40, 30, 9, 4);
  const VideoFrame before = f;
  Look l;
  l.apply(f, look(0, false, -1.0f));
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      ASSERT_EQ(pixel(f, x, y)[1], pixel(before, x, y)[1]);
      ASSERT_LE(pixel(f, x, y)[2], pixel(before, x, y)[2]);
      ASSERT_GE(pixel(f, x, y)[0], pixel(before, x, y)[0]);
    }
}

TEST(AppearanceLook, TablesCombineTheCurveWithTheWarmthGains) {
  const Tables identity = make_tables(1.0f, 0.0f);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(identity.r[i], i);
    ASSERT_EQ(identity.g[i], i);
    ASSERT_EQ(identity.b[i], i);
  }
  const Tables lifted = make_tables(2.4f, 1.0f);
  EXPECT_EQ(lifted.g[0], 0);
  EXPECT_EQ(lifted.g[255], 255);
  // 64 / 255 x 2.4 / (1 + 1.4 x 64 / 255) = 0.44573, so 113.66; red x 1.12 gives 127.30 and
  // blue x 0.88 100.02.
  EXPECT_EQ(lifted.g[64], 114);
  EXPECT_EQ(lifted.r[64], 127);
  EXPECT_EQ(lifted.b[64], 100);
  for (int i = 1; i < 256; ++i) {
    EXPECT_GE(lifted.g[i], lifted.g[i - 1]);
    EXPECT_GE(lifted.g[i], i);
  }
  EXPECT_FLOAT_EQ(light_curve(0.5f, 2.0f), 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(light_curve(1.0f, 2.4f), 1.0f);
}

// ---- smoothing ----

TEST(AppearanceLook, SmoothingPlansTheHalfSizePlane) {
  struct Case {
    std::uint32_t width, height;
    float smoothing;
    SmoothPlan want;
  };
  const Case cases[] = {
      {1280, 720, 0.5f, {640, 360, 4, 0.0016f, 0.575f}},
      {1920, 1080, 1.0f, {960, 540, 6, 0.0036f, 0.85f}},
      {641, 361, 0.0f, {321, 181, 2, 0.0004f, 0.3f}},
      {250, 250, 0.0f, {125, 125, 2, 0.0004f, 0.3f}},  // 1.5 rounds away from zero
      {100, 50, 0.0f, {50, 25, 1, 0.0004f, 0.3f}},     // at least 1
      {1, 1, 0.0f, {1, 1, 1, 0.0004f, 0.3f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const SmoothPlan p = smooth_plan(c.width, c.height, c.smoothing);
    EXPECT_EQ(p.half_width, c.want.half_width);
    EXPECT_EQ(p.half_height, c.want.half_height);
    EXPECT_EQ(p.radius, c.want.radius);
    EXPECT_FLOAT_EQ(p.epsilon, c.want.epsilon);
    EXPECT_FLOAT_EQ(p.mix, c.want.mix);
  }
  // Over more than one worker the coefficients go through the plane.
  Look l;
  VideoFrame f = skin_frame(1280, 720, 4);
  tbb::task_arena(2).execute([&] { l.apply(f, look(0.5f, false, 0)); });
  EXPECT_EQ(l.coefficients().size(), std::size_t{640} * 360 * 8);
}

TEST(AppearanceGuidedFilter, MomentsAreBlockMeansOfColoursAndSquares) {
  // 3 x 3 with red only: the last column and row repeat as their blocks' second column and row.
  VideoFrame f = flat_frame(3, 3, 0, 0, 0, 8);
  const std::uint8_t reds[3][3] = {{0, 255, 51}, {102, 153, 204}, {255, 0, 102}};
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) f.data[y * f.stride + x * 4 + 2] = reds[y][x];
  const std::vector<float> m = half_moments(f);
  ASSERT_EQ(m.size(), std::size_t{2} * 2 * 6);
  const double mean[2][2] = {
      {(0.0 + 1.0 + 0.4 + 0.6) / 4, (0.2 + 0.2 + 0.8 + 0.8) / 4},
      {(1.0 + 0.0 + 1.0 + 0.0) / 4, (0.4 + 0.4 + 0.4 + 0.4) / 4},
  };
  const double square[2][2] = {
      {(0.0 + 1.0 + 0.16 + 0.36) / 4, (0.04 + 0.04 + 0.64 + 0.64) / 4},
      {(1.0 + 0.0 + 1.0 + 0.0) / 4, (0.16 + 0.16 + 0.16 + 0.16) / 4},
  };
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      const float* s = m.data() + (y * 2 + x) * 6;
      EXPECT_NEAR(s[0], mean[y][x], 1e-6);
      EXPECT_NEAR(s[3], square[y][x], 1e-6);
      EXPECT_EQ(s[1], 0.0f);  // green
      EXPECT_EQ(s[2], 0.0f);  // blue
      EXPECT_EQ(s[4], 0.0f);
      EXPECT_EQ(s[5], 0.0f);
    }
  // Channels land in R, G, B order from B, G, R bytes.
  const std::vector<float> one = half_moments(flat_frame(1, 1, 51, 102, 204));
  ASSERT_EQ(one.size(), 6u);
  EXPECT_FLOAT_EQ(one[0], 0.8f);
  EXPECT_FLOAT_EQ(one[1], 0.4f);
  EXPECT_FLOAT_EQ(one[2], 0.2f);
  EXPECT_FLOAT_EQ(one[3], 0.64f);
  VideoFrame short_data = flat_frame(4, 4, 1, 2, 3);
  short_data.data.pop_back();
  EXPECT_TRUE(half_moments(short_data).empty());
}

TEST(AppearanceGuidedFilter, CoefficientsFollowTheWindowVariance) {
  struct Case {
    const char* name;
    float mean, square;  // of every colour
    float a, b;
  };
  const float epsilon = 0.0016f;
  const Case cases[] = {
      {"flat: keep the mean", 0.6f, 0.36f, 0.0f, 0.6f},
      {"textured: keep most of the detail", 0.5f, 0.26f, 0.01f / 0.0116f,
       0.5f - 0.5f * 0.01f / 0.0116f},
      {"variance as large as epsilon: half way", 0.5f, 0.2516f, 0.5f, 0.25f},
      {"a square below the squared mean counts as no variance", 0.5f, 0.2499f, 0.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> moments = {c.mean, c.mean, c.mean, c.square, c.square, c.square};
    const std::vector<float> k = guided_coefficients(moments, epsilon);
    ASSERT_EQ(k.size(), 7u);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(k[ch], c.a, 1e-4);
      EXPECT_NEAR(k[4 + ch], c.b, 1e-4);
    }
    EXPECT_FLOAT_EQ(k[3], skin_weight(c.mean, c.mean, c.mean));
  }
  // The skin weight is that of the mean colour.
  const std::vector<float> skin = guided_coefficients(
      std::vector<float>{200 / 255.0f, 150 / 255.0f, 120 / 255.0f, 0.7f, 0.4f, 0.3f}, epsilon);
  EXPECT_EQ(skin[3], 1.0f);
}

TEST(AppearanceLook, SmoothingEvensOutSkinAndLeavesOtherColoursToTheTables) {
  // Left half skin with noise, right half pure blue and black stripes.
  VideoFrame f = skin_frame(96, 64, 5, 8, 12);
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 48; x < f.width; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      const bool blue = (x / 3) % 2 == 0;
      p[0] = blue ? 255 : 0;
      p[1] = p[2] = 0;
    }
  VideoFrame skin_before = f;
  skin_before.width = 40;  // the skin away from the boundary
  const double noisy = variance(skin_before, 1);

  for (const float warmth : {0.0f, 0.7f}) {
    SCOPED_TRACE(warmth);
    VideoFrame g = f;
    Look l;
    l.apply(g, look(1.0f, false, warmth));
    const Tables tables = make_tables(1.0f, warmth);
    for (std::uint32_t y = 0; y < g.height; ++y)
      for (std::uint32_t x = 48; x < g.width; ++x) {
        const std::uint8_t* was = pixel(f, x, y);
        const std::uint8_t* now = pixel(g, x, y);
        ASSERT_EQ(now[0], tables.b[was[0]]);
        ASSERT_EQ(now[1], tables.g[was[1]]);
        ASSERT_EQ(now[2], tables.r[was[2]]);
      }
    if (warmth == 0.0f) {
      VideoFrame skin_after = g;
      skin_after.width = 40;
      EXPECT_LT(variance(skin_after, 1), 0.6 * noisy);
    }
    EXPECT_EQ(alpha_and_padding(g), alpha_and_padding(f));
  }
}

// The whole smoothing against a reference computed in double precision straight from its
// definition: box-filtered moments, guided coefficients, box-filtered again, sampled bilinearly
// at the half-size position of each pixel's centre, and the blend towards the guided colour.
TEST(AppearanceLook, SmoothingFollowsTheGuidedFilterAtHalfSizeCentres) {
  const std::uint32_t w = 13, h = 9;
  VideoFrame f = flat_frame(w, h, 0, 0, 0, 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      p[2] = static_cast<std::uint8_t>(150 + 7 * x + (y % 2) * 25);  // red
      p[1] = static_cast<std::uint8_t>(105 + 4 * x + (x % 3) * 9);   // green
      p[0] = static_cast<std::uint8_t>(80 + 3 * y + (x % 2) * 15);   // blue
    }
  const float smoothing = 1.0f;
  const SmoothPlan plan = smooth_plan(w, h, smoothing);
  ASSERT_EQ(plan.radius, 1u);
  const std::uint32_t wh = plan.half_width, hh = plan.half_height;
  const std::vector<float> moments = naive_box(half_moments(f), wh, hh, 6, plan.radius);
  std::vector<float> coefficients(std::size_t{wh} * hh * 7);
  for (std::size_t i = 0; i < std::size_t{wh} * hh; ++i) {
    const float* m = moments.data() + i * 6;
    for (int c = 0; c < 3; ++c) {
      const double variance = std::max(double{m[3 + c]} - double{m[c]} * m[c], 0.0);
      const double a = variance / (variance + plan.epsilon);
      coefficients[i * 7 + c] = static_cast<float>(a);
      coefficients[i * 7 + 4 + c] = static_cast<float>(m[c] - a * m[c]);
    }
    coefficients[i * 7 + 3] = skin_weight(m[0], m[1], m[2]);
  }
  coefficients = naive_box(coefficients, wh, hh, 7, plan.radius);
  const auto tap = [](std::uint32_t i, std::uint32_t n) {
    const double s = std::clamp((i + 0.5) * 0.5 - 0.5, 0.0, n - 1.0);
    const auto i0 = static_cast<std::uint32_t>(std::floor(s));
    return std::tuple{i0, std::min(i0 + 1, n - 1), s - i0};
  };

  VideoFrame got = f;
  Look l;
  l.apply(got, look(smoothing, false, 0));
  int moved = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [x0, x1, fx] = tap(x, wh);
      const auto [y0, y1, fy] = tap(y, hh);
      double s[7];
      for (int c = 0; c < 7; ++c) {
        const auto at = [&](std::uint32_t sx, std::uint32_t sy) {
          return double{coefficients[(std::size_t{sy} * wh + sx) * 7 + c]};
        };
        const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
        const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
        s[c] = top + (bottom - top) * fy;
      }
      const std::uint8_t* was = pixel(f, x, y);
      const double colour[3] = {was[2] / 255.0, was[1] / 255.0, was[0] / 255.0};
      const double k = s[3] *
                       skin_weight(static_cast<float>(colour[0]), static_cast<float>(colour[1]),
                                   static_cast<float>(colour[2])) *
                       plan.mix;
      for (int c = 0; c < 3; ++c) {
        const double v = colour[c] + k * (s[c] * colour[c] + s[4 + c] - colour[c]);
        const double want = std::round(std::clamp(v, 0.0, 1.0) * 255.0);
        const int byte = pixel(got, x, y)[2 - c];
        EXPECT_NEAR(byte, want, 1.0) << x << ", " << y << ", channel " << c;
        moved += std::abs(byte - was[2 - c]) >= 2;
      }
    }
  EXPECT_GT(moved, 20);  // the picture really was smoothed
}

TEST(AppearanceLook, SkinWeights) {
  struct Case {
    const char* name;
    float r, g, b;
    float want;
    float tolerance;
  };
  const Case cases[] = {
      {"skin tone", 200, 150, 120, 1.0f, 0.0f}, {"mid grey", 128, 128, 128, 0.0074f, 0.0001f},
      {"black", 0, 0, 0, 0.0f, 0.0f},           {"pure blue", 0, 0, 255, 0.0f, 0.0f},
      {"pure green", 0, 255, 0, 0.0f, 0.0f},    {"white", 255, 255, 255, 0.0f, 0.01f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float w = skin_weight(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f);
    EXPECT_NEAR(w, c.want, c.tolerance);
    EXPECT_GE(w, 0.0f);
    EXPECT_LE(w, 1.0f);
  }
  EXPECT_EQ(skin_weight(kNaN, kNaN, kNaN), 0.0f);
}

// ---- fast passes against the plain ones ----

// Calls body(arena, lanes) on each count of workers with each lane set (lanes names them for a
// trace); the wide lanes are allowed again at the end.
template <typename Body>
void on_workers_and_lanes(std::initializer_list<int> workers, Body&& body) {
  struct WideVectors {
    ~WideVectors() {
      allow_wide_vectors(true);
      allow_widest_vectors(true);
    }
  } restore;
  struct LaneSet {
    const char* name;
    bool wide, widest;
  };
  // Sixteen lanes where the processor has AVX-512, else eight; eight; four.
  constexpr LaneSet kLaneSets[] = {
      {"widest", true, true}, {"wide", true, false}, {"narrow", false, false}};
  for (const int n : workers)
    for (const LaneSet& set : kLaneSets) {
      allow_wide_vectors(set.wide);
      allow_widest_vectors(set.widest);
      tbb::task_arena arena(n);
      body(arena, std::string(", ") + set.name + " lanes, " + std::to_string(n) + " worker(s)");
    }
}

// Both lane paths of the smoothing against its plain passes, on sizes at the edges of their
// lane sets, blocks of columns and blocks of rows, and with a radius wider than the rows.
TEST(AppearanceLook, MatchesThePlainPassesByteForByte) {
  struct Case {
    std::uint32_t width, height;
    std::size_t pad;
  };
  // The last one's box radius (19) is above the rows between restarts of the sums.
  const Case cases[] = {
      {1, 1, 0},     {1, 7, 3},    {7, 1, 0},      {2, 2, 4},      {3, 5, 1},    {9, 40, 0},
      {17, 33, 4},   {65, 9, 0},   {66, 70, 0},    {67, 64, 4},    {129, 67, 8}, {130, 2, 12},
      {10, 1500, 0}, {3, 1500, 8}, {641, 361, 20}, {1280, 720, 0}, {6, 3100, 4},
  };
  const Appearance settings[] = {look(0.0011f, false, 0), look(0.6f, true, -0.4f),
                                 look(1.0f, true, 1.0f)};
  // One worker streams the rows through rings; more share the rows out in bands.
  on_workers_and_lanes({1, 4}, [&](tbb::task_arena& arena, const std::string& lanes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " pad " << c.pad << lanes);
      Look fast, plain;
      std::uint64_t t = 2 * kSecond;
      for (std::uint32_t i = 0; i < 4; ++i, t += 33'000) {
        SCOPED_TRACE(i);
        const Appearance& a = settings[i % 3];
        const VideoFrame f = i % 2 == 0
                                 ? mixed_frame(c.width, c.height, i + c.width, c.pad, t)
                                 : skin_frame(c.width, c.height, i * 7 + c.height, c.pad, 60, t);
        VideoFrame x = f, y = f;
        arena.execute([&] { fast.apply(x, a); });
        plain.apply_plain(y, a);
        ASSERT_EQ(x.data, y.data);
        EXPECT_EQ(fast.gain(), plain.gain());
      }
    }
  });
}

// Each count of workers cuts the blocks of half-size rows into other runs, and has other workers
// blend other pieces of rows (a piece reads the blocks beside its own, which may be another
// worker's); the bytes stay those of the plain passes.
TEST(AppearanceLook, MatchesThePlainPassesOnEveryCountOfWorkers) {
  struct Case {
    std::uint32_t width, height;
    std::size_t pad;
  };
  // Half heights of 360, 501, 97 and 1000 rows, with box radii from 1 to 12.
  const Case cases[] = {{272, 719, 0}, {245, 1001, 4}, {331, 193, 8}, {140, 2000, 0}};
  on_workers_and_lanes({2, 3, 5, 7, 8, 13}, [&](tbb::task_arena& arena, const std::string& lanes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " pad " << c.pad << lanes);
      const VideoFrame f = mixed_frame(c.width, c.height, c.width + c.height, c.pad, kSecond);
      VideoFrame x = f, y = f;
      Look fast, plain;
      arena.execute([&] { fast.apply(x, look(0.7f, true, 0.3f)); });
      plain.apply_plain(y, look(0.7f, true, 0.3f));
      ASSERT_EQ(x.data, y.data);
      // The low-light step, which the workers take inside their pass, is the plain one.
      EXPECT_EQ(fast.gain(), plain.gain());
      EXPECT_EQ(fast.light_clock(), plain.light_clock());
    }
  });
}

// Red sweeps from 0 to 255 along each row while green and blue wander around a skin tone, so
// the soft edges of the skin bands are crossed everywhere: lane sets wholly outside a band's
// step, wholly inside it and straddling it, at the end of a row too.
VideoFrame band_sweep_frame(std::uint32_t w, std::uint32_t h, std::size_t pad) {
  VideoFrame f = random_frame(w, h, w + h, pad, kSecond);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      p[2] = static_cast<std::uint8_t>(w > 1 ? 255 * x / (w - 1) : 0);
      p[1] = static_cast<std::uint8_t>(118 + y % 64);
      p[0] = static_cast<std::uint8_t>(96 + (x + 3 * y) % 48);
    }
  return f;
}

struct FrameSize {
  std::uint32_t width, height;
  std::size_t pad;
};

// The look made from a picture's rows as it blends them gives what the look gives a packed copy
// of it, over frames whose low-light gain moves, on every lane set and count of workers; where
// it does not smooth, or cannot read the rows, it makes nothing and steps no state.
TEST(AppearanceLook, MadeFromAPictureItIsTheLookOfACopy) {
  const FrameSize sizes[] = {{272, 719, 0}, {331, 193, 8}, {7, 5, 4}};
  on_workers_and_lanes({1, 3, 8}, [&](tbb::task_arena& arena, const std::string& lanes) {
    for (const FrameSize& size : sizes) {
      SCOPED_TRACE(testing::Message()
                   << size.width << " x " << size.height << " pad " << size.pad << lanes);
      Look from, copied;
      for (std::uint32_t i = 0; i < 3; ++i) {
        const VideoFrame source =
            mixed_frame(size.width, size.height, size.width + i, size.pad, kSecond + i * 40'000);
        VideoFrame want = test_frames::packed(source);
        std::optional<VideoFrame> got;
        arena.execute([&] {
          got = from.apply_from(source, look(0.7f, true, 0.3f));
          copied.apply(want, look(0.7f, true, 0.3f));
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->width, size.width);
        EXPECT_EQ(got->stride, std::size_t{size.width} * 4);
        EXPECT_EQ(got->timestamp, source.timestamp);
        ASSERT_EQ(got->data, want.data) << "frame " << i;
        EXPECT_EQ(from.gain(), copied.gain());
        EXPECT_EQ(from.light_clock(), copied.light_clock());
      }
    }
  });
  Look l;
  const VideoFrame source = mixed_frame(64, 48, 3, 0, kSecond);
  EXPECT_FALSE(l.apply_from(source, look(0.0f, true, 0.3f)).has_value());
  VideoFrame short_rows = source;
  short_rows.data.resize(short_rows.data.size() - 4);
  EXPECT_FALSE(l.apply_from(short_rows, look(0.7f, true, 0.3f)).has_value());
  EXPECT_EQ(l.gain(), 1.0f);
  EXPECT_FALSE(l.light_clock().has_value());
}

// The look's lane paths against its plain passes, byte for byte, on the frame `make` gives for
// each size, under each setting, with both lane sets, on one worker (the streamed look) and four.
template <typename MakeFrame>
void expect_plain_bytes(std::span<const FrameSize> sizes, std::span<const Appearance> settings,
                        const MakeFrame& make) {
  on_workers_and_lanes({1, 4}, [&](tbb::task_arena& arena, const std::string& lanes) {
    for (const FrameSize& c : sizes)
      for (const Appearance& a : settings) {
        SCOPED_TRACE(testing::Message()
                     << c.width << " x " << c.height << " pad " << c.pad << ", smoothing "
                     << a.smoothing << ", warmth " << a.warmth << lanes);
        const VideoFrame f = make(c);
        VideoFrame x = f, y = f;
        Look fast, plain;
        arena.execute([&] { fast.apply(x, a); });
        plain.apply_plain(y, a);
        ASSERT_EQ(x.data, y.data);
      }
  });
}

TEST(AppearanceLook, MatchesThePlainPassesAcrossTheSkinBandEdges) {
  const FrameSize sizes[] = {{1283, 70, 0}, {1280, 64, 8}, {203, 41, 4}, {35, 9, 0}};
  const Appearance settings[] = {look(0.7f, true, 0.2f), look(1.0f, false, -1.0f)};
  expect_plain_bytes(sizes, settings,
                     [](const FrameSize& c) { return band_sweep_frame(c.width, c.height, c.pad); });
}

// Bars of skin on a background far from skin (blues and greens, whose skin weight is 0): the
// blend's runs of columns without any skin around, which take the tables alone, begin and end
// next to skin at every offset around its blocks of columns, and at the ends of the rows.
VideoFrame skin_bars_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::size_t pad) {
  VideoFrame f = skin_frame(w, h, seed, pad, 30, kSecond);
  std::mt19937 rng(seed * 31 + 5);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Bars of growing width at growing gaps, shifted a little on every block of rows.
      const std::uint32_t u = x + 13 * (y / 16);
      if (u % 160 < 40 + (u / 160) % 7 * 9) continue;
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      p[0] = static_cast<std::uint8_t>(150 + rng() % 100);
      p[1] = static_cast<std::uint8_t>(rng() % 120);
      p[2] = static_cast<std::uint8_t>(rng() % 40);
    }
  return f;
}

TEST(AppearanceLook, MatchesThePlainPassesWhereSkinComesAndGoes) {
  const FrameSize sizes[] = {{1280, 96, 0}, {1283, 41, 4}, {259, 67, 8}, {67, 20, 0}};
  // Smoothing alone keeps every table the identity; the others change the colours outside skin.
  const Appearance settings[] = {look(0.6f, false, 0), look(0.6f, true, 0.3f),
                                 look(1.0f, false, -1.0f)};
  expect_plain_bytes(sizes, settings, [](const FrameSize& c) {
    return skin_bars_frame(c.width, c.height, c.width + c.height, c.pad);
  });
}

// A patch of skin tones on a background of every byte value in every channel, all of it scaled
// by `dim`: the pixels around the patch have skin in their windows but none of their own, and a
// dim patch lies on the soft steps of the skin bands.
struct SkinPatch {
  const char* name;
  std::uint32_t x, y, width, height;  // bounded to the frame
};

VideoFrame patch_frame(const FrameSize& size, const SkinPatch& patch, float dim) {
  VideoFrame f = skin_frame(size.width, size.height, size.width + patch.x, size.pad, 30, kSecond);
  for (std::uint32_t y = 0; y < size.height; ++y)
    for (std::uint32_t x = 0; x < size.width; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      const bool skin =
          x >= patch.x && x - patch.x < patch.width && y >= patch.y && y - patch.y < patch.height;
      if (!skin) {
        const std::uint32_t v = x + 37 * y;
        p[0] = static_cast<std::uint8_t>(v % 256);
        p[1] = static_cast<std::uint8_t>((v + 85) % 256);
        p[2] = static_cast<std::uint8_t>((v * 7 + 170) % 256);
      }
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * dim);
    }
  return f;
}

TEST(AppearanceLook, MatchesThePlainPassesForSkinAnywhereOrNowhere) {
  constexpr std::uint32_t kAll = 100000;
  const SkinPatch patches[] = {
      {"top left corner", 0, 0, 9, 7},       {"right edge", 190, 20, kAll, 12},
      {"bottom row", 60, 60, 40, kAll},      {"one small patch", 101, 30, 3, 3},
      {"the whole frame", 0, 0, kAll, kAll}, {"no skin", 0, 0, 0, 0},
  };
  const FrameSize sizes[] = {{203, 61, 4}, {196, 64, 0}};
  // With dim pictures the lift bends the tables; with bright ones warmth alone makes them lines.
  const Appearance settings[] = {look(0.6f, false, 0), look(0.6f, true, 0.3f), look(0.9f, true, 0),
                                 look(0.4f, false, -0.7f)};
  for (const SkinPatch& patch : patches)
    for (const float dim : {1.0f, 0.35f}) {
      SCOPED_TRACE(testing::Message() << patch.name << ", dim " << dim);
      expect_plain_bytes(sizes, settings,
                         [&](const FrameSize& c) { return patch_frame(c, patch, dim); });
    }
}

// Every byte value in every channel, on rows without skin (where the blend applies the tables
// alone) and on rows of skin tones (where it applies them to the smoothed colours); `dim` scales
// the bytes down, so that the lift asks for a gain above 1.
VideoFrame every_byte_frame(float dim, std::uint64_t timestamp) {
  constexpr std::uint32_t kWidth = 520, kHeight = 48;
  VideoFrame f = skin_frame(kWidth, kHeight, 3, 4, 40, timestamp);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    if (y / 8 % 2 == 1) continue;  // bands of eight rows of skin
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
      const std::uint32_t v = x + 37 * y;
      p[0] = static_cast<std::uint8_t>(v % 256);
      p[1] = static_cast<std::uint8_t>((v + 85) % 256);
      p[2] = static_cast<std::uint8_t>((v * 7 + 170) % 256);
    }
  }
  if (dim < 1.0f)
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x)
        for (int c = 0; c < 3; ++c) {
          std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4 + c;
          *p = static_cast<std::uint8_t>(*p * dim);
        }
  return f;
}

TEST(AppearanceLook, EveryByteGoesThroughTheTablesAsThePlainPassesDo) {
  // Warmth in steps across its range and at odd values between: with a gain of 1 the red and blue
  // tables are straight lines, and some of them are not quite the line of any fixed-point
  // product; dark frames bend them through the curve.
  const float warmths[] = {-1.0f,   -0.875f, -0.75f, -0.5f, -0.497f, -0.25f, -0.0137f, 0.0f,
                           0.0137f, 0.125f,  0.3f,   0.5f,  0.501f,  0.75f,  0.999f,   1.0f};
  on_workers_and_lanes({1, 3}, [&](tbb::task_arena& arena, const std::string& lanes) {
    for (const float dim : {1.0f, 0.3f})
      for (const float warmth : warmths) {
        SCOPED_TRACE(testing::Message() << "warmth " << warmth << ", dim " << dim << lanes);
        Look fast, plain;
        std::uint64_t t = kSecond;
        // The second frame of a dark picture has a gain eased further from 1.
        for (int i = 0; i < 2; ++i, t += 33'000) {
          const VideoFrame f = every_byte_frame(dim, t);
          VideoFrame x = f, y = f;
          arena.execute([&] { fast.apply(x, look(0.6f, true, warmth)); });
          plain.apply_plain(y, look(0.6f, true, warmth));
          ASSERT_EQ(x.data, y.data);
          EXPECT_EQ(fast.gain(), plain.gain());
          if (dim == 1.0f) {
            EXPECT_EQ(fast.gain(), 1.0f);
          } else {
            EXPECT_GT(fast.gain(), 1.0f);
          }
        }
      }
  });
}

TEST(AppearanceLook, TheResultDoesNotDependOnTheNumberOfThreads) {
  const auto run = [] {
    Look l;
    std::vector<core::FrameBytes> out;
    for (std::uint32_t i = 0; i < 3; ++i) {
      VideoFrame f = mixed_frame(1280, 720, 11 + i, 16, kSecond + i * 33'000);
      l.apply(f, look(0.8f, true, 0.3f));
      out.push_back(f.data);
    }
    return out;
  };
  std::vector<core::FrameBytes> one;
  {
    tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
    one = run();
  }
  std::vector<core::FrameBytes> many;
  {
    tbb::global_control lots(tbb::global_control::max_allowed_parallelism, 16);
    many = run();
  }
  EXPECT_EQ(one, many);
}

// A pool of four with no worker to spare runs the look's tasks one after another on the calling
// thread: the first makes the blocks and blends the pieces of rows that the others have not taken
// yet, and the bytes stay those of the plain passes.
TEST(AppearanceLook, TasksRunOneAfterAnotherTakeOverWhatTheOthersHaveNotStarted) {
  const tbb::global_control alone(tbb::global_control::max_allowed_parallelism, 1);
  tbb::task_arena arena(4);
  for (const auto& [w, h] : {std::pair{331u, 193u}, std::pair{272u, 719u}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const VideoFrame f = mixed_frame(w, h, w + h, 4, kSecond);
    VideoFrame x = f, y = f;
    Look fast, plain;
    arena.execute([&] { fast.apply(x, look(0.7f, true, 0.3f)); });
    plain.apply_plain(y, look(0.7f, true, 0.3f));
    EXPECT_FALSE(fast.coefficients().empty()) << "the plane of more than one worker";
    EXPECT_EQ(x.data, y.data);
  }
}

TEST(AppearanceLook, SteadyFramesKeepTheirBuffers) {
  // Over more than one worker the coefficients go through the plane.
  tbb::task_arena arena(2);
  arena.execute([] {
    Look l;
    VideoFrame f = skin_frame(320, 180, 1);
    l.apply(f, look(0.5f, true, 0.2f));
    const float* coefficients = l.coefficients().data();
    for (int i = 0; i < 3; ++i) {
      VideoFrame g = skin_frame(320, 180, 2 + i, 0, 30, (i + 1) * 33'000);
      l.apply(g, look(0.5f, true, 0.2f));
      EXPECT_EQ(l.coefficients().data(), coefficients);
    }
    // A smaller frame fits in the storage already there.
    VideoFrame small = skin_frame(100, 60, 9);
    l.apply(small, look(0.5f, false, 0));
    EXPECT_EQ(l.coefficients().data(), coefficients);
    EXPECT_EQ(l.coefficients().size(), std::size_t{50} * 30 * 8);
  });
}

// ---- box filter ----

struct BoxCase {
  std::uint32_t width, height, channels, radius;
};

const BoxCase kBoxCases[] = {
    {1, 1, 1, 1},  {1, 1, 7, 3},   {5, 3, 6, 1}, {7, 5, 7, 2},  {13, 4, 3, 4},  {3, 9, 2, 5},
    {2, 2, 7, 10}, {31, 17, 6, 3}, {9, 1, 6, 4}, {1, 12, 7, 2}, {40, 23, 1, 6}, {6, 6, 6, 6},
};

TEST(AppearanceBoxFilter, IsTheBoxMeanWithEdgesRepeated) {
  std::vector<float> scratch;
  for (const BoxCase& c : kBoxCases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << " x " << c.channels << ", radius " << c.radius);
    const std::vector<float> plane =
        random_plane(std::size_t{c.width} * c.height * c.channels, c.width * 131 + c.radius);
    const std::vector<float> want = naive_box(plane, c.width, c.height, c.channels, c.radius);
    std::vector<float> got = plane;
    box_filter(got, scratch, c.width, c.height, c.channels, c.radius);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
  }
}

TEST(AppearanceBoxFilter, MatchesItsPlainFormExactly) {
  const BoxCase more[] = {{640, 360, 6, 4}, {640, 360, 7, 4}, {321, 181, 7, 2},
                          {97, 61, 6, 9},   {33, 70, 7, 1},   {17, 5, 4, 3}};
  std::vector<float> scratch(5, 0.0f);  // reused across sizes, larger and smaller
  for (const auto& cases : {std::span<const BoxCase>(kBoxCases), std::span<const BoxCase>(more)})
    for (const BoxCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels
                                      << ", radius " << c.radius);
      const std::vector<float> plane =
          random_plane(std::size_t{c.width} * c.height * c.channels, c.height * 7 + c.channels);
      std::vector<float> fast = plane, plain = plane;
      box_filter(fast, scratch, c.width, c.height, c.channels, c.radius);
      box_filter_plain(plain, c.width, c.height, c.channels, c.radius);
      ASSERT_EQ(fast, plain);
    }
}

TEST(AppearanceBoxFilter, BadShapesLeaveThePlaneAlone) {
  struct Case {
    const char* name;
    std::uint32_t width, height, channels, radius;
    std::size_t values;
  };
  const Case cases[] = {
      {"radius 0", 4, 4, 6, 0, 96},
      {"one value short", 4, 4, 6, 2, 95},
      {"no channels", 4, 4, 0, 2, 96},
      {"no width", 0, 4, 6, 2, 96},
      {"a size whose value count overflows", 0xFFFFFFFFu, 0xFFFFFFFFu, 7, 1, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> plane = random_plane(c.values, 3);
    std::vector<float> fast = plane, plain = plane, scratch;
    box_filter(fast, scratch, c.width, c.height, c.channels, c.radius);
    box_filter_plain(plain, c.width, c.height, c.channels, c.radius);
    EXPECT_EQ(fast, plane);
    EXPECT_EQ(plain, plane);
  }
  // A radius far beyond the plane is the plane's mean with its edges weighted, and costs no
  // walk over the radius.
  std::vector<float> plane = {0.0f, 1.0f};
  std::vector<float> scratch;
  box_filter(plane, scratch, 2, 1, 1, 0xFFFFFFFFu);
  EXPECT_NEAR(plane[0], 0.5f, 1e-6f);
  EXPECT_NEAR(plane[1], 0.5f, 1e-6f);
}

// ---- mean brightness ----

TEST(AppearanceBrightness, SamplesEveryEighthPixelOfEveryEighthRow) {
  struct Case {
    std::uint32_t width, height;
    std::size_t pad;
    double samples;  // ceil(width / 8) x ceil(height / 8)
  };
  const Case cases[] = {
      {1, 1, 0, 1},  {8, 8, 0, 1},  {9, 9, 4, 4},          {16, 16, 0, 4},
      {17, 3, 7, 3}, {3, 17, 0, 3}, {1280, 720, 0, 14400}, {641, 361, 12, 81 * 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    // White at the top-left sample, black at every other sample, random bytes elsewhere
    // (padding included): the mean is 1 / samples.
    VideoFrame f = random_frame(c.width, c.height, c.width + c.height, c.pad);
    for (std::uint32_t y = 0; y < c.height; y += 8)
      for (std::uint32_t x = 0; x < c.width; x += 8) {
        std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
        p[0] = p[1] = p[2] = (x == 0 && y == 0) ? 255 : 0;
      }
    EXPECT_NEAR(mean_brightness(f), 1.0 / c.samples, 1e-6);
  }
}

// The samples' terms summed one after another in row order, as the mean is defined: four at a
// time where the processor allows, or one by one, the mean must be this one to the bit.
TEST(AppearanceBrightness, SumsTheSamplesInRowOrderOnEveryPath) {
  const FrameSize sizes[] = {{1, 1, 0},  {25, 9, 4},     {31, 17, 0},    {33, 8, 8},
                             {57, 3, 0}, {1280, 720, 0}, {1281, 361, 12}};
  for (const FrameSize& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    const VideoFrame f =
        random_frame(size.width, size.height, size.width * 7 + size.height, size.pad);
    double sum = 0.0;
    for (std::uint32_t y = 0; y < size.height; y += 8)
      for (std::uint32_t x = 0; x < size.width; x += 8) {
        const std::uint8_t* p = f.data.data() + y * f.stride + std::size_t{x} * 4;
        sum += (0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]) / 255.0;
      }
    const double samples = static_cast<double>((size.width + 7) / 8) * ((size.height + 7) / 8);
    const auto want = static_cast<float>(sum / samples);
    for (const bool wide : {true, false}) {
      allow_wide_vectors(wide);
      EXPECT_EQ(mean_brightness(f), want) << (wide ? "wide" : "narrow");
    }
    allow_wide_vectors(true);
  }
}

TEST(AppearanceBrightness, WeighsTheChannelsAsLuma) {
  struct Case {
    std::uint8_t b, g, r;
    float want;
  };
  const Case cases[] = {
      {255, 0, 0, 0.114f}, {0, 255, 0, 0.587f},
      {0, 0, 255, 0.299f}, {255, 255, 255, 1.0f},
      {0, 0, 0, 0.0f},     {51, 102, 204, (0.114f * 51 + 0.587f * 102 + 0.299f * 204) / 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.b} << ", " << int{c.g} << ", " << int{c.r});
    EXPECT_NEAR(mean_brightness(flat_frame(20, 10, c.b, c.g, c.r, 3)), c.want, 1e-6f);
  }
  VideoFrame empty;
  EXPECT_EQ(mean_brightness(empty), 0.0f);
  VideoFrame short_data = flat_frame(20, 10, 255, 255, 255);
  short_data.data.resize(short_data.data.size() - 4);
  EXPECT_EQ(mean_brightness(short_data), 0.0f);
}

}  // namespace
}  // namespace orvanta::engine::appearance
