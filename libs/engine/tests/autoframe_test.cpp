/*
 * Pins down how face boxes become a smoothly moving crop window. The geometry tests check the pure
 * conversions between a Framing (a zoom and two pans from -1 to 1) and a View (a centre in
 * fractions of the picture, a size in fractions of the largest window that fits). The AutoFramer
 * tests follow the state kept between calls: observe turns faces into a target and notes the time,
 * then step moves view towards the current goal, using velocity and the time since last_at. Both
 * calls share one microsecond clock, and several tests write the state fields directly to start in
 * mid-glide.
 */
#include "orvanta/engine/autoframe.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/engine/framing.h"

namespace orvanta::engine::autoframe {
namespace {

using core::Framing;
using segmentation::face::FaceBox;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// One frame at 30 frames per second, in microseconds.
constexpr std::uint64_t kFrame = 33'333;

FaceBox face(float x, float y, float w, float h) {
  return {x, y, w, h, 0.9f};
}

// Compares field by field so that a failure names the field that is off. A NaN in any field of
// `got` fails too, because its distance from the wanted value is not within any tolerance.
void expect_view_near(const View& got, const View& want, float tol) {
  EXPECT_NEAR(got.cx, want.cx, tol);
  EXPECT_NEAR(got.cy, want.cy, tol);
  EXPECT_NEAR(got.size, want.size, tol);
}

// Steps the framer of a 1280 x 720 capture shown at 1280 x 720 at 30 frames per second for ten
// seconds, far longer than the spring needs to come to rest, observing `faces` before every
// frame when there are any; answers the last framing and leaves `t` at the last step's time.
Framing settle(AutoFramer& framer, const Framing& start, std::uint64_t& t,
               std::span<const FaceBox> faces = {}) {
  Framing out = start;
  for (int i = 0; i < 300; ++i) {
    t += kFrame;
    // The sighting comes before the step and carries the same time, so the face timer reads zero
    // in that step and the target cannot expire while faces are supplied. Without faces the timer
    // keeps running from the last sighting.
    if (!faces.empty()) framer.observe(faces, 1280, 720, 1280, 720, t);
    // `start` is passed unchanged on every step instead of feeding `out` back in: the position in
    // mid-glide lives in the framer, while `start` supplies the flags and the framing that a
    // manual hand-back returns to.
    out = framer.step(start, 1280, 720, 1280, 720, t);
  }
  return out;
}

// The worked example: one face of a 1280 x 720 picture shown at 1280 x 720.
const FaceBox kFace = face(0.45f, 0.3f, 0.1125f, 0.2f);
const FaceBox kFaces[] = {kFace};
const View kFaceTarget{0.50625f, 0.472f, 0.72f};

// The target that the framer makes of the worked example's face, to the bit.
View face_target() {
  AutoFramer framer;
  framer.observe(kFaces, 1280, 720, 1280, 720, 0);
  // The fallback avoids reading an empty optional if observe made no target.
  return framer.target.value_or(View{});
}

// The largest window has the output's aspect and touches the picture on at least one axis. For
// 1280 x 720 shown at 720 x 1280 the height limits it, so the width is 720 * 720 / 1280 = 405. A
// picture without width gives a window without width, not a division by zero.
TEST(AutoFrameGeometry, LargestWindowIsTheCropAtZoomOne) {
  struct Case {
    std::uint32_t fw, fh, W, H;
    Geometry want;
  };
  const Case kCases[] = {
      {1280, 720, 1280, 720, {1280, 720, 1280, 720}},
      {1920, 1080, 1280, 720, {1920, 1080, 1920, 1080}},
      {640, 480, 1280, 720, {640, 480, 640, 360}},
      {1280, 720, 720, 720, {1280, 720, 720, 720}},
      {1280, 720, 720, 1280, {1280, 720, 405, 720}},
      {0, 720, 1280, 720, {0, 720, 0, 720}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << " -> " << c.W << "x" << c.H);
    const Geometry g = Geometry::of(c.fw, c.fh, c.W, c.H);
    EXPECT_EQ(g.iw, c.want.iw);
    EXPECT_EQ(g.ih, c.want.ih);
    EXPECT_FLOAT_EQ(g.max_w, c.want.max_w);
    EXPECT_FLOAT_EQ(g.max_h, c.want.max_h);
  }
}

// The size is bounded first, because the room left for the centre depends on it: at size 0.5 the
// centre may run from 0.25 to 0.75. In the 640 x 480 picture the full window is 360 high, so the
// centre may move down to 1 - 180 / 480 = 0.625 even at size 1. NaN falls to the lower bound of
// each range, and a picture without area centres the view but keeps its size.
TEST(AutoFrameGeometry, FitBoundsTheSizeAndKeepsTheWindowInside) {
  const Geometry wide = Geometry::of(1280, 720, 1280, 720);
  const Geometry tall = Geometry::of(640, 480, 1280, 720);  // room to move down at size 1
  struct Case {
    const char* name;
    Geometry g;
    View in, want;
  };
  const Case kCases[] = {
      {"inside stays", wide, {0.4f, 0.6f, 0.7f}, {0.4f, 0.6f, 0.7f}},
      {"too close a zoom", wide, {0.5f, 0.5f, 0.1f}, {0.5f, 0.5f, kMinSize}},
      {"larger than the picture", wide, {0.3f, 0.7f, 2.0f}, {0.5f, 0.5f, 1.0f}},
      {"past the left and top", wide, {0.1f, 0.05f, 0.5f}, {0.25f, 0.25f, 0.5f}},
      {"past the right and bottom", wide, {0.95f, 0.9f, 0.5f}, {0.75f, 0.75f, 0.5f}},
      {"vertical room only", tall, {0.2f, 0.9f, 1.0f}, {0.5f, 0.625f, 1.0f}},
      {"not a number", wide, {kNaN, kNaN, kNaN}, {kMinSize / 2, kMinSize / 2, kMinSize}},
      {"no picture", Geometry::of(0, 0, 1280, 720), {0.2f, 0.9f, 0.7f}, {0.5f, 0.5f, 0.7f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_view_near(c.g.fit(c.in), c.want, 1e-6f);
  }
}

// The size is 1 / zoom and a pan of 1 pushes the window against the edge: zoom 2 gives size 0.5,
// so the centre lands at 1 - 0.25 = 0.75. Without a picture the framing's zoom and pans are
// disregarded and the whole view is returned.
TEST(AutoFrameViewOf, ShowsTheCropOfTheFraming) {
  struct Case {
    const char* name;
    std::uint32_t fw, fh;
    Framing framing;
    View want;
  };
  const Case kCases[] = {
      {"whole picture", 1280, 720, {}, {0.5f, 0.5f, 1.0f}},
      {"zoom 2 to the right edge", 1280, 720, {2.0f, 1.0f, 0.0f}, {0.75f, 0.5f, 0.5f}},
      {"zoom 4 to the top-left", 1280, 720, {4.0f, -1.0f, -1.0f}, {0.125f, 0.125f, 0.25f}},
      {"4:3 picture, pan down", 640, 480, {1.0f, 0.0f, 1.0f}, {0.5f, 0.625f, 1.0f}},
      {"no picture", 0, 720, {2.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 1.0f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_view_near(view_of(c.framing, c.fw, c.fh, 1280, 720), c.want, 1e-6f);
  }
}

// A view holds no flags, so framing_of copies them from the framing passed as its last argument.
// The case at zoom 1 has zero pans because its window fills the picture: a pan there would move
// nothing and could not be recovered from the view.
TEST(AutoFrameFramingOf, ReturnsTheFramingAViewCameFromWithItsFlags) {
  const Framing kFramings[] = {
      {1.0f, 0.0f, 0.0f, false, false, false},
      {1.5f, 0.3f, -0.2f, true, false, true},
      {2.2f, -1.0f, 1.0f, false, true, false},
      {1.25f, 0.8f, 0.0f, true, true, true},
  };
  const Geometry g = Geometry::of(1280, 720, 1280, 720);
  for (const Framing& f : kFramings) {
    SCOPED_TRACE(testing::Message() << "zoom " << f.zoom << " pans " << f.pan_x << " " << f.pan_y);
    const Framing back = framing_of(view_of(f, 1280, 720, 1280, 720), g, f);
    EXPECT_NEAR(back.zoom, f.zoom, 1e-5f);
    EXPECT_NEAR(back.pan_x, f.pan_x, 1e-5f);
    EXPECT_NEAR(back.pan_y, f.pan_y, 1e-5f);
    EXPECT_EQ(back.mirror, f.mirror);
    EXPECT_EQ(back.auto_frame, f.auto_frame);
    EXPECT_EQ(back.show_and_tell, f.show_and_tell);
  }
}

TEST(AutoFrameFramingOf, AxisWithinHalfAPixelOfThePictureDoesNotPan) {
  const Geometry g = Geometry::of(1280, 720, 1280, 720);
  struct Case {
    const char* name;
    float length;  // window width in pixels; its height follows the aspect
    bool pans;
  };
  const Case kCases[] = {
      {"margin of 0.4 pixel", 1279.6f, false},
      {"margin of 0.6 pixel", 1279.4f, true},
      {"no margin at all", 1280.0f, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Centred a quarter pixel left of the middle: any pan at all would show.
    const View v{(640.0f - 0.25f) / 1280.0f, 0.5f, c.length / 1280.0f};
    const Framing f = framing_of(v, g, Framing{});
    EXPECT_FALSE(std::isnan(f.pan_x));
    EXPECT_EQ(f.pan_x != 0.0f, c.pans) << f.pan_x;
    EXPECT_EQ(f.pan_y, 0.0f);  // the height's margin is below half a pixel in every case
  }
}

// The zoom is 1 / size held between 1 and 4: size 0.1 asks for 10 and size 0 for infinity, and
// both end at 4, while NaN ends at 1. The limit here is wider than the 2.2 of the automatic
// framing, so that manual zooms survive the conversion.
TEST(AutoFrameFramingOf, ZoomIsBoundedForAnyView) {
  const Geometry g = Geometry::of(1280, 720, 1280, 720);
  struct Case {
    float size, zoom;
  };
  const Case kCases[] = {
      {0.72f, 1.0f / 0.72f}, {2.0f, 1.0f}, {0.1f, 4.0f}, {0.0f, 4.0f}, {kNaN, 1.0f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    const Framing f = framing_of({0.5f, 0.5f, c.size}, g, Framing{});
    EXPECT_FLOAT_EQ(f.zoom, c.zoom);
    EXPECT_FALSE(std::isnan(f.pan_x));
    EXPECT_FALSE(std::isnan(f.pan_y));
  }
}

// The window covers the joint box of the faces that count plus room in proportion to a face, and
// the more demanding axis sets the size. By height, two faces spanning 0.3 need 0.3 + 2.6 * 0.2 =
// 0.82; by width, faces spanning 0.7625 need 0.7625 + 1.8 * 0.1125 = 0.965. In the portrait case
// 2.8 face widths of 144 pixels are set against a window 405 wide: 403.2 / 405 = 0.9956.
TEST(AutoFrameObserve, WantedViewAroundTheFaces) {
  struct Case {
    const char* name;
    std::uint32_t W, H;
    std::vector<FaceBox> faces;
    View want;
  };
  const Case kCases[] = {
      {"one face", 1280, 720, {kFace}, kFaceTarget},
      {"a tiny face zooms no closer than 2.2",
       1280,
       720,
       {face(0.5f, 0.5f, 0.01f, 0.01f)},
       {0.505f, 0.55045454f, kMinSize}},
      {"a face under 0.45 of the tallest is ignored",
       1280,
       720,
       {kFace, face(0.85f, 0.5f, 0.05f, 0.08f)},
       kFaceTarget},
      {"a face of half the tallest counts",
       1280,
       720,
       {kFace, face(0.85f, 0.5f, 0.05625f, 0.1f)},
       {0.59f, 0.532f, 0.82f}},
      {"faces far apart widen the window, kept inside",
       1280,
       720,
       {face(0.1f, 0.3f, 0.1125f, 0.2f), face(0.75f, 0.3f, 0.1125f, 0.2f)},
       {0.4825f, 0.4965f, 0.965f}},
      {"a portrait output is held by the face's width",
       720,
       1280,
       {kFace},
       {0.50625f, 0.49955556f, 0.99555556f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AutoFramer framer;
    framer.observe(c.faces, 1280, 720, c.W, c.H, 5'000'000);
    ASSERT_TRUE(framer.target.has_value());
    expect_view_near(*framer.target, c.want, 2e-6f);
    EXPECT_EQ(framer.last_face_at, 5'000'000u);
  }
}

TEST(AutoFrameObserve, TinyFaceGivesExactlyTheSmallestSize) {
  AutoFramer framer;
  const FaceBox tiny[] = {face(0.5f, 0.5f, 0.01f, 0.01f)};
  framer.observe(tiny, 1280, 720, 1280, 720, 0);
  ASSERT_TRUE(framer.target.has_value());
  // Compared without a tolerance: the lower bound itself must come out, not a value that rounding
  // has put just beside it.
  EXPECT_EQ(framer.target->size, 0.45454544f);
}

// A useless sighting must not refresh the face timer either, or an empty picture would keep an old
// target alive. Each case therefore runs on a fresh framer, which must stay empty, and on one that
// has seen a face, which must keep both the target and the earlier time.
TEST(AutoFrameObserve, SightingsWithoutFacesOrPictureChangeNothing) {
  struct Case {
    const char* name;
    std::uint32_t fw, fh;
    std::vector<FaceBox> faces;
  };
  const Case kCases[] = {
      {"no faces", 1280, 720, {}},
      {"no width", 0, 720, {kFace}},
      {"no height", 1280, 0, {kFace}},
      {"a face without height", 1280, 720, {face(0.4f, 0.3f, 0.1f, 0.0f)}},
      {"faces of negative height", 1280, 720, {face(0.4f, 0.3f, 0.1f, -0.2f)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AutoFramer fresh;
    fresh.observe(c.faces, c.fw, c.fh, 1280, 720, 9'000'000);
    EXPECT_FALSE(fresh.target.has_value());
    EXPECT_FALSE(fresh.last_face_at.has_value());

    AutoFramer seen;
    seen.observe(kFaces, 1280, 720, 1280, 720, 1'000'000);
    seen.observe(c.faces, c.fw, c.fh, 1280, 720, 9'000'000);
    EXPECT_EQ(seen.target, face_target());
    EXPECT_EQ(seen.last_face_at, 1'000'000u);
  }
}

// The dead band keeps detector jitter from moving the picture. A face 10% taller changes the size
// by 0.072, under the limit of 0.0864, but one 15% taller changes it by 0.108 and replaces the
// target.
TEST(AutoFrameObserve, SmallMovesAndResizesKeepTheTarget) {
  struct Case {
    const char* name;
    FaceBox moved;
    bool replaces;
  };
  // The window is 921.6 x 518.4 pixels: 8% of it is 0.0576 of the picture either way; 12% of
  // size 0.72 is 0.0864.
  const Case kCases[] = {
      {"right by 5% of the picture", face(0.50f, 0.3f, 0.1125f, 0.2f), false},
      {"right by 7% of the picture", face(0.52f, 0.3f, 0.1125f, 0.2f), true},
      {"left by 7% of the picture", face(0.38f, 0.3f, 0.1125f, 0.2f), true},
      {"down by 5% of the picture", face(0.45f, 0.35f, 0.1125f, 0.2f), false},
      {"down by 7% of the picture", face(0.45f, 0.37f, 0.1125f, 0.2f), true},
      {"10% taller", face(0.45f, 0.3f, 0.1125f, 0.22f), false},
      {"10% shorter", face(0.45f, 0.3f, 0.1125f, 0.18f), false},
      {"15% taller", face(0.45f, 0.3f, 0.1125f, 0.23f), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AutoFramer alone;
    // A framer that has seen only the moved face gives the target expected after a replacement.
    // The temporary vector dies at the end of the statement, so its faces must be used up within
    // the call.
    alone.observe(std::vector{c.moved}, 1280, 720, 1280, 720, 0);
    ASSERT_TRUE(alone.target.has_value());

    AutoFramer framer;
    framer.observe(kFaces, 1280, 720, 1280, 720, 1'000'000);
    framer.observe(std::vector{c.moved}, 1280, 720, 1280, 720, 1'100'000);
    // The target is either kept or replaced as a whole; the new one is not blended with the old,
    // so both outcomes can be compared exactly.
    EXPECT_EQ(framer.target, c.replaces ? *alone.target : face_target());
    EXPECT_EQ(framer.last_face_at, 1'100'000u);  // a sighting counts even when nothing moved
  }
}

// The expected framing follows from kFaceTarget: the zoom is 1 / 0.72 = 1.3889, and half the free
// margin is (1 - 0.72) / 2 = 0.14, so the pans are 0.00625 / 0.14 = 0.0446 and -0.028 / 0.14 =
// -0.2.
TEST(AutoFrameStep, SettlesOnTheFacesWithTheStartFlags) {
  AutoFramer framer;
  const Framing start{1.0f, 0.0f, 0.0f, true, true, false};
  std::uint64_t t = 0;
  const Framing f = settle(framer, start, t, kFaces);
  EXPECT_NEAR(f.zoom, 1.3889f, 1e-4f);
  EXPECT_NEAR(f.pan_x, 0.0446f, 1e-4f);
  EXPECT_NEAR(f.pan_y, -0.2f, 1e-4f);
  EXPECT_TRUE(f.mirror);
  EXPECT_TRUE(f.auto_frame);
  EXPECT_FALSE(f.show_and_tell);
  ASSERT_TRUE(framer.view.has_value());
  expect_view_near(*framer.view, kFaceTarget, 1e-5f);
}

// With no last_at there is no elapsed time, so the first step just takes its view from `start` and
// sets the clock, even with a target waiting. The crops are compared with a tolerance because the
// framing returned has gone through a view and back.
TEST(AutoFrameStep, FirstStepDoesNotMoveThePicture) {
  AutoFramer framer;
  framer.target = View{0.3f, 0.6f, 0.5f};
  const Framing start{1.5f, 0.3f, -0.2f};
  const Framing f = framer.step(start, 1280, 720, 1280, 720, 4'000'000);
  const Geometry g = Geometry::of(1280, 720, 1280, 720);
  EXPECT_EQ(framer.view, g.fit(view_of(start, 1280, 720, 1280, 720)));
  EXPECT_EQ(framer.velocity, (std::array<float, 3>{}));
  EXPECT_EQ(framer.last_at, 4'000'000u);
  const framing::CropRect got = framing::crop(1280, 720, 1280, 720, f);
  const framing::CropRect want = framing::crop(1280, 720, 1280, 720, start);
  EXPECT_NEAR(got.x, want.x, 1e-3f);
  EXPECT_NEAR(got.y, want.y, 1e-3f);
  EXPECT_NEAR(got.width, want.width, 1e-3f);
  EXPECT_NEAR(got.height, want.height, 1e-3f);
}

// Without a target, focus or manual flag the goal is the present view, so the spring has no pull
// and the view stays exactly equal, with no drift from rounding.
TEST(AutoFrameStep, StandsStillWithNothingToAimAt) {
  AutoFramer framer;
  const Framing start{1.25f, -0.5f, 0.5f};
  std::uint64_t t = 0;
  framer.step(start, 1280, 720, 1280, 720, t);
  const std::optional<View> first = framer.view;
  settle(framer, start, t);
  EXPECT_EQ(framer.view, first);
  EXPECT_EQ(framer.velocity, (std::array<float, 3>{}));
}

// The elapsed time is limited to a quarter of a second, 15 steps of 1/60 s, so a stall cannot
// fling the picture or make the loop run for ages. A clock that goes backwards counts as zero;
// plain unsigned subtraction would give a huge interval instead. One frame of 33333 microseconds
// becomes one whole step and a remainder just under another.
TEST(AutoFrameStep, ElapsedTimeIsCappedAndNeverWraps) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last_at;
    std::uint64_t now;
    int whole_steps;  // of 1/60 s
    float rest;       // the last, shorter step (0: none)
  };
  const Case kCases[] = {
      {"first step", std::nullopt, 1'000'000, 0, 0.0f},
      {"repeated timestamp", 1'000, 1'000, 0, 0.0f},
      {"timestamp back to 0", 1'000, 0, 0, 0.0f},
      {"one frame at 30 fps", 1'000, 1'000 + kFrame, 1, static_cast<float>(0.033333 - 1.0 / 60)},
      {"exactly the cap", 1'000, 251'000, 15, 0.0f},
      {"one second", 1'000, 1'001'000, 15, 0.0f},
      {"2^63 microseconds", 5, 5 + (std::uint64_t{1} << 63), 15, 0.0f},
      {"the whole clock", 0, kMax, 15, 0.0f},
  };
  const Geometry g = Geometry::of(1280, 720, 1280, 720);
  const View from{0.5f, 0.5f, 1.0f};
  const std::array<float, 3> speed{3.0f, -2.5f, 1.5f};  // fast, so that a sliver of a step shows
  const View aim{0.4f, 0.6f, 0.7f};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AutoFramer framer;
    framer.view = from;
    framer.velocity = speed;
    framer.target = aim;
    framer.last_at = c.last_at;
    framer.step(Framing{}, 1280, 720, 1280, 720, c.now);

    // The spring by hand, in the steps the case expects.
    std::array<float, 3> x{from.cx, from.cy, from.size};
    std::array<float, 3> v = speed;
    const std::array<float, 3> goal{aim.cx, aim.cy, aim.size};
    std::vector<float> steps(static_cast<std::size_t>(c.whole_steps), 1.0f / 60.0f);
    if (c.rest > 0) steps.push_back(c.rest);
    for (const float h : steps) {
      for (int i = 0; i < 3; ++i) {
        // Velocity is updated before position, and the position uses the new velocity. The results
        // are compared exactly, so this order and the form of the expression must match the
        // framer's. Damping 8 is twice the square root of stiffness 16, which is critical damping:
        // from rest the view approaches its goal without swinging past it.
        v[i] += (16.0f * (goal[i] - x[i]) - 8.0f * v[i]) * h;
        x[i] += v[i] * h;
      }
    }
    EXPECT_EQ(framer.velocity, v);
    // The view is fitted once, after all the steps, and the velocity keeps its unfitted value.
    // Fitting inside the loop would change the result here, as the size starts at its limit of 1
    // and is moving upwards.
    EXPECT_EQ(framer.view, g.fit({x[0], x[1], x[2]}));
    EXPECT_EQ(framer.last_at, c.now);
  }
}

// The limit is strict: a sighting exactly 2,000,000 microseconds old still holds. A clock behind
// the sighting counts as no time passed rather than wrapping round to a huge age. Losing the faces
// replaces the target but leaves last_face_at alone.
TEST(AutoFrameStep, LostFacesAfterTwoSeconds) {
  struct Case {
    const char* name;
    std::uint64_t seen, now;
    bool lost;
  };
  const Case kCases[] = {
      {"exactly two seconds", 1'000'000, 3'000'000, false},
      {"a microsecond more", 1'000'000, 3'000'001, true},
      {"timestamp back to 0", 1'000'000, 0, false},
      {"2^63 microseconds", 7, 7 + (std::uint64_t{1} << 63), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AutoFramer framer;
    framer.observe(kFaces, 1280, 720, 1280, 720, c.seen);
    framer.step(Framing{}, 1280, 720, 1280, 720, c.now);
    EXPECT_EQ(framer.target, c.lost ? View{} : face_target());
    EXPECT_EQ(framer.last_face_at, c.seen);
  }
}

TEST(AutoFrameStep, LostFacesGlideBackToTheWholePicture) {
  AutoFramer framer;
  std::uint64_t t = 0;
  settle(framer, Framing{}, t, kFaces);
  // Makes sure the framer has really zoomed in, to about 0.72; otherwise the glide back would
  // prove nothing.
  ASSERT_LT(framer.view->size, 0.8f);
  // The face leaves: for two seconds the view stays, then it glides to the whole picture.
  const std::uint64_t gone = t;
  const View held = *framer.view;
  // Stops at the last frame inside the limit: 60 frames make 1,999,980 microseconds, so the next
  // step, taken inside settle, is the first to find the faces lost.
  for (; t + kFrame <= gone + 2'000'000;) {
    t += kFrame;
    framer.step(Framing{}, 1280, 720, 1280, 720, t);
  }
  expect_view_near(*framer.view, held, 1e-5f);
  const Framing f = settle(framer, Framing{}, t);
  EXPECT_EQ(framer.target, View{});
  EXPECT_NEAR(f.zoom, 1.0f, 1e-4f);
  // Exact zeros are possible although the spring only comes close to size 1, because a margin
  // under half a pixel does not pan.
  EXPECT_EQ(f.pan_x, 0.0f);
  EXPECT_EQ(f.pan_y, 0.0f);
}

TEST(AutoFrameStep, HandsBackExactlyToTheManualFramingAndGoesIdle) {
  AutoFramer framer;
  const Framing start{1.7f, 0.35f, -0.6f, true, false, false};
  std::uint64_t t = 0;
  settle(framer, start, t, kFaces);
  const std::uint64_t seen = t;

  framer.manual = true;
  int gliding = 0;
  Framing f;
  std::optional<View> target;
  // The cap of 1000 ends the loop if the glide never finishes. The framer signals arrival by
  // clearing view, and until then the framing must differ from `start`, so `gliding` counts the
  // steps really spent on the way.
  while (framer.view && gliding < 1000) {
    // The hand-back keeps the target and the face timer as they stood.
    target = framer.target;
    t += kFrame;
    f = framer.step(start, 1280, 720, 1280, 720, t);
    if (framer.view) {
      ++gliding;
      EXPECT_NE(f, start);
    }
  }
  EXPECT_GT(gliding, 5);  // a glide, not a jump
  EXPECT_FALSE(framer.view.has_value());
  // Exact equality shows that the last step returns `start` itself and not a framing converted
  // from a view. Clearing view, velocity and last_at then makes a later glide begin like a first
  // step, from the framing of that moment.
  EXPECT_EQ(f, start);
  EXPECT_EQ(framer.velocity, (std::array<float, 3>{}));
  EXPECT_FALSE(framer.last_at.has_value());
  EXPECT_TRUE(framer.target.has_value());
  EXPECT_EQ(framer.target, target);
  EXPECT_EQ(framer.last_face_at, seen);
}

TEST(AutoFrameStep, FocusSetsTheGoalNoCloserThanTheSmallestSize) {
  struct Case {
    const char* name;
    Focus focus;
    bool manual;
    View want;
  };
  const Case kCases[] = {
      {"held-up object, kept inside", {0.2f, 0.522f, 0.52f, 0.52f}, false, {0.26f, 0.522f, 0.52f}},
      {"focus wins over the manual framing",
       {0.2f, 0.522f, 0.52f, 0.52f},
       true,
       {0.26f, 0.522f, 0.52f}},
      {"a wide focus is held by its width", {0.5f, 0.5f, 0.9f, 0.2f}, false, {0.5f, 0.5f, 0.9f}},
      {"a small focus", {0.5f, 0.4f, 0.05f, 0.05f}, false, {0.5f, 0.4f, kMinSize}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AutoFramer framer;
    framer.observe(kFaces, 1280, 720, 1280, 720, 0);
    framer.focus = c.focus;
    framer.manual = c.manual;
    std::uint64_t t = 0;
    const Framing f = settle(framer, Framing{}, t);
    // In the manual case this also shows that no hand-back took place, since one would have
    // cleared the view.
    ASSERT_TRUE(framer.view.has_value());
    expect_view_near(*framer.view, c.want, 1e-5f);
    EXPECT_LE(f.zoom, 2.2f + 1e-5f);
  }
}

// The step returns before touching its state, so the next picture with an area is treated as the
// first one and starts from its own framing.
TEST(AutoFrameStep, CaptureWithoutAreaAnswersTheStartFraming) {
  const Framing start{2.0f, 0.5f, -0.5f, true, true, true};
  struct Case {
    std::uint32_t fw, fh;
  };
  for (const Case& c : {Case{0, 720}, Case{1280, 0}, Case{0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh);
    AutoFramer framer;
    framer.target = View{0.3f, 0.3f, 0.5f};
    EXPECT_EQ(framer.step(start, c.fw, c.fh, 1280, 720, 1'000'000), start);
    EXPECT_FALSE(framer.view.has_value());
    EXPECT_FALSE(framer.last_at.has_value());
  }
}

}  // namespace
}  // namespace orvanta::engine::autoframe
