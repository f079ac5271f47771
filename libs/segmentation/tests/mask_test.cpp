/*
 * Checks the mask type, the segmenter that calls every pixel a person, and the texts and numbers
 * of the person errors and quality levels. A mask holds one byte per pixel without row padding,
 * and 255 means person. The segmenter test therefore needs only the frame's size to predict the
 * whole result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "orvanta/core/frame.h"
#include "orvanta/segmentation/mask.h"
#include "orvanta/segmentation/person.h"
#include "orvanta/segmentation/segmenter.h"

namespace orvanta::segmentation {
namespace {

// Also true for a mask without bytes, so the callers check the byte count separately.
bool all_person(const Mask& mask) {
  return std::ranges::all_of(mask.data, [](std::uint8_t b) { return b == 255; });
}

TEST(Mask, FullHasWidthTimesHeightBytesOf255) {
  const struct {
    std::uint32_t width, height;
    std::size_t bytes;
  } cases[] = {
      {0, 5, 0}, {5, 0, 0},           {3, 2, 6},  // width and height kept apart: 3 columns, 2 rows
      {1, 1, 1}, {1280, 720, 921600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const Mask mask = Mask::full(c.width, c.height);
    EXPECT_EQ(mask.width, c.width);
    EXPECT_EQ(mask.height, c.height);
    EXPECT_EQ(mask.data.size(), c.bytes);
    EXPECT_TRUE(all_person(mask));
  }
}

// The mask is the frame's size whatever the pixels are, even when the frame's buffer does not
// hold them: nothing of the frame but its size is read.
TEST(FullForegroundSegmenter, EverythingIsPersonAtTheFrameSize) {
  // The fixed seed gives the same pixels on each run.
  core::VideoFrame noisy = core::VideoFrame::new_bgra(1280, 720, 5);
  std::mt19937 rng(7);
  std::ranges::generate(noisy.data, [&] { return static_cast<std::uint8_t>(rng()); });
  // Claims 7 x 3 pixels but holds no data, so a segmenter that read pixels would run past the
  // buffer.
  core::VideoFrame hollow;
  hollow.width = 7;
  hollow.height = 3;

  const struct {
    const char* name;
    // A reference, so the frames are not copied into the table and must outlive it.
    const core::VideoFrame& frame;
  } cases[] = {{"random pixels", noisy}, {"no buffer", hollow}};
  FullForegroundSegmenter segmenter;
  EXPECT_EQ(segmenter.name(), "full-foreground");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mask mask = segmenter.segment(c.frame);
    EXPECT_EQ(mask.width, c.frame.width);
    EXPECT_EQ(mask.height, c.frame.height);
    // Widening the first factor makes the product a size_t instead of a 32-bit value that could
    // wrap.
    EXPECT_EQ(mask.data.size(), std::size_t{c.frame.width} * c.frame.height);
    EXPECT_TRUE(all_person(mask));
  }
}

TEST(PersonError, PrintedTexts) {
  // An empty detail still leaves the prefix with its colon and trailing space.
  const struct {
    person::Error error;
    const char* text;
  } cases[] = {
      {person::Error::unsupported(), "Native person segmentation is unsupported on this platform"},
      {person::Error::invalid_image("invalid OVI1 frame"), "Invalid image: invalid OVI1 frame"},
      {person::Error::vision("no model"), "Vision failed: no model"},
      {person::Error::vision(""), "Vision failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// The numbers are the quality word of a person-mask request.
TEST(PersonQuality, NumbersAndNames) {
  // Reordering the enumerators would change these numbers while the names below still matched.
  EXPECT_EQ(static_cast<std::uint32_t>(person::Quality::Balanced), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(person::Quality::Accurate), 1u);
  EXPECT_EQ(person::quality_name(person::Quality::Balanced), "Balanced");
  EXPECT_EQ(person::quality_name(person::Quality::Accurate), "Accurate");
}

}  // namespace
}  // namespace orvanta::segmentation
