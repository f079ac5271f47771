/*
 * Checks copying BGRA rows that may carry padding into a packed frame, and the size checks made
 * before it. One test compares the bytes copied, the other tries lengths, strides and dimensions
 * at and beyond their limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "orvanta/capture/rows.h"

namespace orvanta::capture::rows {
namespace {

TEST(Rows, PacksPaddedRows) {
  // 3 x 2 pixels, rows 16 bytes apart; the last row ends without its padding.
  std::vector<std::uint8_t> source(16 + 12);
  // Each byte equals its offset, 0 to 27, so a row read from the wrong place shows up.
  std::iota(source.begin(), source.end(), std::uint8_t{0});
  const auto frame = frame_from_bgra_rows(source.data(), source.size(), 16, 3, 2, 77);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 3u);
  EXPECT_EQ(frame->height, 2u);
  EXPECT_EQ(frame->stride, 12u);
  EXPECT_EQ(frame->timestamp, 77u);
  // Bytes 0 to 11 and 16 to 27; the padding at 12 to 15 must be left out.
  std::vector<std::uint8_t> want(source.begin(), source.begin() + 12);
  want.insert(want.end(), source.begin() + 16, source.begin() + 28);
  EXPECT_TRUE(std::ranges::equal(frame->data, want));
}

TEST(Rows, RefusesSizesThatDoNotFit) {
  const std::vector<std::uint8_t> source(65536, 1);
  struct Case {
    const char* name;
    std::size_t length, stride;
    std::uint32_t width, height;
    bool ok;
  };
  // The bytes needed are stride x (height - 1) + width x 4, here 16 + 12 = 28. With a stride of
  // SIZE_MAX / 2 and three rows that sum would wrap to 10 and seem to fit. A width of 8193 fits
  // both its stride and the buffer, so only the 8192 side limit refuses it.
  const Case cases[] = {
      {"exact", 16 + 12, 16, 3, 2, true},
      {"one byte short", 16 + 11, 16, 3, 2, false},
      {"stride below a row", 4096, 11, 3, 2, false},
      {"stride equal to a row", 24, 12, 3, 2, true},
      {"zero width", 4096, 16, 0, 2, false},
      {"zero height", 4096, 16, 3, 0, false},
      {"one row needs no stride", 12, 1000, 3, 1, true},
      {"stride that wraps", 4096, SIZE_MAX / 2, 3, 3, false},
      {"wider than a frame can be", 65536, 40000, 8193, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        frame_from_bgra_rows(source.data(), c.length, c.stride, c.width, c.height, 0).has_value(),
        c.ok);
  }
  EXPECT_FALSE(frame_from_bgra_rows(nullptr, 4096, 16, 3, 2, 0));
}

}  // namespace
}  // namespace orvanta::capture::rows
