#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "orvanta/core/error.h"
#include "orvanta/core/frame.h"
#include "orvanta/core/numeric.h"

namespace orvanta::core {
namespace {

TEST(VideoFrame, NewBgraIsPackedAndZero) {
  const auto empty = VideoFrame::new_bgra(0, 0, 7);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.stride, 0u);
  EXPECT_EQ(empty.timestamp, 7u);

  const auto small = VideoFrame::new_bgra(3, 2, 0);
  EXPECT_EQ(small.width, 3u);
  EXPECT_EQ(small.height, 2u);
  EXPECT_EQ(small.timestamp, 0u);
  EXPECT_EQ(small.data.size(), 24u);
  EXPECT_EQ(small.stride, 12u);
  for (auto b : small.data) EXPECT_EQ(b, 0);
}

// A frame's bytes behave as a vector's where values are given: growing keeps what was there and
// sets only the new bytes asked for, copies own their bytes, a move leaves the source empty.
TEST(FrameBytes, KeepsAndCopiesBytesAsAVectorDoes) {
  FrameBytes b = {1, 2, 3};
  b.resize(6, 9);
  EXPECT_EQ(b, (FrameBytes{1, 2, 3, 9, 9, 9}));
  b.resize(2);
  EXPECT_EQ(b, (FrameBytes{1, 2}));
  // Shrunk, then grown within the memory it had: the old bytes beyond the size are set again.
  b.resize(4, 7);
  EXPECT_EQ(b, (FrameBytes{1, 2, 7, 7}));
  // Grown past its memory: the first bytes move to the new block.
  b.resize(1000, 5);
  ASSERT_EQ(b.size(), 1000u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 7);
  EXPECT_EQ(b[999], 5);

  FrameBytes copy = b;
  copy[0] = 42;
  EXPECT_EQ(b[0], 1);
  EXPECT_FALSE(copy == b);
  copy = b;
  EXPECT_EQ(copy, b);

  FrameBytes moved = std::move(copy);
  EXPECT_EQ(moved, b);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from frame is empty
  copy = std::move(moved);
  EXPECT_EQ(copy, b);

  const std::uint8_t raw[] = {4, 5, 6};
  copy.assign(std::begin(raw), std::end(raw));
  EXPECT_EQ(copy, (FrameBytes{4, 5, 6}));
  copy.assign(2, 0);
  EXPECT_EQ(copy, (FrameBytes{0, 0}));
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, FrameBytes{});
  EXPECT_EQ(FrameBytes(3).size(), 3u);
}

TEST(VideoFrame, NewBgraBoundsAbsurdSizes) {
  // 2^32-1 on both sides would overflow even a 64-bit byte count; the side bound keeps it sane.
  constexpr std::uint32_t kMax = VideoFrame::kMaxSide;
  const struct {
    std::uint32_t width, height;
    std::uint32_t made_width, made_height;
  } cases[] = {
      {kMax + 1, 1, kMax, 1},
      {1, UINT32_MAX, 1, kMax},
      {kMax, 2, kMax, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const auto f = VideoFrame::new_bgra(c.width, c.height, 3);
    EXPECT_EQ(f.width, c.made_width);
    EXPECT_EQ(f.height, c.made_height);
    EXPECT_EQ(f.stride, std::size_t{c.made_width} * 4);
    EXPECT_EQ(f.data.size(), std::size_t{c.made_width} * 4 * c.made_height);
    EXPECT_TRUE(f.is_readable());
  }
}

TEST(VideoFrame, ReadableNeedsStrideAndBytes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t stride, bytes;
    bool readable;
  };
  const Case cases[] = {
      {2, 2, 8, 16, true},
      {2, 2, 12, 20, true},  // the last row needs no padding
      {2, 2, 12, 19, false},
      {2, 2, 7, 16, false},
      {0, 2, 8, 16, false},
      {2, 0, 8, 16, false},
      // a stride that would wrap a 64-bit byte count must not pass
      {2, 3, SIZE_MAX / 2 + 1, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
    VideoFrame f;
    f.width = c.w;
    f.height = c.h;
    f.stride = c.stride;
    f.data.resize(c.bytes);
    EXPECT_EQ(f.is_readable(), c.readable);
  }
}

TEST(OrvantaError, PrintsItsPrefix) {
  EXPECT_EQ(OrvantaError::backend("boom").to_string(), "device backend error: boom");
  EXPECT_EQ(OrvantaError::backend("boom").detail(), "boom");
  EXPECT_EQ(OrvantaError::unsupported("CoreMediaIO").to_string(),
            "not supported on this platform: CoreMediaIO");
  EXPECT_EQ(OrvantaError::invalid_input("bad").to_string(), "invalid input: bad");
}

TEST(Numeric, SaturatesAndRounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturate_cast<int>(nan), 0);
  EXPECT_EQ(saturate_cast<int>(inf), std::numeric_limits<int>::max());
  EXPECT_EQ(saturate_cast<int>(-inf), std::numeric_limits<int>::min());
  EXPECT_EQ(saturate_cast<unsigned>(-3.5f), 0u);
  EXPECT_EQ(saturate_cast<int>(-2.7f), -2);
  EXPECT_EQ(round_saturate<int>(2.5f), 3);
  EXPECT_EQ(round_saturate<int>(-2.5f), -3);
  EXPECT_EQ(to_byte(254.5f), 255);
  EXPECT_EQ(to_byte(300.0f), 255);
  EXPECT_EQ(to_byte(-1.0f), 0);
  EXPECT_EQ(to_byte(nan), 0);
  EXPECT_EQ(to_byte(0.5f), 1);
}

}  // namespace
}  // namespace orvanta::core
