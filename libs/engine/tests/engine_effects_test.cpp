// The engine with its face-driven effects and touch-ups: the framing choice between the manual
// framing, auto-frame and show-and-tell; what a sighting reaches; the order of eye contact, the
// look and the lighting effect; and their properties over whole frames.
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/engine/engine.h"
#include "test_frames.h"

namespace orvanta::engine {
namespace {

using core::BackgroundMode;
using core::Settings;
using core::VideoFrame;
using segmentation::Mask;
using segmentation::face::EyePair;
using segmentation::face::FaceBox;
using segmentation::face::HandBox;
using segmentation::face::Sighting;
using test_frames::random_frame;

constexpr std::uint32_t kW = 640;
constexpr std::uint32_t kH = 360;
constexpr std::uint64_t kStep = 33333;

Settings sized() {
  Settings s;
  s.output_width = kW;
  s.output_height = kH;
  return s;
}

// An open eye `width` pixels wide centred at (cx, cy) of a kW x kH picture, as shares.
segmentation::face::Eye eye(float cx, float cy, float width) {
  const float h = width / 3;
  const std::pair<float, float> px[6] = {
      {cx - width / 2, cy}, {cx - width / 6, cy - h / 2}, {cx + width / 6, cy - h / 2},
      {cx + width / 2, cy}, {cx + width / 6, cy + h / 2}, {cx - width / 6, cy + h / 2}};
  segmentation::face::Eye e;
  for (int i = 0; i < 6; ++i) e.points[i] = {px[i].first / kW, px[i].second / kH};
  return e;
}

// One person in the middle of a kW x kH picture: a face, its two eyes (40 pixels wide).
Sighting person() {
  Sighting s;
  s.faces = {{0.42f, 0.25f, 0.16f, 0.4f, 0.9f}};
  s.eyes = {{eye(290, 170, 40), eye(350, 170, 40)}};
  return s;
}

// Every touch-up and face effect on.
Settings all_on() {
  Settings s = sized();
  s.framing.auto_frame = true;
  s.framing.show_and_tell = true;
  s.appearance = {.smoothing = 0.6f,
                  .low_light = true,
                  .warmth = 0.4f,
                  .orvanta_light = 0.8f,
                  .eye_contact = true};
  return s;
}

TEST(EngineEffects, TouchUpsRunInTheirOrderOnTheFramedPicture) {
  // Eye contact sees the framed picture, the look the redrawn eyes, the light the looked
  // picture, and the mask source the frame after all three. Framed as the camera gave it and
  // without eye contact, the look makes the output from the camera's rows: the bytes are those of
  // the look on a copy.
  struct Case {
    const char* name;
    core::Framing framing;
    bool eye_contact;
  };
  const Case cases[] = {
      {"zoomed, panned and mirrored, with eye contact",
       {.zoom = 1.25f, .pan_x = 0.1f, .pan_y = -0.2f, .mirror = true},
       true},
      {"the camera's picture as framed, the look first", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = sized();
    s.framing = c.framing;
    s.appearance = {.smoothing = 0.5f,
                    .low_light = true,
                    .warmth = -0.3f,
                    .orvanta_light = 0.7f,
                    .eye_contact = c.eye_contact};
    s.background.value = BackgroundMode::Blur{8};
    Engine engine(s);

    eyecontact::EyeContact eyes;
    appearance::Look look;
    orvanta_light::Follower light;
    const Sighting seen = person();
    const bool mirror = c.framing.mirror;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t t = 1'000'000 + i * kStep;
      const VideoFrame in = random_frame(kW, kH, 10 + i, 0, t);
      engine.observe(seen, kW, kH, t);
      eyes.observe(seen.eyes, t);
      light.observe(seen.faces, static_cast<float>(kW) / kH, t);

      const framing::CropRect crop = framing::crop(kW, kH, kW, kH, s.framing);
      VideoFrame want = framing::scale_frame(in, crop, kW, kH, mirror);
      if (c.eye_contact) eyes.apply(want, kW, kH, crop, mirror, t);
      look.apply(want, s.appearance);
      light.step(want, s.appearance.orvanta_light, t, kW, kH, crop, mirror);

      std::optional<VideoFrame> asked;
      const VideoFrame got = engine.process_video_with(in, [&](const VideoFrame& f) {
        asked = f;
        return std::optional<Mask>{};  // no mask: the picture passes untouched
      });
      ASSERT_TRUE(asked);
      EXPECT_EQ(asked->data, want.data) << "frame " << i;
      EXPECT_EQ(got.data, want.data) << "frame " << i;
      EXPECT_EQ(got.timestamp, t);
      if (c.eye_contact) {
        EXPECT_GT(eyes.strength(), 0.0f);
      }
    }
    EXPECT_EQ(engine.eyes().strength(), eyes.strength());
    EXPECT_EQ(engine.look().gain(), look.gain());
    EXPECT_EQ(engine.light().presence, light.presence);
  }
}

TEST(EngineEffects, EffectsWithNothingToDoLeaveTheFramedPicture) {
  // Eye contact without eyes, the light without a face, and no colour touch-up: the output is
  // the framed picture byte for byte.
  Settings s = sized();
  s.framing.zoom = 1.5f;
  s.appearance.eye_contact = true;
  s.appearance.orvanta_light = 1.0f;
  s.appearance.smoothing = 0.001f;  // at the threshold: off
  s.appearance.warmth = -0.001f;
  Engine engine(s);
  Sighting hands_only;
  hands_only.hands = {{0.1f, 0.5f, 0.2f, 0.2f, 1.0f}};
  for (int i = 0; i < 3; ++i) {
    const VideoFrame in = random_frame(kW, kH, i, 8, 5000 + i * kStep);
    engine.observe(hands_only, kW, kH, in.timestamp);
    const framing::CropRect crop = framing::crop(kW, kH, kW, kH, s.framing);
    EXPECT_EQ(engine.process_video(in).data, framing::scale_frame(in, crop, kW, kH, false).data);
  }
}

TEST(EngineEffects, AlphaNeverChanges) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Settings s = all_on();
    s.appearance.smoothing = unit(rng);
    s.appearance.warmth = unit(rng) * 2 - 1;
    s.appearance.orvanta_light = unit(rng);
    s.appearance.low_light = round % 2 == 0;
    s.framing.mirror = round % 3 == 0;
    Engine engine(s);
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t t = 100 + i * kStep;
      VideoFrame in = random_frame(kW, kH, 40 + round * 3 + i, 0, t);
      engine.observe(person(), kW, kH, t);
      const VideoFrame out = engine.process_video(in);
      // Alpha is the framed picture's, whatever the touch-ups did to the colours.
      const core::Framing used = engine.framing_in_use();
      const VideoFrame framed =
          framing::scale_frame(in, framing::crop(kW, kH, kW, kH, used), kW, kH, used.mirror);
      for (std::size_t p = 3; p < out.data.size(); p += 4) ASSERT_EQ(out.data[p], framed.data[p]);
    }
  }
}

TEST(EngineEffects, ShowAndTellOffEmptiesItsStateAndTheFocus) {
  Settings s = sized();
  s.framing.show_and_tell = true;
  Engine engine(s);
  Sighting held;
  held.faces = {{0.4f, 0.2f, 0.2f, 0.3f, 1.0f}};
  held.hands = {{0.1f, 0.5f, 0.2f, 0.2f, 1.0f}};
  std::uint64_t t = 0;
  for (int i = 0; i < 30; ++i, t += kStep) {
    engine.observe(held, kW, kH, t);
    engine.process_video(random_frame(kW, kH, 1, 0, t));
  }
  ASSERT_TRUE(engine.show().focus);
  ASSERT_TRUE(engine.framer().focus);
  EXPECT_TRUE(engine.framer().manual);  // auto-frame is off: the framer aims at the manual framing
  EXPECT_GT(engine.framing_in_use().zoom, 1.0f);

  s.framing.show_and_tell = false;
  engine.update_settings(s);
  engine.observe(held, kW, kH, t);  // ignored while off
  engine.process_video(random_frame(kW, kH, 1, 0, t));
  EXPECT_FALSE(engine.show().focus);
  EXPECT_FALSE(engine.show().anchor);
  EXPECT_FALSE(engine.show().since);
  EXPECT_FALSE(engine.show().last_seen);
  EXPECT_FALSE(engine.framer().focus);
  // The framer still has a view: it glides back to the manual framing, then hands over and is
  // emptied.
  EXPECT_TRUE(engine.framer().view);
  for (int i = 0; i < 300 && engine.framer().view; ++i) {
    t += kStep;
    engine.process_video(random_frame(kW, kH, 1, 0, t));
  }
  EXPECT_FALSE(engine.framer().view);
  EXPECT_EQ(engine.framing_in_use(), s.framing);
  t += kStep;
  engine.process_video(random_frame(kW, kH, 1, 0, t));
  EXPECT_FALSE(engine.framer().target);
  EXPECT_FALSE(engine.framer().last_at);
}

TEST(EngineEffects, AutoFrameFollowsTheFaceAndGlidesBackWhenOff) {
  Settings s = sized();
  s.framing.auto_frame = true;
  s.framing.pan_x = -0.5f;  // the manual framing it returns to
  s.framing.zoom = 1.2f;
  Engine engine(s);
  Sighting seen;
  seen.faces = {{0.45f, 0.3f, 0.1125f, 0.2f, 1.0f}};
  std::uint64_t t = 0;
  for (int i = 0; i < 200; ++i, t += kStep) {
    engine.observe(seen, kW, kH, t);
    engine.process_video(random_frame(kW, kH, 1, 0, t));
  }
  EXPECT_FALSE(engine.framer().manual);
  EXPECT_NEAR(engine.framing_in_use().zoom, 1.3889f, 1e-3f);
  EXPECT_NEAR(engine.framing_in_use().pan_x, 0.0446f, 1e-3f);
  EXPECT_NEAR(engine.framing_in_use().pan_y, -0.2f, 1e-3f);

  s.framing.auto_frame = false;
  engine.update_settings(s);
  engine.process_video(random_frame(kW, kH, 1, 0, t));
  EXPECT_TRUE(engine.framer().manual);
  EXPECT_NE(engine.framing_in_use(), s.framing);  // still gliding
  for (int i = 0; i < 600 && engine.framer().view; ++i) {
    t += kStep;
    engine.process_video(random_frame(kW, kH, 1, 0, t));
  }
  EXPECT_EQ(engine.framing_in_use(), s.framing);
}

TEST(EngineEffects, SightingsReachOnlyTheEffectsThatAreOn) {
  Engine engine(sized());
  engine.observe(person(), kW, kH, 1000);
  EXPECT_FALSE(engine.framer().target);
  EXPECT_FALSE(engine.light().wanted);
  EXPECT_FALSE(engine.eyes().seen_at());

  Engine on(all_on());
  on.observe(person(), kW, kH, 1000);
  EXPECT_TRUE(on.framer().target);
  EXPECT_TRUE(on.light().wanted);
  EXPECT_EQ(on.light().last_face, 1000u);
  EXPECT_EQ(on.eyes().seen_at(), 1000u);
  // A camera frame without height gives the light no aspect, and so no spot.
  Engine flat(all_on());
  flat.observe(person(), kW, 0, 1000);
  EXPECT_FALSE(flat.light().wanted);
}

TEST(EngineEffects, UnusableFaceValuesNeverReachTheEffects) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Sighting bad;
  bad.faces = {{nan, 0.3f, 0.1f, 0.2f, 1.0f},
               {0.4f, 0.3f, inf, 0.2f, 1.0f},
               {0.4f, 0.3f, 0.1f, 1e30f, 1.0f}};
  bad.hands = {{0.1f, nan, 0.2f, 0.2f, 1.0f}};
  EyePair broken = person().eyes[0];
  broken.right.points[2].second = nan;
  bad.eyes = {broken};
  Engine engine(all_on());
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t t = i * kStep;
    engine.observe(bad, kW, kH, t);
    const VideoFrame out = engine.process_video(random_frame(kW, kH, 2, 0, t));
    ASSERT_EQ(out.width, kW);
  }
  EXPECT_FALSE(engine.framer().target);
  EXPECT_FALSE(engine.light().wanted);
  EXPECT_FALSE(engine.show().anchor);
  EXPECT_EQ(engine.eyes().strength(), 0.0f);
}

TEST(EngineEffects, EffectsOffAreEmptiedEveryFrame) {
  Engine engine(all_on());
  std::uint64_t t = 0;
  for (int i = 0; i < 5; ++i, t += kStep) {
    engine.observe(person(), kW, kH, t);
    engine.process_video(random_frame(kW, kH, 3, 0, t));
  }
  ASSERT_GT(engine.eyes().strength(), 0.0f);
  ASSERT_GT(engine.light().presence, 0.0f);
  Settings s = all_on();
  s.appearance.eye_contact = false;
  s.appearance.orvanta_light = 0.001f;
  s.appearance.low_light = false;
  engine.update_settings(s);
  engine.process_video(random_frame(kW, kH, 3, 0, t));
  EXPECT_EQ(engine.eyes().strength(), 0.0f);
  EXPECT_FALSE(engine.eyes().seen_at());
  EXPECT_EQ(engine.light().presence, 0.0f);
  EXPECT_FALSE(engine.light().spot);
  EXPECT_FALSE(engine.light().last_step);
  EXPECT_EQ(engine.look().gain(), 1.0f);
  EXPECT_FALSE(engine.look().light_clock());
}

TEST(EngineEffects, AwayKeepsObservingWhileThePictureStandsStill) {
  Engine engine(all_on());
  engine.set_away(true);
  engine.process_video(random_frame(kW, kH, 4, 0, 0));
  engine.observe(person(), kW, kH, 5000);
  EXPECT_TRUE(engine.framer().target);
  EXPECT_EQ(engine.eyes().seen_at(), 5000u);
}

TEST(EngineEffects, AwayWithACardWithoutBytesIsSafe) {
  Engine engine(sized());
  VideoFrame card;
  card.width = kW;
  card.height = kH;
  card.stride = kW * 4;  // promises rows it does not hold
  engine.set_away_card(card);
  engine.set_away(true);
  const VideoFrame out = engine.process_video(random_frame(kW, kH, 5, 0, 9));
  EXPECT_EQ(out.data, engine.away_still()->data);
  EXPECT_EQ(out.timestamp, 9u);
}

std::vector<core::FrameBytes> render_all_on() {
  Settings s = all_on();
  s.framing.mirror = true;
  s.background.value = BackgroundMode::Blur{10};
  Engine engine(s);
  Mask mask = Mask::full(160, 90);
  for (std::size_t i = 0; i < mask.data.size(); i += 3) mask.data[i] = 0;
  std::vector<core::FrameBytes> out;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t t = 7 + i * kStep;
    engine.observe(person(), kW, kH, t);
    out.push_back(engine
                      .process_video_with(random_frame(kW, kH, 60 + i, 0, t),
                                          [&](const VideoFrame&) { return std::optional(mask); })
                      .data);
  }
  return out;
}

TEST(EngineEffects, EveryEffectGivesTheSameBytesOnOneThreadAndOnMany) {
  test_frames::expect_same_on_one_thread_and_many(render_all_on);
}

}  // namespace
}  // namespace orvanta::engine
