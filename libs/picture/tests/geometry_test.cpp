#include "orvanta/picture/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orvanta::picture {
namespace {

Picture uniform(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = rgba[i % 4];
  return p;
}

// A picture whose pixel i holds the value i in every channel, to follow pixels around.
Picture numbered(std::uint32_t w, std::uint32_t h) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<std::uint8_t>(i / 4);
  return p;
}

std::vector<int> numbers(const Picture& p) {
  std::vector<int> out;
  for (std::size_t i = 0; i < p.rgba.size(); i += 4) out.push_back(p.rgba[i]);
  return out;
}

TEST(PictureGeometry, FitWithinKeepsTheAspectAndRoundsEachSide) {
  struct Case {
    Size size, box, fitted;
  };
  const Case cases[] = {
      {{4000, 3000}, {1920, 1080}, {1440, 1080}},
      {{3840, 1000}, {1920, 1080}, {1920, 500}},
      {{1920, 1080}, {1920, 1080}, {1920, 1080}},
      {{640, 480}, {1920, 1080}, {640, 480}},
      {{5000, 5000}, {1920, 1080}, {1080, 1080}},
      {{1921, 1081}, {1920, 1080}, {1919, 1080}},  // 1921 x 1080/1081 = 1919.2
      {{2000, 999}, {1920, 1080}, {1920, 959}},    // 999 x 0.96 = 959.04
      {{3000, 2001}, {1920, 1080}, {1619, 1080}},  // 3000 x 1080/2001 = 1619.19
      {{100000, 10}, {1920, 1080}, {1920, 1}},     // 0.19 rounds to 0, kept at 1
      {{10, 100000}, {1920, 1080}, {1, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width) + " x " + std::to_string(c.size.height));
    EXPECT_EQ(fit_within(c.size, c.box), c.fitted);
  }
}

TEST(PictureGeometry, OrientTurnsAndMirrorsAsEachTagSays) {
  // Stored 3 x 2:  0 1 2
  //                3 4 5
  struct Case {
    int tag;
    Size size;
    std::vector<int> pixels;
  };
  const Case cases[] = {
      {1, {3, 2}, {0, 1, 2, 3, 4, 5}}, {2, {3, 2}, {2, 1, 0, 5, 4, 3}},
      {3, {3, 2}, {5, 4, 3, 2, 1, 0}}, {4, {3, 2}, {3, 4, 5, 0, 1, 2}},
      {5, {2, 3}, {0, 3, 1, 4, 2, 5}}, {6, {2, 3}, {3, 0, 4, 1, 5, 2}},
      {7, {2, 3}, {5, 2, 4, 1, 3, 0}}, {8, {2, 3}, {2, 5, 1, 4, 0, 3}},
      {0, {3, 2}, {0, 1, 2, 3, 4, 5}}, {9, {3, 2}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Picture upright = orient(numbered(3, 2), c.tag);
    EXPECT_EQ((Size{upright.width, upright.height}), c.size);
    EXPECT_EQ(oriented_size({3, 2}, c.tag), c.size);
    EXPECT_EQ(numbers(upright), c.pixels);
  }
}

TEST(PictureGeometry, TriangleResizeKeepsAUniformPictureUniform) {
  struct Case {
    Size from, to;
  };
  const Case cases[] = {{{37, 23}, {10, 7}}, {{4000, 3}, {1440, 1}}, {{5, 5}, {1, 1}},
                        {{1, 9}, {1, 2}},    {{7, 3}, {16, 9}},      {{640, 480}, {639, 479}}};
  const std::array<std::uint8_t, 4> colour{17, 200, 99, 128};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.width) + " x " + std::to_string(c.from.height) + " -> " +
                 std::to_string(c.to.width) + " x " + std::to_string(c.to.height));
    const Picture out = resize_triangle(uniform(c.from.width, c.from.height, colour), c.to);
    EXPECT_EQ(out.width, c.to.width);
    EXPECT_EQ(out.height, c.to.height);
    EXPECT_EQ(out.rgba, uniform(c.to.width, c.to.height, colour).rgba);
  }
}

TEST(PictureGeometry, TriangleResizeWeighsEverySourcePixel) {
  // 4 -> 2: each output's triangle spans two source pixels either side of its centre (at 0.5
  // and 2.5) with weights 1/4, 3/4, 3/4, 1/4; the tap past the edge is left out and the rest
  // carry the whole weight. Two-tap bilinear sampling would give 50 and 228.
  Picture row{4, 1, {}};
  for (const int v : {0, 100, 200, 255}) row.rgba.insert(row.rgba.end(), 4, std::uint8_t(v));
  const Picture out = resize_triangle(row, {2, 1});
  ASSERT_EQ(out.rgba.size(), 8u);
  EXPECT_EQ(numbers(out), (std::vector<int>{71, 209}));  // 125 / 1.75, 366.25 / 1.75

  // One-pixel stripes shrunk by 3 become an even grey instead of keeping one stripe's colour.
  Picture stripes{300, 2, std::vector<std::uint8_t>(300 * 2 * 4)};
  for (std::size_t i = 0; i < stripes.rgba.size(); ++i) {
    stripes.rgba[i] = (i / 4) % 2 ? 255 : 0;
  }
  const Picture grey = resize_triangle(stripes, {100, 1});
  const auto [lo, hi] = std::ranges::minmax(numbers(grey));
  EXPECT_GE(lo, 100);
  EXPECT_LE(hi, 155);
}

TEST(PictureGeometry, TriangleResizeEdgeSizes) {
  const Picture p = numbered(6, 4);
  EXPECT_EQ(resize_triangle(p, {6, 4}).rgba, p.rgba);  // its own size: unchanged
  EXPECT_TRUE(resize_triangle(p, {0, 4}).rgba.empty());
  EXPECT_TRUE(resize_triangle(Picture{}, {3, 3}).rgba.empty());
  Picture short_buffer = p;
  short_buffer.rgba.resize(10);  // not a whole picture: nothing read past its end
  EXPECT_TRUE(resize_triangle(short_buffer, {3, 2}).rgba.empty());
}

}  // namespace
}  // namespace orvanta::picture
