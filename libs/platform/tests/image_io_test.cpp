/*
 * Encodes a small gradient as PNG, reads it back through an image source and compares the pixels,
 * then tries an index past the end, bytes that hold no image, empty input and a scripted failure.
 * It ends by checking that the sources and images were released.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "orvanta/platform/image_io.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/image_io_control.h"

namespace orvanta::platform::image_io {
namespace {

namespace enc = sim::image_io;

std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &rgba[(std::size_t{y} * w + x) * 4];
      // With w = 5 the reds are 0, 63, 127, 191 and 255. The max keeps a one-pixel side from
      // dividing by zero.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = 128;
      p[3] = alpha;
    }
  }
  return rgba;
}

TEST(ImageIo, SourceGivesTheImageAtIndexZero) {
  sim::reset();
  const auto rgba = gradient(5, 4);
  // Baseline for the leak check: the inner block must close, destroying its sources and images,
  // before the counts are compared again.
  const int before = sim::live_objects("image_source") + sim::live_objects("image");
  {
    const auto source = create_image_source_with_data(enc::encode_png(rgba, 5, 4));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->count(), 1u);
    const auto image = source->create_image_at_index(0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 5u);
    EXPECT_EQ(image->height(), 4u);
    EXPECT_EQ(image->bytes_per_row(), 20u);
    EXPECT_TRUE(std::ranges::equal(image->rgba(), rgba));
    EXPECT_EQ(source->create_image_at_index(1), nullptr);

    const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
    const auto other = create_image_source_with_data(text);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->count(), 0u);
    EXPECT_EQ(other->create_image_at_index(0), nullptr);
    EXPECT_EQ(create_image_source_with_data({}), nullptr);

    // Index 0 worked above, so a null here comes from the scripted failure.
    sim::fail_call("CGImageSourceCreateImageAtIndex", -50);
    EXPECT_EQ(source->create_image_at_index(0), nullptr);
  }
  EXPECT_EQ(sim::live_objects("image_source") + sim::live_objects("image"), before);
}

}  // namespace
}  // namespace orvanta::platform::image_io
