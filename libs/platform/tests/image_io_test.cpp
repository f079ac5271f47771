#include <gtest/gtest.h>

#include <cstdlib>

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
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = 128;
      p[3] = alpha;
    }
  }
  return rgba;
}

TEST(ImageIo, PngDecodesExactlyWithAlpha) {
  auto rgba = gradient(7, 3, 200);
  rgba[3] = 0;  // one transparent pixel keeps its colour (straight alpha)
  const auto png = enc::encode_png(rgba, 7, 3);
  ASSERT_EQ(recognise(png), PictureFormat::Png);
  const auto picture = decode_picture(png);
  ASSERT_TRUE(picture) << picture.error().description;
  EXPECT_EQ(picture->width, 7u);
  EXPECT_EQ(picture->height, 3u);
  EXPECT_EQ(picture->rgba, rgba);
}

TEST(ImageIo, JpegDecodesCloseToTheSourceWithOpaqueAlpha) {
  const auto rgba = gradient(33, 17);
  const auto jpeg = enc::encode_jpeg(rgba, 33, 17, 100);
  ASSERT_EQ(recognise(jpeg), PictureFormat::Jpeg);
  const auto picture = decode_picture(jpeg);
  ASSERT_TRUE(picture) << picture.error().description;
  ASSERT_EQ(picture->width, 33u);
  ASSERT_EQ(picture->height, 17u);
  ASSERT_EQ(picture->rgba.size(), rgba.size());
  int worst = 0;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(picture->rgba[i], 255);
    } else {
      worst = std::max(worst, std::abs(int(picture->rgba[i]) - int(rgba[i])));
    }
  }
  EXPECT_LE(worst, 8);
}

TEST(ImageIo, BrokenInputIsAnErrorOfItsKind) {
  const auto jpeg = enc::encode_jpeg(gradient(64, 64), 64, 64);
  const auto png = enc::encode_png(gradient(64, 64), 64, 64);
  const std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DecodeError::Kind kind;
  };
  const Case cases[] = {
      {"gif", gif, DecodeError::Kind::Unsupported},
      {"empty", {}, DecodeError::Kind::Unsupported},
      {"truncated jpeg",
       {jpeg.begin(), jpeg.begin() + jpeg.size() / 2},
       DecodeError::Kind::Damaged},
      {"jpeg header only", {jpeg.begin(), jpeg.begin() + 3}, DecodeError::Kind::Damaged},
      {"truncated png", {png.begin(), png.begin() + png.size() / 2}, DecodeError::Kind::Damaged},
      {"png signature only", {png.begin(), png.begin() + 8}, DecodeError::Kind::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode_picture(c.bytes);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().kind, c.kind);
    if (c.kind == DecodeError::Kind::Damaged) {
      EXPECT_FALSE(picture.error().description.empty());
    }
  }
}

TEST(ImageIo, SizeLimitsRefuseBeforeDecoding) {
  const auto jpeg = enc::encode_jpeg(gradient(40, 10), 40, 10);
  const auto png = enc::encode_png(gradient(40, 10), 40, 10);
  struct Case {
    Limits limits;
    bool ok;
  };
  const Case cases[] = {
      {{40, 400}, true}, {{39, 400}, false}, {{40, 399}, false}, {{16384, 1u << 28}, true}};
  for (const auto& bytes : {jpeg, png}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.limits.max_side) + " " + std::to_string(c.limits.max_pixels));
      const auto picture = decode_picture(bytes, c.limits);
      EXPECT_EQ(picture.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(picture.error().kind, DecodeError::Kind::TooLarge);
        EXPECT_NE(picture.error().description.find("40 x 10"), std::string::npos);
      }
    }
  }
}

TEST(ImageIo, HugeHeaderIsRefusedByTheDefaultLimits) {
  // A PNG whose header claims 20000 x 20000 pixels: refused from the header, nothing allocated.
  auto png = enc::encode_png(gradient(2, 2), 2, 2);
  const std::uint8_t size[8] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};
  std::copy(std::begin(size), std::end(size), png.begin() + 16);
  std::uint32_t crc = 0xffffffffu;  // IHDR's CRC over its type and data
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
  }
  crc ^= 0xffffffffu;
  for (int b = 0; b < 4; ++b) png[29 + b] = static_cast<std::uint8_t>(crc >> (24 - 8 * b));
  const auto picture = decode_picture(png);
  ASSERT_FALSE(picture);
  EXPECT_EQ(picture.error().kind, DecodeError::Kind::TooLarge);
  EXPECT_NE(picture.error().description.find("20000 x 20000"), std::string::npos);
}

TEST(ImageIo, OrientationTagOfJpegAndPng) {
  const auto rgba = gradient(4, 2);
  EXPECT_EQ(read_orientation(enc::encode_jpeg(rgba, 4, 2, 90, 6)), 6);
  EXPECT_EQ(read_orientation(enc::encode_png(rgba, 4, 2, 3)), 3);
  EXPECT_EQ(read_orientation(enc::encode_jpeg(rgba, 4, 2)), std::nullopt);
  EXPECT_EQ(read_orientation(enc::encode_png(rgba, 4, 2)), std::nullopt);
  EXPECT_EQ(read_orientation(enc::encode_jpeg(rgba, 4, 2, 90, 9)), std::nullopt);  // not a tag
  // The tag does not change what is decoded: applying it is the caller's choice.
  const auto tagged = decode_picture(enc::encode_png(rgba, 4, 2, 6));
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->width, 4u);
  EXPECT_EQ(tagged->rgba, rgba);
}

TEST(ImageIo, SourceGivesTheImageAtIndexZero) {
  sim::reset();
  const auto rgba = gradient(5, 4);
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

    sim::fail_call("CGImageSourceCreateImageAtIndex", -50);
    EXPECT_EQ(source->create_image_at_index(0), nullptr);
  }
  EXPECT_EQ(sim::live_objects("image_source") + sim::live_objects("image"), before);
}

}  // namespace
}  // namespace orvanta::platform::image_io
