/*
 * Checks that freezing a frame blurs it twice, darkens its colour to 55 percent and keeps its
 * alpha, and that composing lays a card over the resulting still. The expected bytes come from
 * box_blur, from frames of one colour, or from sums worked out by hand. Damaged or ill-fitting
 * input has a fixed answer too: a frame that cannot be read freezes to zeros, and a card leaves
 * the still as it was wherever it has no pixels to give.
 */
#include "orvanta/engine/away.h"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "orvanta/engine/composite.h"
#include "test_frames.h"

namespace orvanta::engine::away {
namespace {

using core::VideoFrame;
using test_frames::random_frame;

VideoFrame uniform(std::uint32_t w, std::uint32_t h, std::uint8_t colour, std::uint8_t alpha) {
  VideoFrame f = VideoFrame::new_bgra(w, h, 77);
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = f.data[i + 1] = f.data[i + 2] = colour;
    f.data[i + 3] = alpha;
  }
  return f;
}

TEST(Freeze, DarkensColourTo55PercentAndKeepsAlpha) {
  struct Case {
    std::uint8_t in, out;
  };
  // Each output is the input x 0.55, rounded to the nearest integer with halves up: 10 gives 5.5
  // and so 6, 1 gives 0.55 and so 1, 255 gives 140.25 and so 140.
  const Case kCases[] = {{255, 140}, {100, 55}, {10, 6}, {1, 1}, {0, 0}, {200, 110}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(int{c.in});
    // A uniform frame stays uniform through the blurs, so only the darkening shows.
    const VideoFrame still = freeze(uniform(32, 18, c.in, 77));
    ASSERT_EQ(still.data.size(), 32u * 18 * 4);
    EXPECT_EQ(still.timestamp, 77u);
    for (std::size_t i = 0; i < still.data.size(); i += 4) {
      ASSERT_EQ(still.data[i], c.out);
      ASSERT_EQ(still.data[i + 1], c.out);
      ASSERT_EQ(still.data[i + 2], c.out);
      ASSERT_EQ(still.data[i + 3], 77);
    }
  }
}

TEST(Freeze, BlursTwiceWithRadiusFromTheHeight) {
  struct Case {
    std::uint32_t w, h, radius;
  };
  // 3.5% of the height, halves away from zero, at least 1.
  const Case kCases[] = {{64, 720, 25}, {40, 1080, 38}, {30, 10, 1}, {20, 100, 4}, {9, 3, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.h);
    const VideoFrame frame = random_frame(c.w, c.h, c.h);
    // Radius 25 comes from 720 x 0.035 = 25.2, and radius 4 from 100 x 0.035 = 3.5. The darkening
    // comes after both blurs, since each step rounds to bytes and another order could give other
    // values.
    VideoFrame want = composite::box_blur(composite::box_blur(frame, c.radius), c.radius);
    for (std::size_t i = 0; i < want.data.size(); ++i) {
      if (i % 4 != 3) want.data[i] = static_cast<std::uint8_t>(std::round(want.data[i] * 0.55));
    }
    EXPECT_EQ(freeze(frame).data, want.data);
  }
}

TEST(Freeze, AnUnreadableFrameGivesAnAllZeroStill) {
  VideoFrame broken = random_frame(16, 9, 1);
  // A 16 x 9 frame needs 576 bytes. The still keeps the declared size, so a caller gets a whole
  // frame of zeros and not a cut one.
  broken.data.resize(10);
  const VideoFrame still = freeze(broken);
  EXPECT_EQ(still.width, 16u);
  EXPECT_EQ(still.height, 9u);
  EXPECT_EQ(still.data, core::FrameBytes(16 * 9 * 4, 0));
  EXPECT_TRUE(freeze(VideoFrame{}).data.empty());
}

TEST(Compose, DrawsAPremultipliedCardOverTheStill) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r, a;
    std::uint8_t want;
  };
  // The result is card + floor(still x (255 - alpha) / 255). In the last case that is 250 +
  // floor(100 x 245 / 255) = 250 + 96 = 346, which is held at 255 and must not wrap.
  const Case kCases[] = {
      {"opaque card replaces", 200, 200, 200, 255, 200},
      {"transparent card shows the still", 0, 0, 0, 0, 100},
      {"half-transparent card blends", 64, 64, 64, 128, 113},  // 64 + floor(100 x 127 / 255)
      {"the sum saturates", 250, 250, 250, 10, 255},
  };
  const VideoFrame still = uniform(6, 4, 100, 200);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoFrame card = VideoFrame::new_bgra(6, 4, 0);
    for (std::size_t i = 0; i < card.data.size(); i += 4) {
      card.data[i] = c.b;
      card.data[i + 1] = c.g;
      card.data[i + 2] = c.r;
      card.data[i + 3] = c.a;
    }
    const VideoFrame out = compose(still, card);
    EXPECT_EQ(out.timestamp, still.timestamp);
    for (std::size_t i = 0; i < out.data.size(); i += 4) {
      ASSERT_EQ(out.data[i], c.want);
      ASSERT_EQ(out.data[i + 2], c.want);
      ASSERT_EQ(out.data[i + 3], 200);  // the still's alpha
    }
  }
}

TEST(Compose, ACardOfAnotherSizeOrNoCardLeavesTheStill) {
  const VideoFrame still = random_frame(16, 9, 3);
  EXPECT_EQ(compose(still, std::nullopt).data, still.data);
  EXPECT_EQ(compose(still, uniform(24, 13, 255, 255)).data, still.data);
  // This card has the still's width but not its height, so one matching side is not enough.
  EXPECT_EQ(compose(still, uniform(16, 8, 255, 255)).data, still.data);
}

TEST(Compose, AShortCardIsDrawnOnlyWhereItHasPixels) {
  const VideoFrame still = uniform(4, 3, 100, 255);
  VideoFrame card = uniform(4, 3, 0, 255);
  card.data.resize(4 * 4 + 2 * 4);  // row 0 whole, row 1 two pixels, row 2 nothing
  const VideoFrame out = compose(still, card);
  const std::uint8_t want[3][4] = {{0, 0, 0, 0}, {0, 0, 100, 100}, {100, 100, 100, 100}};
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(out.data[(y * 4 + x) * 4], want[y][x]);
  }
}

TEST(Compose, ACardWithoutBytesLeavesTheStill) {
  // A stride that promises rows the buffer does not hold: no row of the card is read.
  const VideoFrame still = random_frame(8, 5, 4);
  VideoFrame card;
  card.width = 8;
  card.height = 5;
  card.stride = 64;
  EXPECT_EQ(compose(still, card).data, still.data);
  card.data.resize(40);  // half of row 0 only
  // Row 1 would now start at byte 1 << 20, far beyond the 40 bytes held. The comparison begins
  // after row 0's 32 bytes, because row 0 does have card pixels to draw.
  card.stride = 1u << 20;
  const VideoFrame out = compose(still, card);
  EXPECT_EQ(std::vector<std::uint8_t>(out.data.begin() + 8 * 4, out.data.end()),
            std::vector<std::uint8_t>(still.data.begin() + 8 * 4, still.data.end()));
}

}  // namespace
}  // namespace orvanta::engine::away
