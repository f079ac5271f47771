/*
 * These tests pin down a light drawn around faces in BGRA video frames. Data takes one path:
 * spot_for turns face boxes into an ellipse in shares of the camera picture, spot_in_output maps
 * it through crop and mirror to output pixels, and apply lifts tones inside it and dims those
 * outside. Follower keeps state between frames: observe stores what was seen, and a later step
 * eases the spot and presence and draws. The expected values are worked out by hand or, for apply,
 * taken from apply_plain, which the fast form must match byte for byte in both of its lane widths.
 */
#include "orvanta/engine/orvanta_light.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "orvanta/core/numeric.h"
#include "orvanta_light_lanes.h"
#include "pack_bytes.h"
#include "test_frames.h"

namespace orvanta::engine::orvanta_light {
namespace {

using core::VideoFrame;
using segmentation::face::FaceBox;
using test_frames::pixel;
using test_frames::random_frame;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float k16By9 = 16.0f / 9.0f;

// The face of the worked example: centred at x 0.3, 0.112 wide and 0.2 high.
constexpr FaceBox kFace{0.3f - 0.056f, 0.3f, 0.112f, 0.2f, 0.9f};

// The default tolerance suits shares of the picture, which are around 1 or less. Callers comparing
// pixel coordinates pass a larger one.
void expect_spot_near(const Spot& got, const Spot& want, float tolerance = 1e-6f) {
  EXPECT_NEAR(got.cx, want.cx, tolerance);
  EXPECT_NEAR(got.cy, want.cy, tolerance);
  EXPECT_NEAR(got.rx, want.rx, tolerance);
  EXPECT_NEAR(got.ry, want.ry, tolerance);
}

// A frame whose every pixel is grey `value` with alpha `alpha`.
VideoFrame grey(std::uint32_t w, std::uint32_t h, std::uint8_t value, std::uint8_t alpha = 99) {
  VideoFrame f = VideoFrame::new_bgra(w, h, 0);
  // Steps through the buffer as one run of four-byte pixels, so it relies on rows without padding.
  // Tests that need padding use random_frame instead.
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = f.data[i + 1] = f.data[i + 2] = value;
    f.data[i + 3] = alpha;
  }
  return f;
}

// ---- spot_for ----

TEST(OrvantaLightSpotFor, OneFaceGivesTheWorkedSpot) {
  const FaceBox faces[] = {kFace};
  const std::optional<Spot> spot = spot_for(faces, k16By9);
  // ASSERT rather than EXPECT, because going on would dereference an empty optional.
  ASSERT_TRUE(spot);
  // cy = 0.4 + 0.35 x 0.2; rx = 0.056 + 0.2 / (16 / 9); ry = 2 x 0.2.
  expect_spot_near(*spot, {0.3f, 0.47f, 0.1685f, 0.4f});
}

// A face counts when its height reaches 0.45 of the tallest one's. The counted faces set the
// horizontal span and the vertical centre, while the reach beyond them comes from the tallest face
// alone, so a second small face widens the spot without making it taller.
TEST(OrvantaLightSpotFor, FacesBelowTheShareOfTheBiggestDoNotWidenTheSpot) {
  struct Case {
    const char* name;
    std::vector<FaceBox> faces;
    float aspect;
    Spot want;
  };
  // Its centre is (0.15, 0.3) and its height 0.2. The centre moves by 0.35 x 0.2 = 0.07, the
  // vertical radius is 2 x 0.2 = 0.4, and the sideways reach is 0.2 / aspect: 0.1 at aspect 2 and
  // 0.2 at aspect 1.
  const FaceBox big{0.1f, 0.2f, 0.1f, 0.2f, 1.0f};
  const Case kCases[] = {
      // 0.08 is below 0.45 x 0.2 = 0.09: only the big face counts.
      {"small face ignored",
       {big, {0.6f, 0.3f, 0.04f, 0.08f, 1.0f}},
       2.0f,
       {0.15f, 0.3f + 0.07f, 0.05f + 0.1f, 0.4f}},
      // Both count: x from 0.1 to 0.65, centres 0.3 and 0.35, reach from the biggest face.
      {"both faces share the spot",
       {big, {0.6f, 0.3f, 0.05f, 0.1f, 1.0f}},
       2.0f,
       {0.375f, 0.325f + 0.07f, 0.275f + 0.1f, 0.4f}},
      {"order does not matter",
       {{0.6f, 0.3f, 0.05f, 0.1f, 1.0f}, big},
       2.0f,
       {0.375f, 0.325f + 0.07f, 0.275f + 0.1f, 0.4f}},
      // Confidence is not read.
      {"confidence ignored",
       {{0.1f, 0.2f, 0.1f, 0.2f, 0.0f}},
       1.0f,
       {0.15f, 0.3f + 0.07f, 0.05f + 0.2f, 0.4f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<Spot> spot = spot_for(c.faces, c.aspect);
    ASSERT_TRUE(spot);
    expect_spot_near(*spot, c.want);
  }
}

// The result must be empty rather than hold a non-finite or meaningless spot. In the last case
// every field is finite, yet the right edge 3e38 + 3e38 passes the largest float, about 3.4e38,
// and becomes infinite, so checking the fields alone is not enough.
TEST(OrvantaLightSpotFor, NoUsableFaceOrAspectGivesNoSpot) {
  struct Case {
    const char* name;
    std::vector<FaceBox> faces;
    float aspect;
  };
  const Case kCases[] = {
      {"no faces", {}, k16By9},
      {"zero height", {{0.2f, 0.2f, 0.1f, 0.0f, 1.0f}}, k16By9},
      {"negative height", {{0.2f, 0.2f, 0.1f, -0.2f, 1.0f}}, k16By9},
      {"zero aspect", {kFace}, 0.0f},
      {"negative aspect", {kFace}, -1.0f},
      {"NaN aspect", {kFace}, kNaN},
      {"infinite aspect (a picture without height)", {kFace}, kInf},
      {"NaN height", {{0.2f, 0.2f, 0.1f, kNaN, 1.0f}}, k16By9},
      {"infinite height", {{0.2f, 0.2f, 0.1f, kInf, 1.0f}}, k16By9},
      {"NaN x", {{kNaN, 0.2f, 0.1f, 0.2f, 1.0f}}, k16By9},
      {"infinite y", {{0.2f, -kInf, 0.1f, 0.2f, 1.0f}}, k16By9},
      // Finite boxes whose span overflows a float.
      {"overflowing span",
       {{-3e38f, 0.2f, 0.1f, 0.2f, 1.0f}, {3e38f, 0.2f, 3e38f, 0.2f, 1.0f}},
       k16By9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(spot_for(c.faces, c.aspect));
  }
}

TEST(OrvantaLightSpotFor, AFaceWithANonFiniteNumberIsSkipped) {
  // The broken boxes would otherwise be the biggest face or stretch the span.
  const FaceBox faces[] = {{0.0f, 0.1f, 0.9f, kNaN, 1.0f}, kFace, {kInf, 0.1f, 0.1f, 0.6f, 1.0f}};
  // The usable face stands between two broken ones, so skipping has to work on both sides of it.
  // If the last box counted, its height 0.6 would set the bar at 0.45 x 0.6 = 0.27 and kFace, 0.2
  // high, would drop out.
  const std::optional<Spot> spot = spot_for(faces, k16By9);
  ASSERT_TRUE(spot);
  expect_spot_near(*spot, {0.3f, 0.47f, 0.1685f, 0.4f});
}

// ---- spot_in_output ----

TEST(OrvantaLightSpotInOutput, MapsCameraSharesThroughTheCropWindow) {
  // The input spot is in shares of the cw x ch camera picture, and the crop is in camera pixels.
  // The wanted spot is in pixels of the ow x oh output, so both the position and the radii change
  // unit.
  struct Case {
    const char* name;
    Spot spot;
    std::uint32_t cw, ch;
    framing::CropRect crop;
    std::uint32_t ow, oh;
    bool mirror;
    Spot want;
  };
  // On a 1280 x 720 camera this is centre (256, 360) with radii 128 and 180. The crop's corner is
  // then subtracted from the centre, and everything is scaled by output size over crop size.
  // Mirroring flips only cx: in the smaller output 1920 x 0.2 / 3 = 128 becomes 640 - 128 = 512.
  const Spot s{0.2f, 0.5f, 0.1f, 0.25f};
  const Case kCases[] = {
      {"whole picture at its own size",
       s,
       1280,
       720,
       {0, 0, 1280, 720},
       1280,
       720,
       false,
       {256.0f, 360.0f, 128.0f, 180.0f}},
      // The left 640 x 360 shown at 1280 x 720: x 512, mirrored to 1280 - 512; radii doubled.
      {"mirrored left quarter",
       s,
       1280,
       720,
       {0, 0, 640, 360},
       1280,
       720,
       true,
       {768.0f, 720.0f, 256.0f, 360.0f}},
      {"same window unmirrored",
       s,
       1280,
       720,
       {0, 0, 640, 360},
       1280,
       720,
       false,
       {512.0f, 720.0f, 256.0f, 360.0f}},
      // Zoom 4 centred: window (480, 270, 320, 180) at 4x.
      {"zoomed centre",
       {0.5f, 0.5f, 0.1f, 0.1f},
       1280,
       720,
       {480, 270, 320, 180},
       1280,
       720,
       false,
       {640.0f, 360.0f, 512.0f, 288.0f}},
      {"smaller output",
       s,
       1920,
       1080,
       {0, 0, 1920, 1080},
       640,
       360,
       true,
       {640.0f - 128.0f, 180.0f, 64.0f, 90.0f}},
      // A window without width scales by 1 / 0.001, never by infinity.
      {"empty window", s, 10, 10, {0, 0, 0, 0}, 1, 1, false, {2000.0f, 5000.0f, 1000.0f, 2500.0f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The results are pixels up to 5000, where neighbouring floats lie about 0.0005 apart, so the
    // default 1e-6 would ask for more than a float can hold.
    expect_spot_near(spot_in_output(c.spot, c.cw, c.ch, c.crop, c.ow, c.oh, c.mirror), c.want,
                     1e-3f);
  }
}

// ---- apply ----

TEST(OrvantaLightApply, FullStrengthKeepsBlackAndWhiteInsideAndDimsWhiteOutside) {
  // Alternate black and white pixels; the spot covers the middle of the frame.
  VideoFrame frame = VideoFrame::new_bgra(64, 48, 0);
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Rows are addressed through the stride, not the width, because a frame may carry padding
      // after each row.
      std::uint8_t* p = frame.data.data() + y * frame.stride + x * 4;
      p[0] = p[1] = p[2] = (x + y) % 2 ? 255 : 0;
      p[3] = 200;
    }
  // Black and white are the fixed points of the inside curve: x v / (x (v - 1) + 1) gives 0 at x =
  // 0 and 1 at x = 1 for every strength. Outside, the curve is a plain factor, so black stays
  // black there too while white drops.
  apply(frame, {32.0f, 24.0f, 16.0f, 12.0f}, 1.0f, 1.0f);
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint8_t* p = pixel(frame, x, y);
      // Distance is measured from the pixel's centre, hence the half, and in units of the radii,
      // so d is 1 on the ellipse itself whatever its shape.
      const float u = (x + 0.5f - 32.0f) / 16.0f, v = (y + 0.5f - 24.0f) / 12.0f;
      const float d = std::sqrt(u * u + v * v);
      const bool white = (x + y) % 2;
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      ASSERT_EQ(p[3], 200);
      // White pixels with d between 0.55 and 1.35 lie in the blend, and here they are only checked
      // for equal channels. Their values are covered by the fade test that follows.
      if (!white) {
        ASSERT_EQ(p[0], 0);
      } else if (d <= 0.55f) {
        ASSERT_EQ(p[0], 255);
      } else if (d >= 1.35f) {
        ASSERT_EQ(p[0], 140);  // 255 x 0.55 = 140.25
      }
      ASSERT_EQ(p[0], p[1]);
      ASSERT_EQ(p[0], p[2]);
    }
}

TEST(OrvantaLightApply, WhiteFadesFromLiftedToDimmedAcrossTheRing) {
  struct Case {
    std::uint32_t column;  // distance from the centre in twentieths of the radius
    std::uint8_t want;
  };
  // Weight 1 - smoothstep(0.55, 1.35, d) between 255 inside and 140.25 outside.
  const Case kCases[] = {{0, 255},  {11, 255}, {15, 237}, {19, 198},
                         {23, 158}, {27, 140}, {40, 140}};
  VideoFrame frame = grey(41, 1, 255);
  // The centre 0.5 is the middle of column 0, so column c lies exactly c / 20 radii away. For
  // column 15, d = 0.75 and t = (0.75 - 0.55) / 0.8 = 0.25, so smoothstep gives 0.15625, and
  // 140.25 + 0.84375 x 114.75 = 237.07 rounds to 237.
  apply(frame, {0.5f, 0.5f, 20.0f, 20.0f}, 1.0f, 1.0f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(pixel(frame, c.column, 0)[0], c.want);
  }
}

// Presence blends between the untouched tone and the full curve, and strength shapes the curve
// itself, so the two are not interchangeable. For strength 0.5, presence 1 and input 128, v is
// 1.35: inside gives 146.98, so 147, and outside 128 x 0.775 = 99.2, so 99.
TEST(OrvantaLightApply, CurvesScaleWithStrengthAndPresence) {
  struct Case {
    float strength, presence;
    std::uint8_t in, inside, outside;
  };
  // inside: 255 (x + p (x v / (x (v - 1) + 1) - x)), v = 1 + 0.7 s;
  // outside: 255 (x + p (x (1 - 0.45 s) - x)); x = in / 255.
  const Case kCases[] = {
      {0.5f, 1.0f, 64, 79, 50},   {0.5f, 1.0f, 128, 147, 99},    {0.5f, 1.0f, 255, 255, 198},
      {1.0f, 0.5f, 128, 145, 99}, {1.0f, 0.5f, 200, 210, 155},   {0.25f, 0.75f, 1, 1, 1},
      {0.25f, 0.75f, 64, 70, 59}, {0.25f, 0.75f, 255, 255, 233}, {1.0f, 1.0f, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.strength << " " << c.presence << " " << int{c.in});
    // Column 0 is the spot's centre, column 9 lies 4.5 radii out.
    VideoFrame frame = grey(10, 1, c.in);
    apply(frame, {0.5f, 0.5f, 2.0f, 2.0f}, c.strength, c.presence);
    EXPECT_EQ(pixel(frame, 0, 0)[0], c.inside);
    EXPECT_EQ(pixel(frame, 9, 0)[0], c.outside);
  }
}

// The threshold is inclusive: at exactly 0.001 nothing may be drawn. NaN has to be caught as well,
// although it compares false with everything, and a radius must be finite and above zero because
// distances are divided by it.
TEST(OrvantaLightApply, DrawsNothingWhenOffOrGivenNonsense) {
  struct Case {
    const char* name;
    Spot spot;
    float strength, presence;
  };
  const Spot ok{20.0f, 10.0f, 15.0f, 8.0f};
  const Case kCases[] = {
      {"strength at the threshold", ok, 0.001f, 1.0f},
      {"presence at the threshold", ok, 1.0f, 0.001f},
      {"strength 0", ok, 0.0f, 1.0f},
      {"negative presence", ok, 1.0f, -1.0f},
      {"NaN strength", ok, kNaN, 1.0f},
      {"NaN presence", ok, 1.0f, kNaN},
      {"negative infinite strength", ok, -kInf, 1.0f},
      {"NaN centre", {kNaN, 10.0f, 15.0f, 8.0f}, 1.0f, 1.0f},
      {"infinite centre", {20.0f, kInf, 15.0f, 8.0f}, 1.0f, 1.0f},
      {"infinite reach", {20.0f, 10.0f, kInf, 8.0f}, 1.0f, 1.0f},
      {"NaN reach", {20.0f, 10.0f, 15.0f, kNaN}, 1.0f, 1.0f},
      {"zero reach", {20.0f, 10.0f, 0.0f, 8.0f}, 1.0f, 1.0f},
      {"negative reach", {20.0f, 10.0f, 15.0f, -8.0f}, 1.0f, 1.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const VideoFrame before = random_frame(41, 23, 7, 12);
    VideoFrame frame = before;
    apply(frame, c.spot, c.strength, c.presence);
    // The whole buffer is compared, so alpha and the 12 padding bytes of each row are covered too.
    // The plain form has to refuse the same input, or it could not serve as the reference.
    EXPECT_EQ(frame.data, before.data);
    apply_plain(frame, c.spot, c.strength, c.presence);
    EXPECT_EQ(frame.data, before.data);
  }
  // Just above the threshold the light shows.
  VideoFrame frame = grey(41, 23, 255);
  apply(frame, ok, 0.01f, 1.0f);
  // The corner lies about 1.76 radii out, past the ring. There white becomes 255 x (1 - 0.45 x
  // 0.01) = 253.85, which rounds to 254: the smallest visible change.
  EXPECT_LT(pixel(frame, 0, 0)[0], 255);
}

// Positive infinity is clamped to 1 like any large value, while NaN and negative infinity draw
// nothing.
TEST(OrvantaLightApply, StrengthAndPresenceAboveOneCountAsOne) {
  struct Case {
    const char* name;
    float strength, presence;
  };
  const Case kCases[] = {{"strength 2", 2.0f, 1.0f},
                         {"infinite strength", kInf, 1.0f},
                         {"presence 3", 1.0f, 3.0f},
                         {"both infinite", kInf, kInf}};
  const Spot spot{30.0f, 12.0f, 14.0f, 9.0f};
  VideoFrame want = random_frame(61, 25, 3, 4);
  apply_plain(want, spot, 1.0f, 1.0f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same arguments must give the same random frame as the one behind the reference,
    // otherwise the comparison would mean nothing.
    VideoFrame frame = random_frame(61, 25, 3, 4);
    apply(frame, spot, c.strength, c.presence);
    EXPECT_EQ(frame.data, want.data);
  }
}

TEST(OrvantaLightApply, LeavesAlphaAndRowPaddingAlone) {
  const VideoFrame before = random_frame(37, 21, 11, 20);
  VideoFrame frame = before;
  apply(frame, {18.0f, 10.0f, 9.0f, 6.0f}, 1.0f, 1.0f);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    // The offset within the row separates the three kinds of byte: from 37 x 4 = 148 on it is
    // padding, every fourth byte before that is alpha, and the rest is colour.
    const std::size_t in_row = i % frame.stride;
    if (in_row >= 37 * 4 || in_row % 4 == 3) {
      ASSERT_EQ(frame.data[i], before.data[i]) << "byte " << i;
    } else {
      changed += frame.data[i] != before.data[i];
    }
  }
  // Without this check, an apply that did nothing would pass.
  EXPECT_GT(changed, 0u);
}

// Stride and buffer size are checked before any pixel is touched, since a mismatch would lead to
// access outside the buffer. Nine rows of 64 bytes need 576; the first case has 575, and in the
// second a stride of 60 makes each row run into the next.
TEST(OrvantaLightApply, AFrameThatDoesNotHoldItsRowsIsLeftAlone) {
  struct Case {
    const char* name;
    std::size_t stride;
    std::size_t bytes;
  };
  const Case kCases[] = {
      {"short buffer", 16 * 4, 16 * 4 * 9 - 1},
      {"rows overlap", 16 * 4 - 4, 16 * 4 * 9},
      {"huge stride", std::numeric_limits<std::size_t>::max() / 2, 16 * 4 * 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoFrame frame = grey(16, 9, 200);
    // With the huge stride, a 64-bit sum of 8 x stride + 64 wraps round to 56, which looks smaller
    // than the buffer. The needed size therefore cannot be judged by plain multiplication.
    frame.stride = c.stride;
    frame.data.resize(c.bytes, 200);
    const core::FrameBytes before = frame.data;
    apply(frame, {8.0f, 4.5f, 6.0f, 4.0f}, 1.0f, 1.0f);
    EXPECT_EQ(frame.data, before);
  }
  VideoFrame empty;
  apply(empty, {8.0f, 4.5f, 6.0f, 4.0f}, 1.0f, 1.0f);
  EXPECT_TRUE(empty.data.empty());
}

// Each case aims at a boundary of the fast form: widths that leave a remainder after the lanes,
// rows with padding, spots that miss the frame, cover it entirely or fall between pixel centres.
// The function is shared so that it can run under both lane settings.
void expect_awkward_frames_match_the_plain_form() {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t pad;
    Spot spot;
    float strength, presence;
  };
  const Case kCases[] = {
      {"one pixel", 1, 1, 0, {0.5f, 0.5f, 1.0f, 1.0f}, 1.0f, 1.0f},
      {"one pixel at the ring", 1, 1, 4, {0.0f, 0.0f, 0.8f, 0.8f}, 0.7f, 0.4f},
      {"odd width, padded", 97, 61, 12, {40.3f, 33.1f, 21.7f, 30.2f}, 0.83f, 0.61f},
      {"wider than a chunk", 301, 17, 8, {150.0f, 8.0f, 200.0f, 9.0f}, 0.5f, 1.0f},
      {"spot off the frame", 130, 70, 0, {-40.0f, 90.0f, 60.0f, 50.0f}, 1.0f, 0.3f},
      {"spot far bigger than the frame", 64, 36, 4, {32.0f, 18.0f, 900.0f, 700.0f}, 0.9f, 0.9f},
      {"spot below a pixel", 50, 40, 0, {25.2f, 19.9f, 0.3f, 0.2f}, 1.0f, 1.0f},
      {"720p face", 1280, 720, 0, {384.0f, 338.4f, 215.7f, 288.0f}, 0.6f, 0.064493f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoFrame fast = random_frame(c.w, c.h, c.w * 7 + c.h, c.pad);
    // The last row needs no padding after it.
    fast.data.resize(fast.data.size() - c.pad);
    // The copy is taken after the resize, so both forms start from identical bytes and from a
    // buffer that ends with the last pixel. Touching padding after the last row would run past its
    // end.
    VideoFrame plain = fast;
    apply(fast, c.spot, c.strength, c.presence);
    apply_plain(plain, c.spot, c.strength, c.presence);
    EXPECT_EQ(fast.data, plain.data);
  }
}

void expect_random_spots_match_the_plain_form() {
  // Spots of every reach from below a pixel to beyond the frame, anywhere on or off it: the
  // rows and columns the fast form leaves to its byte tables must be exactly those.
  std::mt19937 rng(29);
  // Captures the generator by reference, so each call advances it. A copied generator would return
  // the same number every time.
  const auto uniform = [&](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t w = 1 + rng() % 150, h = 1 + rng() % 90;
    // The radii are exponentials of even random numbers, from about 0.14 pixels up to 245 across
    // and 148 down. This gives tiny and huge spots similar weight, where an even spread of radii
    // would hardly produce any below a pixel.
    const Spot spot{uniform(-0.5f, 1.5f) * w, uniform(-0.5f, 1.5f) * h,
                    std::exp(uniform(-2.0f, 5.5f)), std::exp(uniform(-2.0f, 5.0f))};
    const float strength = uniform(0.0f, 1.0f), presence = uniform(0.0f, 1.0f);
    SCOPED_TRACE(testing::Message()
                 << w << " x " << h << " spot " << spot.cx << ", " << spot.cy << ", " << spot.rx
                 << ", " << spot.ry << " strength " << strength << " presence " << presence);
    // Padding of 0 to 12 bytes also gives strides that are not a multiple of four, so rows may
    // start at any alignment.
    VideoFrame fast = random_frame(w, h, i, rng() % 13);
    VideoFrame plain = fast;
    apply(fast, spot, strength, presence);
    apply_plain(plain, spot, strength, presence);
    ASSERT_EQ(fast.data, plain.data);
  }
}

TEST(OrvantaLightApply, MatchesThePlainFormOnAwkwardFrames) {
  expect_awkward_frames_match_the_plain_form();
}

TEST(OrvantaLightApply, MatchesThePlainFormForRandomSpots) {
  expect_random_spots_match_the_plain_form();
}

// The same two comparisons with the 256-bit path turned off, so that on a processor with AVX2
// both lane widths are held to the plain form (the tests above run whichever is the default).
TEST(OrvantaLightApply, NarrowLanesMatchThePlainForm) {
  allow_wide_vectors(false);
  expect_awkward_frames_match_the_plain_form();
  expect_random_spots_match_the_plain_form();
  // The setting outlives this test, so it has to be put back or later tests would run with narrow
  // lanes. A failing ASSERT in a helper returns from that helper only, so this line is still
  // reached.
  allow_wide_vectors(true);
}

// How the rows are shared out must not affect any byte. The arenas set an upper limit on
// concurrency: the first permits one thread, the second up to eight.
TEST(OrvantaLightApply, DoesNotDependOnTheNumberOfThreads) {
  const Spot spot{300.0f, 200.0f, 180.0f, 240.0f};
  VideoFrame alone = random_frame(640, 360, 5, 16);
  VideoFrame shared = alone;
  tbb::task_arena one(1);
  one.execute([&] { apply(alone, spot, 0.75f, 0.5f); });
  tbb::task_arena many(8);
  many.execute([&] { apply(shared, spot, 0.75f, 0.5f); });
  EXPECT_EQ(alone.data, shared.data);
}

TEST(OrvantaLightLanes, RoundBytesAgreesWithToByteForEveryKindOfFloat) {
  // Picks values where rounding methods differ. Adding 0.5 to 0.49999997 rounds up to 1.0 in
  // float, so truncating afterwards would give 1 instead of 0. From 8388608, which is 2^23, floats
  // have no fractional part, and the huge, infinite and NaN entries do not fit an integer
  // conversion.
  std::vector<float> values = {kNaN,  -kNaN,      kInf,       -kInf,      0.0f,
                               -0.0f, 1e-45f,     -1e-45f,    1e-38f,     0.49999997f,
                               0.5f,  254.49998f, 254.5f,     255.0f,     255.00002f,
                               3e38f, -3e38f,     8388607.5f, 8388608.0f, 1e10f};
  // Each whole number and each half in the byte range, with the floats right beside them.
  for (int n = -2; n <= 258; ++n)
    for (const float base : {static_cast<float>(n), n + 0.5f}) {
      // Walks three representable floats to each side, so a rounding boundary that is off by a
      // single step shows up.
      float below = base, above = base;
      for (int i = 0; i < 3; ++i) {
        below = std::nextafter(below, -kInf);
        above = std::nextafter(above, kInf);
        values.insert(values.end(), {below, above});
      }
      values.push_back(base);
    }
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> spread(-10.0f, 270.0f);
  for (int i = 0; i < 20000; ++i) values.push_back(spread(rng));
  while (values.size() % 4) values.push_back(0.0f);
  // Values go in four at a time. The zeros appended before this keep the last group whole, so
  // reading i + 3 stays inside the vector.
  for (std::size_t i = 0; i < values.size(); i += 4) {
    const lanes::I4 got = engine::detail::round_bytes(
        lanes::F4{values[i], values[i + 1], values[i + 2], values[i + 3]});
    for (int lane = 0; lane < 4; ++lane) {
      SCOPED_TRACE(values[i + lane]);
      ASSERT_EQ(got[lane], core::to_byte(values[i + lane]));
    }
  }
}

TEST(OrvantaLightLanes, SquareRootsAreTheScalarOnes) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> spread(0.0f, 40.0f);
  for (int i = 0; i < 4000; ++i) {
    // Two lanes are scaled by 1e-30 and 1e30, so one vector mixes very different magnitudes and a
    // result cannot lean on its neighbour's range. Equality is exact because an approximate root
    // would shift the distance and could change a rounded byte.
    const lanes::F4 v = {spread(rng), spread(rng) * 1e-30f, spread(rng) * 1e30f, spread(rng)};
    const lanes::F4 got = lanes::sqrt4(v);
    for (int lane = 0; lane < 4; ++lane) ASSERT_EQ(got[lane], std::sqrt(v[lane])) << v[lane];
  }
}

// ---- the follower ----

constexpr std::uint32_t kCamW = 1280, kCamH = 720;
constexpr framing::CropRect kWhole{0, 0, 1280, 720};
constexpr std::uint64_t kFrame = 33333;  // microseconds between frames at 30 fps

// The first step has no earlier timestamp to measure from, so it counts as 1/30 s. Presence closes
// its gap at a rate of 2 per second, which gives 1 - exp(-0.0667), about 0.0645.
double first_step_presence() {
  return 1.0 - std::exp(-2.0 / 30.0);
}

class OrvantaLightFollower : public testing::Test {
 protected:
  void observe(const FaceBox& face, std::uint64_t time) {
    const FaceBox faces[] = {face};
    follower.observe(faces, k16By9, time);
  }
  // Steps on a fresh grey frame at full strength; answers the frame.
  VideoFrame step(std::uint64_t t, const framing::CropRect& crop = kWhole, bool mirror = false) {
    // The output is a tenth of the camera size in each direction, with the same 16:9 shape. A mid
    // grey can become both lighter and darker, so inside and outside both leave a trace.
    VideoFrame frame = grey(128, 72, 180);
    follower.step(frame, 1.0f, t, kCamW, kCamH, crop, mirror);
    return frame;
  }

  // Each test gets a new fixture and so a new follower. Tests that loop over cases must assign
  // Follower{} themselves, or state would leak from one case to the next.
  Follower follower;
};

TEST_F(OrvantaLightFollower, FirstStepTakesTheSpotAndFadesIn) {
  observe(kFace, 5'000'000);
  const framing::CropRect crop{0, 0, 640, 360};
  const VideoFrame frame = step(5'000'000, crop, true);
  ASSERT_TRUE(follower.spot);
  // With no earlier spot to ease from, the first one is taken over exactly, so the light does not
  // slide in from elsewhere.
  EXPECT_EQ(*follower.spot, *follower.wanted);
  // 1 - exp(-2 / 30): about 6.4% of the way.
  EXPECT_NEAR(follower.presence, first_step_presence(), 1e-6);
  EXPECT_NEAR(follower.presence, 0.0645, 1e-4);
  EXPECT_EQ(follower.last_step, 5'000'000u);
  // The frame is lit with the eased presence around the spot mapped into the 128 x 72 output.
  VideoFrame want = grey(128, 72, 180);
  apply(want, spot_in_output(*follower.spot, kCamW, kCamH, crop, 128, 72, true), 1.0f,
        follower.presence);
  EXPECT_EQ(frame.data, want.data);
  // Guards the comparison before it: had neither call drawn anything, the two frames would be
  // equal as well.
  EXPECT_NE(frame.data, grey(128, 72, 180).data);
}

TEST_F(OrvantaLightFollower, SpotFollowsAMovedFaceAnEighthOfTheWayPerFrame) {
  observe(kFace, 0);
  step(0);
  FaceBox moved = kFace;
  moved.x += 0.4f;  // centre from 0.3 to 0.7
  observe(moved, kFrame);
  // The observation only sets the target; the spot moves in step. With rate 4 and 0.033333 s the
  // share is about 0.1248, which brings cx from 0.3 to about 0.35.
  step(kFrame);
  ASSERT_TRUE(follower.spot);
  const double share = 1.0 - std::exp(-4.0 * kFrame / 1e6);  // about 12.5%
  EXPECT_NEAR(share, 0.125, 1e-3);
  EXPECT_NEAR(follower.spot->cx, 0.3 + 0.4 * share, 1e-5);
  // The other values did not change with the move.
  EXPECT_NEAR(follower.spot->cy, 0.47f, 1e-6);
  EXPECT_NEAR(follower.spot->rx, 0.1685f, 1e-6);
}

TEST_F(OrvantaLightFollower, StepsCountTimeOnlyForwardAndAtMostHalfASecond) {
  struct Case {
    const char* name;
    std::uint64_t t0, t1;
    double dt;  // the second step's length in seconds
  };
  // Times are unsigned. From kEnd - 10 to 5 a plain subtraction would wrap to 16 microseconds and
  // nudge the presence, so the order has to be compared first.
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  const Case kCases[] = {
      {"one frame later", 1'000'000, 1'000'000 + kFrame, kFrame / 1e6},
      {"same timestamp", 1'000'000, 1'000'000, 0.0},
      {"backwards", 1'000'000, 400'000, 0.0},
      {"half a second", 1'000'000, 1'500'000, 0.5},
      {"long gap capped", 1'000'000, 61'000'000, 0.5},
      {"from the clock's end back to its start", kEnd - 10, 5, 0.0},
      {"up to the clock's end", 5, kEnd, 0.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    follower = Follower{};
    observe(kFace, c.t0);
    step(c.t0);
    const float p1 = follower.presence;
    // Without this second sighting the long gaps would pass the one-second limit, and the presence
    // would fall instead of rise.
    observe(kFace, c.t1);  // seen at the second step too
    step(c.t1);
    EXPECT_NEAR(follower.presence, p1 + (1.0 - std::exp(-2.0 * c.dt)) * (1.0 - p1), 1e-6);
    // The stored time follows the clock even when it runs backwards. Otherwise every step would
    // count as zero until the old time was reached again.
    EXPECT_EQ(follower.last_step, c.t1);
  }
}

TEST_F(OrvantaLightFollower, RepeatedTimestampsStandStill) {
  observe(kFace, 1'000'000);
  step(1'000'000);
  const Follower after_first = follower;
  for (int i = 0; i < 5; ++i) step(1'000'000);
  EXPECT_EQ(follower, after_first);
  // A later face seen at the same frame time does not move the spot either.
  FaceBox moved = kFace;
  moved.x += 0.2f;
  observe(moved, 1'000'000);
  step(1'000'000);
  // Only spot and presence are compared here, because the new sighting is itself remembered and
  // will move the spot once time advances.
  EXPECT_EQ(follower.spot, after_first.spot);
  EXPECT_EQ(follower.presence, after_first.presence);
}

TEST_F(OrvantaLightFollower, AFaceCountsForOneSecondAfterItsSighting) {
  struct Case {
    const char* name;
    std::uint64_t face, step;
    bool seen;
  };
  const Case kCases[] = {
      {"just seen", 2'000'000, 2'000'000, true},
      {"exactly one second ago", 2'000'000, 3'000'000, true},
      {"a microsecond past", 2'000'000, 3'000'001, false},
      {"sighting newer than the frame", 2'500'000, 2'000'000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    follower = Follower{};
    // Starting halfway makes both directions visible; from 0 a fall could not be told from
    // standing still.
    follower.presence = 0.5f;
    observe(kFace, c.face);
    // In the last case the sighting is 0.5 s newer than the frame. An unsigned age would wrap to a
    // huge number and wrongly count the face as lost.
    step(c.step);
    if (c.seen) {
      EXPECT_GT(follower.presence, 0.5f);
    } else {
      EXPECT_LT(follower.presence, 0.5f);
    }
  }
}

TEST_F(OrvantaLightFollower, PresenceDecaysAfterTheFaceIsLostUntilNothingIsDrawn) {
  observe(kFace, 0);
  std::uint64_t t = 0;
  // Seen for the first second: the presence rises every frame.
  float last = 0.0f;
  for (; t <= 1'000'000; t += kFrame) {
    step(t);
    EXPECT_GT(follower.presence, last);
    last = follower.presence;
  }
  // From then on it falls with a time constant of 0.5 s.
  const std::uint64_t t_lost = t - kFrame;
  const double p_lost = follower.presence;
  const VideoFrame untouched = grey(128, 72, 180);
  bool stopped = false;
  // The ten-second bound ends the loop even if the presence never reaches the threshold; the check
  // on `stopped` afterwards then fails.
  for (; t <= 10'000'000 && !stopped; t += kFrame) {
    const VideoFrame frame = step(t);
    const double elapsed = (t - t_lost) / 1e6;
    ASSERT_NEAR(follower.presence, p_lost * std::exp(-2.0 * elapsed), 1e-5);
    // Still plainly lit just after the loss; untouched once the presence is at 0.001 or below.
    if (t == t_lost + kFrame) {
      EXPECT_NE(frame.data, untouched.data);
    }
    stopped = follower.presence <= 0.001f;
    if (stopped) {
      EXPECT_EQ(frame.data, untouched.data);
    }
  }
  // The crossing is noticed only on a frame, up to 33 ms late, which is why the next comparison
  // allows 0.04 s.
  EXPECT_TRUE(stopped);
  // About ln(0.865 / 0.001) / 2 seconds after the loss.
  EXPECT_NEAR((t - kFrame - t_lost) / 1e6, std::log(p_lost / 0.001) / 2.0, 0.04);
  // The spot stays where it was, so a returning face lights the same place.
  ASSERT_TRUE(follower.spot);
  expect_spot_near(*follower.spot, {0.3f, 0.47f, 0.1685f, 0.4f});
  // The face returns: the presence rises again with the same time constant.
  const float before = follower.presence;
  observe(kFace, t);
  step(t);
  EXPECT_NEAR(follower.presence, before + (1.0 - std::exp(-2.0 * kFrame / 1e6)) * (1.0 - before),
              1e-6);
}

TEST_F(OrvantaLightFollower, AStrengthAtTheThresholdClearsItAndLeavesTheFrame) {
  struct Case {
    const char* name;
    float strength;
  };
  const Case kCases[] = {{"threshold", 0.001f}, {"zero", 0.0f}, {"NaN", kNaN}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    follower = Follower{};
    observe(kFace, 0);
    for (std::uint64_t t = 0; t < 10 * kFrame; t += kFrame) step(t);
    VideoFrame frame = grey(128, 72, 180);
    follower.step(frame, c.strength, 10 * kFrame, kCamW, kCamH, kWhole, false);
    // Everything is cleared, including the remembered sighting, so the face must be observed again
    // before the light can return.
    EXPECT_EQ(follower, Follower{});
    EXPECT_EQ(frame.data, grey(128, 72, 180).data);
    // Turned on again it starts over: the first spot as it is, presence from 0.
    observe(kFace, 11 * kFrame);
    step(11 * kFrame);
    EXPECT_EQ(follower.spot, follower.wanted);
    EXPECT_NEAR(follower.presence, first_step_presence(), 1e-6);
  }
}

TEST_F(OrvantaLightFollower, WithoutASpotNothingIsDrawn) {
  // Sightings without a usable face change nothing.
  const FaceBox none[] = {{0.2f, 0.2f, 0.1f, 0.0f, 1.0f}};
  // A zero height yields no spot, and an empty list likewise. Neither may be stored as a sighting,
  // or a face that is really gone would be kept alive.
  follower.observe(none, k16By9, 0);
  follower.observe({}, k16By9, 0);
  EXPECT_EQ(follower, Follower{});
  const VideoFrame frame = step(0);
  EXPECT_EQ(frame.data, grey(128, 72, 180).data);
  EXPECT_FALSE(follower.spot);
  EXPECT_EQ(follower.presence, 0.0f);
  EXPECT_EQ(follower.last_step, 0u);
}

TEST_F(OrvantaLightFollower, ZoomAndMirrorMoveTheLitPlaceAtOnce) {
  observe(kFace, 0);
  // Thirty steps end at 29 frames. The next one, at 999,990 microseconds, is still within a second
  // of the only sighting, so the presence keeps rising.
  for (std::uint64_t t = 0; t < 30 * kFrame; t += kFrame) step(t);
  const Spot eased = *follower.spot;
  const float presence_before = follower.presence;
  // One step later with a new window and mirror: the spot in camera shares is unchanged, so
  // the output spot is the new mapping of the same spot.
  const framing::CropRect zoomed{320, 180, 640, 360};
  const VideoFrame frame = step(30 * kFrame, zoomed, true);
  // Exact equality holds because the spot already sits on its target, and easing towards it must
  // not introduce rounding drift.
  EXPECT_EQ(*follower.spot, eased);
  VideoFrame want = grey(128, 72, 180);
  // By hand, cx is 0.3 x 1280 = 384, minus 320 is 64, times 128 / 640 is 12.8, mirrored to 115.2.
  // The jump is immediate because easing works in camera shares, before the crop is applied.
  apply(want, spot_in_output(eased, kCamW, kCamH, zoomed, 128, 72, true), 1.0f, follower.presence);
  EXPECT_GT(follower.presence, presence_before);
  EXPECT_EQ(frame.data, want.data);
}

}  // namespace
}  // namespace orvanta::engine::orvanta_light
