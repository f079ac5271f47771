/*
 * Checks the two guards around raw pixel memory: whether a frame has the camera's size and enough
 * bytes, and whether a row-by-row copy fits both buffers. Both need (rows - 1) * stride plus one
 * row of pixels, since the last row may end without padding. The tables sit one byte either side
 * of that limit and compare the exact error, and a last test checks which bytes a copy writes.
 */
#include "pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace orvanta::vdevice_macos::pixels {
namespace {

// The data length is set apart from stride and height, so that frames which contradict themselves
// can be built.
core::VideoFrame frame_of(std::uint32_t width, std::uint32_t height, std::size_t stride,
                          std::size_t length) {
  core::VideoFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = stride;
  frame.data.resize(length);
  return frame;
}

TEST(ValidateFrame, Boundaries) {
  struct Case {
    std::uint32_t width, height;
    std::size_t stride, length;
    const char* error;  // null: valid
  };
  // A row is 1280 * 4 = 5120 bytes, so stride 6000 needs 719 * 6000 + 5120 = 4319120. Size is
  // checked before stride and stride before length: 0x0 reports its size, and stride 0 with no
  // data reports the stride. In wrapping 64-bit arithmetic the largest stride would need just 4401
  // bytes, and the message would show that number.
  const Case kCases[] = {
      {1280, 720, 5120, 3'686'400, nullptr},
      {1280, 720, 5120, 3'686'399, "frame data has 3686399 bytes but 3686400 are needed"},
      {1280, 720, 6000, 4'319'120, nullptr},
      {1280, 720, 6000, 4'319'119, "frame data has 4319119 bytes but 4319120 are needed"},
      {1280, 720, 5119, 3'686'400, "frame stride 5119 is smaller than one row (5120 bytes)"},
      {1280, 720, 0, 0, "frame stride 0 is smaller than one row (5120 bytes)"},
      {1920, 1080, 7680, 8'294'400, "frame is 1920x1080 but the camera needs 1280x720"},
      {1280, 721, 5120, 3'691'520, "frame is 1280x721 but the camera needs 1280x720"},
      {0, 0, 0, 0, "frame is 0x0 but the camera needs 1280x720"},
      // The needed length is computed without wrapping, so a huge stride never passes.
      {1280, 720, std::numeric_limits<std::size_t>::max(), 16,
       "frame data has 16 bytes but 13263208988997167616305 are needed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " stride " << c.stride << " length " << c.length);
    const auto result = validate_frame(frame_of(c.width, c.height, c.stride, c.length));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      // ASSERT, not EXPECT: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), core::OrvantaError::invalid_input(c.error));
    }
  }
}

TEST(CopyBgraRows, RefusesWhatDoesNotFit) {
  struct Case {
    std::size_t source_length, source_stride, destination_length, destination_stride;
    std::uint32_t width, height;
    const char* error;  // null: copies
  };
  // Three pixels make a 12-byte row, so the source needs 12 + 2 * 16 = 44 bytes and the
  // destination 12 + 2 * 64 = 140; 43 and 139 are refused. With the largest stride, wrapping
  // arithmetic would arrive at 10 bytes, and the 48 given would wrongly pass.
  const Case kCases[] = {
      {12 + 16 * 2, 16, 64 * 3, 64, 3, 3, nullptr},  // last source row ends exactly at its end
      {12 + 16 * 2 - 1, 16, 64 * 3, 64, 3, 3, "pixel buffer is too small for the frame"},
      {48, 16, 12 + 64 * 2 - 1, 64, 3, 3, "pixel buffer is too small for the frame"},
      {48, 11, 192, 64, 3, 3, "row stride is smaller than one row of pixels"},
      {48, 16, 192, 11, 3, 3, "row stride is smaller than one row of pixels"},
      {0, 16, 0, 64, 3, 0, nullptr},  // no rows: nothing to read
      {48, std::numeric_limits<std::size_t>::max(), 192, 64, 3, 3,
       "pixel buffer is too small for the frame"},
  };
  // Both buffers are larger than any length in the table, so a copy that is accepted stays inside
  // real memory.
  std::vector<std::uint8_t> source(256, 7), destination(256, 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "source " << c.source_length << "/" << c.source_stride << " destination "
                 << c.destination_length << "/" << c.destination_stride);
    const auto result =
        copy_bgra_rows(source.data(), c.source_length, c.source_stride, destination.data(),
                       c.destination_length, c.destination_stride, c.width, c.height);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), core::OrvantaError::invalid_input(c.error));
    }
  }
}

TEST(CopyBgraRows, CopiesRowBytesOnlyAndLeavesPaddingAlone) {
  constexpr std::uint32_t kWidth = 3, kHeight = 2;
  // Source rows end in 1 byte of padding and destination rows in 4, so the strides differ from
  // each other and from the 12-byte row.
  constexpr std::size_t kSourceStride = 13, kDestinationStride = 16;
  std::vector<std::uint8_t> source(kSourceStride * kHeight);
  // Bytes run from 1 to 26 without repeats, and none equals the 0xEE fill, so a shifted row or a
  // copied padding byte shows up. Row 1 starts at value 14.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<std::uint8_t> destination(kDestinationStride * kHeight, 0xEE);

  ASSERT_TRUE(copy_bgra_rows(source.data(), source.size(), kSourceStride, destination.data(),
                             destination.size(), kDestinationStride, kWidth, kHeight));
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kDestinationStride; ++x) {
      const auto expected = x < kWidth * 4 ? source[y * kSourceStride + x] : std::uint8_t{0xEE};
      EXPECT_EQ(destination[y * kDestinationStride + x], expected) << y << "," << x;
    }
  }
}

}  // namespace
}  // namespace orvanta::vdevice_macos::pixels
