#include "orvanta/engine/engine.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/audio/noise_gate.h"
#include "orvanta/engine/away.h"
#include "test_frames.h"
#include "test_heap.h"

namespace orvanta::engine {
namespace {

using core::BackgroundMode;
using core::Settings;
using core::VideoFrame;
using segmentation::Mask;
using test_frames::random_frame;

// A person-shaped ellipse, 255 inside, 0 outside, with the centre shifted by `dx` columns.
Mask ellipse_mask(std::uint32_t w, std::uint32_t h, float dx = 0.0f) {
  Mask m;
  m.width = w;
  m.height = h;
  m.data.resize(static_cast<std::size_t>(w) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float u = (x + 0.5f - (w * 0.5f + dx)) / (w * 0.22f);
      const float v = (y + 0.5f - h * 0.6f) / (h * 0.45f);
      m.data[y * w + x] = u * u + v * v <= 1.0f ? 255 : 0;
    }
  }
  return m;
}

Settings sized(std::uint32_t w, std::uint32_t h, BackgroundMode::Blur blur) {
  Settings s;
  s.output_width = w;
  s.output_height = h;
  s.background.value = blur;
  return s;
}

Settings sized(std::uint32_t w, std::uint32_t h) {
  Settings s;
  s.output_width = w;
  s.output_height = h;
  return s;
}

// The framed picture with no effects, as the engine's first steps make it.
VideoFrame framed(const VideoFrame& in, const Settings& s) {
  const auto W = std::clamp(s.output_width, 1u, kMaxOutputSide);
  const auto H = std::clamp(s.output_height, 1u, kMaxOutputSide);
  const core::Framing f = s.framing.clamped();
  return framing::scale_frame(in, framing::crop(in.width, in.height, W, H, f), W, H, f.mirror);
}

// A mask source that answers the given masks in turn (nothing for an absent one) and records
// the frames it was asked with.
struct ScriptedSource {
  std::vector<std::optional<Mask>> answers;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked = {};
  std::optional<Mask> operator()(const VideoFrame& frame) {
    const std::size_t n = asked.size();
    asked.emplace_back(frame.width, frame.height);
    return n < answers.size() ? answers[n] : std::nullopt;
  }
};

TEST(Engine, ProcessVideoLeavesTheBackgroundOfTheFramedPicture) {
  Settings s = sized(64, 36, {12});
  s.framing.zoom = 1.5f;
  s.framing.pan_x = -0.4f;
  s.framing.mirror = true;
  Engine engine(s);
  const VideoFrame in = random_frame(80, 60, 1, 0, 1234);
  const VideoFrame out = engine.process_video(in);
  EXPECT_EQ(out.data, framed(in, s).data);
  EXPECT_EQ(out.timestamp, 1234u);
  EXPECT_EQ(out.stride, 64u * 4);
  EXPECT_EQ(engine.framing_in_use(), s.framing);
}

TEST(Engine, AsksTheMaskSourceOnlyWhenABackgroundUsesIt) {
  struct Case {
    const char* name;
    BackgroundMode mode;
    bool picture;
    std::size_t asks;
  };
  const Case kCases[] = {
      {"none", {BackgroundMode::None{}}, false, 0},
      {"blur", {BackgroundMode::Blur{5}}, false, 1},
      {"replace without a picture", {BackgroundMode::Replace{"x.png"}}, false, 0},
      {"replace with a picture", {BackgroundMode::Replace{"x.png"}}, true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings s = sized(48, 27);
    s.background = c.mode;
    Engine engine(s);
    if (c.picture) engine.set_replacement_image(random_frame(10, 10, 2));
    ScriptedSource source;
    const VideoFrame in = random_frame(96, 54, 3, 0, 10);
    const VideoFrame out = engine.process_video_with(in, source);
    ASSERT_EQ(source.asked.size(), c.asks);
    // The source sees the output-size frame, after framing.
    if (c.asks) {
      EXPECT_EQ(source.asked[0], std::pair(48u, 27u));
    }
    EXPECT_EQ(out.data, framed(in, s).data);  // no mask: nothing changes
  }
}

TEST(Engine, ReusesTheKeptMaskWhileTheSourceHasNoAnswer) {
  Settings s = sized(64, 36, {6});
  Engine engine(s);
  const VideoFrame in = random_frame(64, 36, 4, 0, 1000);
  ScriptedSource source{{std::nullopt, ellipse_mask(16, 9)}};

  // Nothing on the very first frame: the picture is left as it is.
  EXPECT_EQ(engine.process_video_with(in, source).data, in.data);
  EXPECT_FALSE(engine.matte_clock());

  VideoFrame second = in;
  second.timestamp = 2000;
  const VideoFrame blurred = engine.process_video_with(second, source);
  EXPECT_NE(blurred.data, in.data);
  EXPECT_EQ(engine.matte_clock(), 2000u);

  // Later frames without an answer reuse the refined mask; the matte clock stands still.
  VideoFrame third = in;
  third.timestamp = 3000;
  EXPECT_EQ(engine.process_video_with(third, source).data, blurred.data);
  EXPECT_EQ(engine.matte_clock(), 2000u);

  // A kept mask of another size than the output is not used.
  s.output_width = 32;
  s.output_height = 18;
  engine.update_settings(s);
  EXPECT_EQ(engine.process_video_with(third, source).data, framed(third, s).data);
  EXPECT_EQ(source.asked.size(), 4u);
}

// Frames and masks that change from one frame to the next, so the filter's history shows.
struct Script {
  std::vector<VideoFrame> frames;
  std::vector<Mask> masks;
};

Script moving_script(std::uint32_t n, std::uint64_t t0, std::uint64_t step) {
  Script s;
  for (std::uint32_t i = 0; i < n; ++i) {
    s.frames.push_back(random_frame(64, 36, 10 + i % 2, 0, t0 + i * step));
    s.masks.push_back(ellipse_mask(16, 9, i % 2 ? 3.0f : 0.0f));
  }
  return s;
}

core::FrameBytes run(Engine& engine, const VideoFrame& frame, const Mask& mask) {
  return engine.process_video_with(frame, [&](const VideoFrame&) { return std::optional(mask); })
      .data;
}

TEST(Engine, NoneInBetweenRestartsTheMatteFilter) {
  const Settings blur = sized(64, 36, {9});
  Settings none = blur;
  none.background.value = BackgroundMode::None{};
  const Script a = moving_script(2, 0, 33333);
  const Script b = moving_script(3, 100000, 33333);

  Engine switched(blur);
  for (std::size_t i = 0; i < 2; ++i) run(switched, a.frames[i], a.masks[i]);
  switched.update_settings(none);
  ScriptedSource unused;
  switched.process_video_with(b.frames[0], unused);
  EXPECT_TRUE(unused.asked.empty());
  EXPECT_FALSE(switched.matte_clock());
  EXPECT_FALSE(switched.kept_mask());
  switched.update_settings(blur);

  // From here on it renders as an engine that never saw a mask (first mask at dt 33.333).
  Engine fresh(blur);
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run(switched, b.frames[i], b.masks[i]), run(fresh, b.frames[i], b.masks[i]));
  }
}

TEST(Engine, ATimestampThatDoesNotAdvanceCountsAs33333Microseconds) {
  const Settings s = sized(64, 36, {9});
  const VideoFrame frame = random_frame(64, 36, 20, 0, 5000);
  VideoFrame same = frame, later = frame, much_later = frame;
  later.timestamp = 5000 + 33333;
  much_later.timestamp = 5000 + 200000;
  const Mask first = ellipse_mask(16, 9);
  const Mask moved = ellipse_mask(16, 9, 4.0f);

  Engine repeated(s), stepped(s), slow(s);
  run(repeated, frame, first);
  run(stepped, frame, first);
  run(slow, frame, first);
  const auto a = run(repeated, same, moved);
  EXPECT_EQ(a, run(stepped, later, moved));
  EXPECT_NE(a, run(slow, much_later, moved));  // the step does matter
  EXPECT_EQ(repeated.matte_clock(), 5000u);
}

// A picture whose left half slides by `shift` columns (so the motion gate opens there) while the
// right half stands still, with a little noise everywhere.
VideoFrame sliding_scene(std::uint32_t w, std::uint32_t h, std::uint32_t shift, std::uint64_t t) {
  VideoFrame f = VideoFrame::new_bgra(w, h, t);
  std::mt19937 rng(shift + 1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t base = x < w / 2 ? (x + shift) * 9 + y * 2 : x * 3 + y;
      std::uint8_t* p = &f.data[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(base + rng() % 6);
      p[1] = static_cast<std::uint8_t>(base * 2);
      p[2] = static_cast<std::uint8_t>(255 - base % 256);
      p[3] = 255;
    }
  }
  return f;
}

// The ellipse with small confidence noise (under 0.04) on every pixel.
Mask noisy_ellipse(std::uint32_t w, std::uint32_t h, float dx, std::uint32_t seed) {
  Mask m = ellipse_mask(w, h, dx);
  std::mt19937 rng(seed);
  for (auto& v : m.data) {
    const auto noise = static_cast<std::uint8_t>(rng() % 10);
    v = v == 255 ? static_cast<std::uint8_t>(255 - noise) : noise;
  }
  return m;
}

// The engine against its modules called by hand in the per-frame order: framing and scaling,
// then for each new mask M the elapsed time and clock, the luma grid of the output-size frame at
// a quarter of M's size, the temporal filter with the still time of the clamped cutout, the
// finish at output size, and the compositor. Frames without a mask reuse the refined one.
TEST(Engine, RendersAsItsModulesInTheirOrder) {
  struct Case {
    const char* name;
    core::Cutout cutout;
    matte::MatteParams params;  // of the clamped cutout
    BackgroundMode mode;
    // Zoomed, panned and mirrored from a larger camera; or, at the output's size framed whole,
    // the camera's own picture, which the compositing reads in place of a copy.
    bool camera_as_framed = false;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Unclamped, cutoff 5 would put the curve outside 0..1, NaN softness would soften nothing and
  // steadiness -2 or 3 would give still times of -220 or 880 ms.
  const Case kCases[] = {
      {"cutout out of range, blur 9",
       {5.0f, nan, -2.0f},
       {0.4f, 0.8f, 1.0f, 6.0f, 20.0f},
       {BackgroundMode::Blur{9}}},
      {"cutout beyond the other ends, blur 200",
       {-1.0f, 7.0f, 3.0f},
       {0.025f, 0.975f, 0.25f, 12.0f, 240.0f},
       {BackgroundMode::Blur{200}}},
      {"cutout at its ends, replace",
       {1.0f, 0.0f, 0.0f},
       {0.4f, 0.8f, 1.0f, 2.0f, 20.0f},
       {BackgroundMode::Replace{"p.png"}}},
      {"the camera's picture as framed, blur 9",
       {1.0f, 0.0f, 0.0f},
       {0.4f, 0.8f, 1.0f, 2.0f, 20.0f},
       {BackgroundMode::Blur{9}},
       true},
      {"the camera's picture as framed, blur 3",
       {1.0f, 0.0f, 0.0f},
       {0.4f, 0.8f, 1.0f, 2.0f, 20.0f},
       {BackgroundMode::Blur{3}},
       true},
      {"the camera's picture as framed, replace",
       {1.0f, 0.0f, 0.0f},
       {0.4f, 0.8f, 1.0f, 2.0f, 20.0f},
       {BackgroundMode::Replace{"p.png"}},
       true},
  };
  // Timestamps in microseconds: 40 ms, one that does not advance, 53.367 ms (a step that is not
  // a whole number of milliseconds), one that goes back, then a mask of another size.
  struct Step {
    std::uint64_t t;
    std::uint32_t shift;
    std::optional<Mask> mask;
  };
  const Step kSteps[] = {
      {1000, 0, noisy_ellipse(81, 46, 0.0f, 1)},
      {41000, 3, noisy_ellipse(81, 46, 6.0f, 2)},
      {41000, 5, noisy_ellipse(81, 46, 12.0f, 3)},
      {61000, 9, std::nullopt},
      {94367, 9, noisy_ellipse(81, 46, -8.0f, 4)},
      {90000, 14, noisy_ellipse(81, 46, 3.0f, 5)},
      {123333, 14, noisy_ellipse(81, 46, 3.0f, 6)},
      {156666, 20, Mask{{0, 255, 40, 255, 0, 255}, 3, 2}},
      {190000, 30, Mask{{255, 0, 255, 0, 255, 0}, 3, 2}},
  };
  const std::uint32_t W = 320, H = 180;
  const VideoFrame picture = random_frame(150, 130, 77);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(matte::MatteParams::from_cutout(c.cutout), c.params);
    Settings s = sized(W, H);
    s.background = c.mode;
    s.cutout = c.cutout;
    if (!c.camera_as_framed)
      s.framing = {.zoom = 1.25f, .pan_x = 0.4f, .pan_y = -0.3f, .mirror = true};
    const std::uint32_t cw = c.camera_as_framed ? W : 400, ch = c.camera_as_framed ? H : 240;
    Engine engine(s);
    engine.set_replacement_image(picture);
    const bool replace = std::holds_alternative<BackgroundMode::Replace>(c.mode.value);
    const VideoFrame fitted =
        framing::scale_frame(picture, framing::crop(150, 130, W, H, core::Framing{}), W, H, false);

    matte::MatteFilter filter;
    composite::Compositor compositor;
    std::optional<std::uint64_t> clock;
    std::optional<Mask> kept;
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.t);
      const VideoFrame in = sliding_scene(cw, ch, step.shift, step.t);
      VideoFrame out = framing::scale_frame(in, framing::crop(cw, ch, W, H, s.framing.clamped()), W,
                                            H, s.framing.mirror);
      out.timestamp = step.t;
      if (step.mask) {
        const Mask& m = *step.mask;
        const float dt = clock && step.t > *clock
                             ? static_cast<float>(static_cast<double>(step.t - *clock) / 1000.0)
                             : 33.333f;
        clock = step.t;
        const matte::LumaGrid grid =
            matte::luma_grid(out, std::max(m.width / 4, 1u), std::max(m.height / 4, 1u));
        const std::vector<float>& history = filter.apply(m, &grid, dt, c.params.still_ms);
        kept = matte::finish(history, m.width, m.height, W, H, c.params);
      }
      const Mask mask = kept ? *kept : Mask::full(W, H);
      VideoFrame want = out;
      if (mask != Mask::full(W, H)) {
        want = replace ? compositor.replace_background(out, fitted, mask)
                       : compositor.blur_background(
                             out, mask, std::get<BackgroundMode::Blur>(c.mode.value).radius);
      }

      std::optional<VideoFrame> asked;
      const VideoFrame got = engine.process_video_with(in, [&](const VideoFrame& frame) {
        asked = frame;
        return step.mask;
      });
      ASSERT_TRUE(asked);
      EXPECT_EQ(asked->data, out.data);  // the framed output-size frame, before the background
      EXPECT_EQ(asked->timestamp, step.t);
      EXPECT_EQ(engine.matte_clock(), clock);
      EXPECT_EQ(engine.kept_mask(), kept);
      EXPECT_EQ(got.timestamp, step.t);
      EXPECT_EQ(got.data, want.data);
    }
  }
}

TEST(Engine, FitsTheReplacementPictureByAspectFill) {
  struct Case {
    std::uint32_t w, h;
    framing::CropRect window;
  };
  const Case kCases[] = {{1920, 1080, {0, 0, 1920, 1080}},
                         {1000, 1000, {0, 218.75f, 1000, 562.5f}}};
  Settings s = sized(1280, 720);
  s.background.value = BackgroundMode::Replace{"p.png"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.w);
    Engine engine(s);
    const VideoFrame picture = random_frame(c.w, c.h, c.w);
    engine.set_replacement_image(picture);
    ScriptedSource none;
    engine.process_video_with(random_frame(32, 18, 1, 0, 1), none);
    ASSERT_TRUE(engine.replacement_fitted());
    EXPECT_EQ(engine.replacement_fitted()->width, 1280u);
    EXPECT_EQ(engine.replacement_fitted()->data,
              framing::scale_frame(picture, c.window, 1280, 720, false).data);
  }
}

TEST(Engine, TheWholeWidePictureIsFitted) {
  // A two-pixel blue border round a 1920 x 1080 picture becomes a one-pixel border at 1280 x 720.
  VideoFrame picture = VideoFrame::new_bgra(1920, 1080, 0);
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 0; x < 1920; ++x) {
      if (x < 2 || x >= 1918 || y < 2 || y >= 1078) picture.data[(y * 1920 + x) * 4] = 255;
    }
  }
  Settings s = sized(1280, 720);
  s.background.value = BackgroundMode::Replace{"p.png"};
  Engine engine(s);
  engine.set_replacement_image(picture);
  ScriptedSource none;
  engine.process_video_with(random_frame(8, 8, 1, 0, 1), none);
  const VideoFrame& fitted = *engine.replacement_fitted();
  auto blue = [&](std::uint32_t x, std::uint32_t y) { return fitted.data[(y * 1280 + x) * 4]; };
  EXPECT_EQ(blue(0, 360), 255);
  EXPECT_EQ(blue(1279, 360), 255);
  EXPECT_EQ(blue(640, 0), 255);
  EXPECT_EQ(blue(640, 719), 255);
  EXPECT_EQ(blue(1, 360), 85);  // a third of source column 1
  EXPECT_EQ(blue(640, 360), 0);
}

TEST(Engine, TheFittedPictureFollowsTheOutputSizeAndThePicture) {
  Settings s = sized(40, 30);
  s.background.value = BackgroundMode::Replace{"p.png"};
  Engine engine(s);
  ScriptedSource none;
  const VideoFrame frame = random_frame(40, 30, 1, 0, 1);
  engine.set_replacement_image(random_frame(50, 50, 5));
  engine.process_video_with(frame, none);
  ASSERT_TRUE(engine.replacement_fitted());
  EXPECT_EQ(engine.replacement_fitted()->width, 40u);

  s.output_width = 20;
  engine.update_settings(s);
  engine.process_video_with(frame, none);
  EXPECT_EQ(engine.replacement_fitted()->width, 20u);

  engine.set_replacement_image(random_frame(50, 50, 5));  // the same picture again
  EXPECT_FALSE(engine.replacement_fitted());
  engine.process_video_with(frame, none);
  EXPECT_TRUE(engine.replacement_fitted());
  engine.set_replacement_image(std::nullopt);
  EXPECT_EQ(engine.process_video_with(frame, none).data, framed(frame, s).data);
}

TEST(Engine, KeepsTheDenoiserWhileTheNoiseModeHolds) {
  Settings s;
  Engine engine(s);
  const audio::Denoiser* first = &engine.denoiser();
  EXPECT_EQ(first->name(), "passthrough");
  s.output_width = 640;
  engine.update_settings(s);
  EXPECT_EQ(&engine.denoiser(), first);
  s.noise = core::NoiseMode::Strong;
  engine.update_settings(s);
  EXPECT_NE(engine.denoiser().name(), "passthrough");
  const audio::Denoiser* strong = &engine.denoiser();
  engine.update_settings(s);
  EXPECT_EQ(&engine.denoiser(), strong);
}

TEST(Engine, EachChangeOfNoiseModeMakesTheDenoiserOfTheNewMode) {
  // Light and strong are both gates, told apart by their tuning: a change between them must not
  // keep the old gate.
  struct Case {
    core::NoiseMode mode;
    std::optional<float> closed_gain;  // absent: the pass-through
  };
  const Case kSteps[] = {{core::NoiseMode::Light, audio::kLightGate.closed_gain},
                         {core::NoiseMode::Strong, audio::kStrongGate.closed_gain},
                         {core::NoiseMode::Light, audio::kLightGate.closed_gain},
                         {core::NoiseMode::Off, std::nullopt},
                         {core::NoiseMode::Strong, audio::kStrongGate.closed_gain}};
  Settings s;
  Engine engine(s);
  for (const Case& c : kSteps) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const audio::Denoiser* before = &engine.denoiser();
    s.noise = c.mode;
    engine.update_settings(s);
    EXPECT_NE(&engine.denoiser(), before);
    const auto* gate = dynamic_cast<const audio::NoiseGate*>(&engine.denoiser());
    ASSERT_EQ(gate != nullptr, c.closed_gain.has_value());
    if (gate) {
      EXPECT_EQ(gate->closed_gain(), *c.closed_gain);
    }
  }
}

TEST(Engine, UpdateSettingsClampsAsCreationDoes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    core::Framing framing;
    core::Appearance appearance;
  };
  const Case kCases[] = {
      {"NaN numbers", {nan, nan, nan, true, true, false}, {nan, true, nan, nan, true}},
      {"beyond the upper bounds",
       {9.0f, 2.0f, inf, false, false, true},
       {3.0f, false, 4.0f, inf, false}},
      {"beyond the lower bounds",
       {0.2f, -3.0f, -inf, true, false, false},
       {-1.0f, true, -7.0f, -0.5f, true}},
      {"in range", {2.5f, 0.3f, -0.7f, false, true, true}, {0.4f, false, -0.2f, 0.8f, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.framing = c.framing;
    s.appearance = c.appearance;
    s.cutout.cutoff = 7.0f;  // the cutout is bounded where the mask uses it, not here
    const Engine created(s);
    Engine updated(Settings{});
    updated.update_settings(s);
    EXPECT_EQ(updated.settings(), created.settings());
    EXPECT_EQ(updated.settings().framing, c.framing.clamped());
    EXPECT_EQ(updated.settings().appearance, c.appearance.clamped());
    EXPECT_EQ(updated.settings().cutout.cutoff, 7.0f);
  }
}

TEST(Engine, SettingsAreClampedWhereTheEngineKeepsThem) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Settings s = sized(0, 0, {3});
  s.framing.zoom = nan;
  s.framing.pan_x = 9.0f;
  s.appearance.warmth = nan;
  s.cutout.cutoff = nan;
  s.output_fps = 0;
  Engine engine(s);
  EXPECT_EQ(engine.settings().framing.zoom, 1.0f);
  EXPECT_EQ(engine.settings().framing.pan_x, 1.0f);
  EXPECT_EQ(engine.settings().appearance.warmth, 0.0f);
  EXPECT_TRUE(std::isnan(engine.settings().cutout.cutoff));  // carried as sent
  EXPECT_EQ(engine.settings().output_width, 0u);
  EXPECT_EQ(engine.settings().output_fps, 0u);
}

TEST(Engine, OutputSizesAreRaisedTo1AndBounded) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
  const Case kCases[] = {{0, 0, 1, 1},
                         {0, 5, 1, 5},
                         {huge, 2, kMaxOutputSide, 2},
                         {3, huge, 3, kMaxOutputSide},
                         {4096, 1, 4096, 1},
                         {4097, 1, 4096, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Engine engine(sized(c.w, c.h));
    const VideoFrame out = engine.process_video(random_frame(16, 9, 1, 0, 7));
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
    EXPECT_EQ(out.stride, c.want_w * 4u);
    EXPECT_EQ(out.data.size(), std::size_t{c.want_w} * c.want_h * 4);
    EXPECT_EQ(out.timestamp, 7u);
  }
}

TEST(Engine, DegenerateFramesGiveADefinedPicture) {
  VideoFrame short_buffer = random_frame(32, 18, 1, 0, 5);
  short_buffer.data.resize(100);
  VideoFrame narrow = random_frame(32, 18, 2, 0, 5);
  narrow.stride = 100;
  VideoFrame no_width = random_frame(32, 18, 3, 0, 5);
  no_width.width = 0;
  VideoFrame no_height = random_frame(32, 18, 4, 0, 5);
  no_height.height = 0;
  const VideoFrame kFrames[] = {short_buffer, narrow, no_width, no_height, VideoFrame{}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Settings blur = sized(24, 12, {200});
  blur.framing = {.zoom = nan, .pan_x = nan, .pan_y = nan, .mirror = true};
  blur.cutout = {nan, nan, nan};
  Settings replace = blur;
  replace.background.value = BackgroundMode::Replace{"p"};
  for (const Settings& s : {blur, replace}) {
    Engine engine(s);
    engine.set_replacement_image(random_frame(3, 1, 1));
    for (const VideoFrame& in : kFrames) {
      SCOPED_TRACE(testing::Message() << in.width << "x" << in.height << " " << in.data.size());
      ScriptedSource source{{ellipse_mask(8, 4), Mask{}, std::nullopt}};
      for (int i = 0; i < 3; ++i) {
        const VideoFrame out = engine.process_video_with(in, source);
        ASSERT_EQ(out.width, 24u);
        ASSERT_EQ(out.height, 12u);
        ASSERT_EQ(out.data.size(), 24u * 12 * 4);
        EXPECT_EQ(out.timestamp, in.timestamp);
        // Nothing of an unreadable frame shows: what is left is background only.
        std::vector<std::uint8_t> alpha;
        for (std::size_t p = 3; p < out.data.size(); p += 4) alpha.push_back(out.data[p]);
        EXPECT_EQ(alpha, std::vector<std::uint8_t>(24 * 12, 0));
      }
    }
  }
}

TEST(Engine, MaskAnswersOfAnySizeOrNoneAreSafe) {
  Engine engine(sized(40, 24, {4}));
  const VideoFrame in = random_frame(40, 24, 9, 0, 1);
  Mask short_mask = ellipse_mask(10, 6);
  short_mask.data.resize(20);
  Mask wide;
  wide.width = 100000;
  wide.height = 1;
  const Mask kMasks[] = {Mask{},
                         short_mask,
                         wide,
                         ellipse_mask(1, 1),
                         ellipse_mask(80, 48),
                         Mask::full(40, 24),
                         ellipse_mask(40, 24)};
  for (const Mask& m : kMasks) {
    SCOPED_TRACE(testing::Message() << m.width << "x" << m.height << " " << m.data.size());
    EXPECT_EQ(run(engine, in, m).size(), 40u * 24 * 4);
  }
}

TEST(Engine, AwayFreezesOneStillAndRepeatsItWithEachTimestamp) {
  Settings s = sized(32, 18, {5});
  Engine engine(s);
  const VideoFrame a = random_frame(32, 18, 1, 0, 100);
  const VideoFrame b = random_frame(32, 18, 2, 0, 200);
  ScriptedSource source{{ellipse_mask(8, 4), ellipse_mask(8, 4), ellipse_mask(8, 4)}};

  engine.set_away(true);
  const VideoFrame first = engine.process_video_with(a, source);
  ASSERT_EQ(source.asked.size(), 1u);  // the still is rendered live, background included
  ASSERT_TRUE(engine.away_still());
  const VideoFrame still = *engine.away_still();

  // The same still while away holds, also after set_away(true) again and a settings change.
  engine.set_away(true);
  s.framing.zoom = 3.0f;
  engine.update_settings(s);
  for (std::uint64_t t : {300u, 301u, 5000u}) {
    VideoFrame next = b;
    next.timestamp = t;
    const VideoFrame out = engine.process_video_with(next, source);
    EXPECT_EQ(out.timestamp, t);
    EXPECT_EQ(out.data, first.data);
  }
  EXPECT_EQ(source.asked.size(), 1u);
  EXPECT_EQ(engine.away_still()->data, still.data);

  // A new card is drawn over the same still.
  VideoFrame card = VideoFrame::new_bgra(32, 18, 0);
  for (std::size_t i = 0; i < card.data.size(); i += 4) card.data[i + 3] = 255;  // opaque black
  engine.set_away_card(card);
  EXPECT_EQ(engine.away_still()->data, still.data);
  const VideoFrame carded = engine.process_video(b);
  EXPECT_EQ(carded.data, away::compose(still, card).data);

  // Off and on again freezes a new still from the picture of that moment.
  engine.set_away(false);
  EXPECT_FALSE(engine.away_still());
  engine.set_away(true);
  engine.process_video(b);
  EXPECT_NE(engine.away_still()->data, still.data);
}

TEST(Engine, AwayStillIsTheDarkenedBlurOfTheLiveFrame) {
  // A uniform picture stays uniform through the blurs: 200 x 0.55 = 110, and an opaque-half
  // card (64, 64, 64, 128) over 110 gives 64 + floor(110 x 127 / 255) = 118.
  VideoFrame grey = VideoFrame::new_bgra(32, 18, 9);
  for (std::size_t i = 0; i < grey.data.size(); i += 4) {
    grey.data[i] = grey.data[i + 1] = grey.data[i + 2] = 200;
    grey.data[i + 3] = 255;
  }
  Engine engine(sized(16, 9));
  engine.set_away(true);
  VideoFrame out = engine.process_video(grey);
  ASSERT_EQ(out.data.size(), 16u * 9 * 4);
  for (std::size_t i = 0; i < out.data.size(); i += 4) {
    ASSERT_EQ(out.data[i], 110);
    ASSERT_EQ(out.data[i + 3], 255);
  }
  VideoFrame card = VideoFrame::new_bgra(16, 9, 0);
  for (auto& b : card.data) b = 64;
  for (std::size_t i = 3; i < card.data.size(); i += 4) card.data[i] = 128;
  engine.set_away_card(card);
  out = engine.process_video(grey);
  for (std::size_t i = 0; i < out.data.size(); i += 4) ASSERT_EQ(out.data[i + 1], 118);
  engine.set_away_card(VideoFrame::new_bgra(32, 18, 0));  // another size: not drawn
  EXPECT_EQ(engine.process_video(grey).data[0], 110);
}

TEST(Engine, BlurWithAnAllBackgroundMaskIsTheNeighbourhoodMean) {
  // Only the centre pixel is lit (36); radius 1 gives each pixel the mean of its clipped 3 x 3
  // neighbourhood: 36 / 4 at the corners, 36 / 6 at the edges, 36 / 9 in the middle.
  VideoFrame in = VideoFrame::new_bgra(3, 3, 1);
  for (std::size_t i = 3; i < in.data.size(); i += 4) in.data[i] = 255;
  in.data[4 * 4 + 0] = in.data[4 * 4 + 1] = in.data[4 * 4 + 2] = 36;
  Engine engine(sized(3, 3, {1}));
  Mask background;
  background.width = background.height = 3;
  background.data.assign(9, 0);
  const auto out = run(engine, in, background);
  const std::uint8_t want[9] = {9, 6, 9, 6, 4, 6, 9, 6, 9};
  for (int p = 0; p < 9; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(out[p * 4 + 0], want[p]);
    EXPECT_EQ(out[p * 4 + 2], want[p]);
    EXPECT_EQ(out[p * 4 + 3], 255);
  }
}

// Renders a fixed script: the general scaling path, blur with changing masks, blur and replace
// from the camera's own picture, replace, away.
std::vector<core::FrameBytes> render_script() {
  Settings s = sized(203, 117, {11});
  s.framing = {.zoom = 1.7f, .pan_x = 0.3f, .pan_y = -0.2f, .mirror = true};
  Engine engine(s);
  std::vector<core::FrameBytes> out;
  for (int i = 0; i < 4; ++i) {
    const Mask m = ellipse_mask(64, 36, static_cast<float>(i));
    out.push_back(run(engine, random_frame(301, 170, 40 + i, 0, 1000 + i * 33333), m));
  }
  // The camera's picture at the output's size, framed whole: the compositing makes the output's
  // rows from the camera's.
  s.framing = {};
  engine.update_settings(s);
  for (int i = 0; i < 2; ++i) {
    const Mask m = ellipse_mask(64, 36, static_cast<float>(i));
    out.push_back(run(engine, random_frame(203, 117, 60 + i, 0, 140000 + i * 33333), m));
  }
  s.background.value = BackgroundMode::Replace{"p"};
  engine.update_settings(s);
  engine.set_replacement_image(random_frame(333, 97, 50));
  out.push_back(run(engine, random_frame(301, 170, 51, 0, 200000), ellipse_mask(64, 36)));
  out.push_back(run(engine, random_frame(203, 117, 53, 0, 216666), ellipse_mask(64, 36)));
  engine.set_away(true);
  out.push_back(run(engine, random_frame(301, 170, 52, 0, 233333), ellipse_mask(64, 36)));
  return out;
}

TEST(Engine, TheResultDoesNotDependOnTheNumberOfThreads) {
  test_frames::expect_same_on_one_thread_and_many(render_script);
}

// A new output's bytes are left unset for the passes to write: with every new block filled with
// one byte and then with another, the script's frames must come out the same.
TEST(Engine, EveryOutputByteIsWrittenWhateverTheHeapHandsOver) {
  std::vector<core::FrameBytes> first;
  {
    const test_heap::DirtyNewBlocks dirty(0xa5);
    first = render_script();
  }
  const test_heap::DirtyNewBlocks dirty(0x5a);
  EXPECT_EQ(render_script(), first);
}

}  // namespace
}  // namespace orvanta::engine
