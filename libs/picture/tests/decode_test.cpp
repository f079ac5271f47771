/*
 * Runs the picture decoder end to end on files encoded in memory, so the expected pixels, sizes
 * and errors are known in advance. A test typically makes a gradient, encodes it, perhaps cuts or
 * alters the bytes, and then compares what decode_picture answers with the source or with an
 * expected error kind. PNG results must match exactly, while JPEG results are held to a largest
 * difference per byte. Tables of cases carry a name into the failure message through SCOPED_TRACE.
 * The tests share helpers but no state, so they can run in any order.
 */
#include "orvanta/picture/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvanta/platform/sim/image_io_control.h"
#include "pictures.h"

namespace orvanta::picture {
namespace {

namespace enc = platform::sim::image_io;
using testing::gradient;

using Bytes = std::vector<std::uint8_t>;

// Takes its first argument by value, so the caller's bytes stay as they were; the tests use it to
// put an end marker on half a JPEG.
Bytes concat(Bytes a, std::initializer_list<std::uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

// Decode options field by field (designated initialisers would leave the others to a warning).
DecodeOptions options(std::optional<PictureFormat> format, std::optional<int> orientation = {},
                      std::optional<Size> fit = {}, Limits limits = {}) {
  DecodeOptions o;
  // Left empty, the format is found from the content. The same text bytes are then Unsupported,
  // but Damaged when a format is forced on them.
  o.format = format;
  o.orientation = orientation;
  o.fit = fit;
  o.limits = limits;
  return o;
}

// Stops at the shorter range and gives 0 for an empty one, so a missing tail would go unnoticed:
// callers assert the dimensions or the buffer size first.
int worst_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  }
  return worst;
}

TEST(PictureDecode, PngDecodesExactlyWithAlpha) {
  auto rgba = gradient(7, 3, 200);
  rgba[3] = 0;  // one transparent pixel keeps its colour (straight alpha)
  const auto png = enc::encode_png(rgba, 7, 3);
  ASSERT_EQ(recognise(png), PictureFormat::Png);
  const auto picture = decode_picture(png);
  ASSERT_TRUE(picture) << picture.error().description;
  EXPECT_EQ(picture->width, 7u);
  EXPECT_EQ(picture->height, 3u);
  // PNG is lossless, so every byte must match, including the colour under the zero alpha, which a
  // pass through premultiplied alpha would wipe out.
  EXPECT_EQ(picture->rgba, rgba);
}

TEST(PictureDecode, JpegDecodesCloseToTheSourceWithOpaqueAlpha) {
  // Both sides are one more than a multiple of 8 (33 = 4 x 8 + 1, 17 = 2 x 8 + 1), so the last
  // blocks are mostly padding that must not show up in the result.
  const auto rgba = gradient(33, 17);
  for (const auto& jpeg :
       {enc::encode_jpeg(rgba, 33, 17, 100), testing::encode_progressive_jpeg(rgba, 33, 17)}) {
    ASSERT_EQ(recognise(jpeg), PictureFormat::Jpeg);
    const auto picture = decode_picture(jpeg);
    ASSERT_TRUE(picture) << picture.error().description;
    ASSERT_EQ(picture->width, 33u);
    ASSERT_EQ(picture->height, 17u);
    ASSERT_EQ(picture->rgba.size(), rgba.size());
    Bytes opaque = rgba;
    // JPEG carries no alpha, so the decoder has to fill in every fourth byte itself.
    for (std::size_t i = 3; i < rgba.size(); i += 4) EXPECT_EQ(picture->rgba[i], 255);
    // JPEG is lossy, hence a tolerance instead of equality. The alpha bytes are compared too, so
    // this also needs a source alpha within 10 of 255.
    EXPECT_LE(worst_difference(picture->rgba, opaque), 10);
  }
}

TEST(PictureDecode, FormatFromContentAndFromName) {
  struct Content {
    const char* name;
    Bytes bytes;
    PictureFormat format;
  };
  // Other is a format that is recognised but not decoded, Unknown is content that matches nothing.
  // The text begins with the same two letters as the BMP entry and must still be Unknown, so those
  // letters alone cannot decide it.
  const Content contents[] = {
      {"jpeg", {0xff, 0xd8, 0xff, 0xe0}, PictureFormat::Jpeg},
      {"png", {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}, PictureFormat::Png},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, PictureFormat::Other},
      {"webp", {'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W', 'E', 'B', 'P'}, PictureFormat::Other},
      {"tiff", {'I', 'I', '*', 0, 8, 0, 0, 0}, PictureFormat::Other},
      {"bmp", {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0}, PictureFormat::Other},
      {"heic", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}, PictureFormat::Other},
      {"text starting BM",
       {'B', 'M', 'W', ' ', 'i', 's', ' ', 'a', ' ', 'c', 'a', 'r', '.', '\n'},
       PictureFormat::Unknown},
      {"png cut in its signature", {0x89, 'P', 'N', 'G'}, PictureFormat::Unknown},
      {"empty", {}, PictureFormat::Unknown},
  };
  for (const auto& c : contents) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognise(c.bytes), c.format);
  }
  struct Name {
    const char* name;
    PictureFormat format;
  };
  // Case does not matter, and only the last extension of the last path component counts: a
  // directory called pictures.png or an inner .png before .zip gives nothing. A .gif name is
  // Unknown here, although GIF content is Other.
  const Name names[] = {
      {"/a/b/photo.jpg", PictureFormat::Jpeg},
      {"photo.JPEG", PictureFormat::Jpeg},
      {"x.jpe", PictureFormat::Jpeg},
      {"x.jfif", PictureFormat::Jpeg},
      {"/a/b/shot.PnG", PictureFormat::Png},
      {"anim.gif", PictureFormat::Unknown},
      {"notes", PictureFormat::Unknown},
      {"/pictures.png/notes", PictureFormat::Unknown},
      {"archive.png.zip", PictureFormat::Unknown},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_from_extension(c.name), c.format);
  }
}

TEST(PictureDecode, BrokenInputIsAnErrorOfItsKind) {
  const auto rgba = gradient(64, 64);
  const auto jpeg = enc::encode_jpeg(rgba, 64, 64);
  const auto progressive = testing::encode_progressive_jpeg(rgba, 64, 64);
  const auto png = enc::encode_png(rgba, 64, 64);
  const Bytes gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  const Bytes text{'h', 'e', 'l', 'l', 'o', '\n'};
  auto bad_crc = png;
  // png_chunk gives the offset of the chunk's length field, so adding 8 steps over length and type
  // to the first data byte. All the chunk lengths still fit, which leaves the fault for libpng's
  // checksum test to find.
  bad_crc[testing::png_chunk(png, "IDAT") + 8] ^= 0x01;  // the data changed under its checksum
  // Tall enough that a cut at half leaves many rows of blocks behind it.
  const auto tall = gradient(64, 256);
  const auto arithmetic = testing::encode_arithmetic_jpeg(tall, 64, 256);
  const auto arithmetic_restarts = testing::encode_arithmetic_jpeg(tall, 64, 256, 1);
  auto scan_garbage = jpeg;  // bytes where a restart or end marker belongs
  // Inserted ahead of the last two bytes, the FF D9 end marker, so the file still ends properly
  // and only the stray bytes are wrong.
  scan_garbage.insert(scan_garbage.end() - 2, {0x12, 0x34, 0x56});
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<PictureFormat> as;
    DecodeError::Kind kind;
  };
  // With no format given, unrecognised content is Unsupported; once a format is recognised or
  // forced, a failure is Damaged. So empty input appears twice with different kinds, and the
  // three-byte JPEG must already be recognised to be Damaged. For PNG, the half file has a chunk
  // running past its end, while the bare signature has no chunk to measure and is left to libpng.
  const Case cases[] = {
      {"gif", gif, {}, DecodeError::Kind::Unsupported},
      {"text", text, {}, DecodeError::Kind::Unsupported},
      {"empty", {}, {}, DecodeError::Kind::Unsupported},
      {"text tried as png", text, PictureFormat::Png, DecodeError::Kind::Damaged},
      {"text tried as jpeg", text, PictureFormat::Jpeg, DecodeError::Kind::Damaged},
      {"empty tried as jpeg", {}, PictureFormat::Jpeg, DecodeError::Kind::Damaged},
      {"gif tried as png", gif, PictureFormat::Png, DecodeError::Kind::Damaged},
      {"truncated jpeg",
       {jpeg.begin(), jpeg.begin() + jpeg.size() / 2},
       {},
       DecodeError::Kind::Damaged},
      // The data stops early but the file ends properly: libjpeg only warns and fills in grey.
      {"jpeg cut short at an end marker",
       concat({jpeg.begin(), jpeg.begin() + jpeg.size() / 2}, {0xff, 0xd9}),
       {},
       DecodeError::Kind::Damaged},
      {"progressive jpeg cut short at an end marker",
       concat({progressive.begin(), progressive.begin() + progressive.size() / 2}, {0xff, 0xd9}),
       {},
       DecodeError::Kind::Damaged},
      {"jpeg with bytes before its end marker", scan_garbage, {}, DecodeError::Kind::Damaged},
      {"jpeg header only", {jpeg.begin(), jpeg.begin() + 3}, {}, DecodeError::Kind::Damaged},
      {"truncated png",
       {png.begin(), png.begin() + png.size() / 2},
       {},
       DecodeError::Kind::Damaged},
      // The arithmetic decoder itself fills in what is missing without a warning.
      {"arithmetic jpeg cut short at an end marker",
       concat({arithmetic.begin(), arithmetic.begin() + arithmetic.size() / 2}, {0xff, 0xd9}),
       {},
       DecodeError::Kind::Damaged},
      {"arithmetic jpeg with restarts cut short at an end marker",
       concat({arithmetic_restarts.begin(),
               arithmetic_restarts.begin() + arithmetic_restarts.size() / 2},
              {0xff, 0xd9}),
       {},
       DecodeError::Kind::Damaged},
      {"png with a bad checksum", bad_crc, {}, DecodeError::Kind::Damaged},
      {"png signature only", {png.begin(), png.begin() + 8}, {}, DecodeError::Kind::Damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode_picture(c.bytes, options(c.as));
    // Has to be an ASSERT: calling error() on a result that holds a picture is undefined.
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().kind, c.kind);
    EXPECT_FALSE(picture.error().description.empty());
  }
  // The whole files decode, so the faults above are the cuts and the changed bytes.
  for (const auto& whole : {jpeg, progressive, arithmetic, arithmetic_restarts, png}) {
    EXPECT_TRUE(decode_picture(whole));
    // Shrunk too, where fewer rows come out of each row of blocks.
    EXPECT_TRUE(decode_picture(whole, options({}, {}, Size{16, 16})));
  }
}

TEST(PictureDecode, SizeLimitsRefuseBeforeDecoding) {
  const auto jpeg = enc::encode_jpeg(gradient(40, 10), 40, 10);
  const auto png = enc::encode_png(gradient(40, 10), 40, 10);
  struct Case {
    std::uint32_t max_side;
    std::uint64_t max_pixels;
    bool ok;
  };
  // The picture has 40 x 10 = 400 pixels. The first case sits exactly on both limits and must
  // pass; the next two lower one limit by one, so each is shown to refuse by itself. The last
  // shows that a generous side limit changes nothing.
  const Case cases[] = {{40, 400, true}, {39, 400, false}, {40, 399, false}, {65535, 400, true}};
  for (const auto& bytes : {jpeg, png}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.max_side) + " " + std::to_string(c.max_pixels));
      Limits limits;
      limits.max_pixels = c.max_pixels;
      limits.max_side = c.max_side;
      const auto picture = decode_picture(bytes, options({}, {}, {}, limits));
      EXPECT_EQ(picture.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(picture.error().kind, DecodeError::Kind::TooLarge);
        // The refusal has to name the picture's own size, which too_large puts first in its text.
        EXPECT_NE(picture.error().description.find("40 x 10"), std::string::npos);
      }
    }
  }
}

TEST(PictureDecode, HugeHeadersAreRefusedByTheDefaultLimits) {
  // Headers that claim 20000 x 20000 pixels over a few bytes of data.
  const auto rgba = gradient(16, 16);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // At four bytes a pixel, 20000 x 20000 would need 1.6 GB. The altered PNG header needs a
  // matching checksum, or libpng would refuse it as Damaged before its size is looked at.
  const Case cases[] = {
      {"png", testing::with_png_size(enc::encode_png(rgba, 16, 16), 20000, 20000)},
      {"jpeg", testing::with_jpeg_size(enc::encode_jpeg(rgba, 16, 16), 20000, 20000)},
      {"progressive jpeg",
       testing::with_jpeg_size(testing::encode_progressive_jpeg(rgba, 16, 16), 20000, 20000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode_picture(c.bytes);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().kind, DecodeError::Kind::TooLarge);
    EXPECT_NE(picture.error().description.find("20000 x 20000"), std::string::npos);
  }
}

TEST(PictureDecode, OrientationTagOfJpegAndPng) {
  const auto rgba = gradient(4, 2);
  EXPECT_EQ(read_orientation(enc::encode_jpeg(rgba, 4, 2, 90, 6)), 6);
  EXPECT_EQ(read_orientation(enc::encode_png(rgba, 4, 2, 3)), 3);
  EXPECT_EQ(read_orientation(enc::encode_jpeg(rgba, 4, 2)), std::nullopt);
  EXPECT_EQ(read_orientation(enc::encode_png(rgba, 4, 2)), std::nullopt);
  EXPECT_EQ(read_orientation(enc::encode_jpeg(rgba, 4, 2, 90, 9)), std::nullopt);  // not a tag
  // The tag does not change what is decoded: applying it is the caller's choice.
  const auto tagged = decode_picture(enc::encode_png(rgba, 4, 2, 6));
  ASSERT_TRUE(tagged);
  // Tag 6 is a quarter turn, so had it been applied the picture would be 2 x 4.
  EXPECT_EQ(tagged->width, 4u);
  EXPECT_EQ(tagged->rgba, rgba);
}

TEST(PictureDecode, OrientationAndBoxGiveTheUprightFittedSize) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeOptions options;
    Size size;
  };
  const Size box{1920, 1080};
  // The smaller of the two side ratios decides. For 4000 x 3000 they are 0.48 and 0.36, giving
  // 1440 x 1080; for 3840 x 1000 the width decides with 0.5. A picture standing 1000 x 4000
  // shrinks by 1080 / 4000 = 0.27 to 270 x 1080, whereas fitting it before the turn would give 480
  // x 1920, taller than the box.
  const Case cases[] = {
      {"jpeg 4000 x 3000",
       enc::encode_jpeg(gradient(4000, 3000), 4000, 3000),
       options({}, {}, box),
       {1440, 1080}},
      {"png 3840 x 1000",
       enc::encode_png(gradient(3840, 1000), 3840, 1000),
       options({}, {}, box),
       {1920, 500}},
      {"jpeg 1920 x 1080",
       enc::encode_jpeg(gradient(1920, 1080), 1920, 1080),
       options({}, {}, box),
       {1920, 1080}},
      // Stored 4000 x 1000 but standing 1000 x 4000: the box fits the upright picture.
      {"jpeg turned a quarter",
       enc::encode_jpeg(gradient(4000, 1000), 4000, 1000),
       options({}, 6, box),
       {270, 1080}},
      {"png turned a quarter",
       enc::encode_png(gradient(4000, 1000), 4000, 1000),
       options({}, 8, box),
       {270, 1080}},
      {"jpeg turned, no box", enc::encode_jpeg(gradient(40, 10), 40, 10), options({}, 5), {10, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode_picture(c.bytes, c.options);
    ASSERT_TRUE(picture) << picture.error().description;
    EXPECT_EQ((Size{picture->width, picture->height}), c.size);
    // Four bytes a pixel with no row padding; the width is widened first so the product is
    // computed as size_t.
    EXPECT_EQ(picture->rgba.size(), std::size_t{c.size.width} * c.size.height * 4);
  }
}

TEST(PictureDecode, ReducedScaleJpegMatchesTheFullDecodeShrunk) {
  // A JPEG decoded at 3/8 and then filtered to 1440 x 1080 shows the same picture as the whole
  // decode filtered down, and its orientation is applied as to the whole.
  const auto jpeg = enc::encode_jpeg(gradient(4000, 3000), 4000, 3000, 90);
  // No turn, a half turn and a quarter turn. The first two end at 1440 x 1080; the last swaps the
  // sides to 3000 x 4000 and ends at 810 x 1080.
  for (const int orientation : {1, 3, 6}) {
    SCOPED_TRACE(orientation);
    const auto full = decode_picture(jpeg, options({}, orientation));
    ASSERT_TRUE(full);
    // The full decode is already upright, so its own sides give the target, and the box is applied
    // after the turn as decode_picture must do.
    const Size target = fit_within({full->width, full->height}, {1920, 1080});
    const auto reference = resize_triangle(*full, target);
    // For the unturned picture, 3/8 gives 1500 x 1125, just above the target, while 2/8 would give
    // 1000 x 750 and need enlarging.
    const auto scaled = decode_picture(jpeg, options({}, orientation, Size{1920, 1080}));
    ASSERT_TRUE(scaled) << scaled.error().description;
    ASSERT_EQ((Size{scaled->width, scaled->height}), target);
    // The two paths shrink in a different order and round at different points, so a small
    // difference is allowed; a shifted or wrongly turned picture should go well beyond it.
    EXPECT_LE(worst_difference(scaled->rgba, reference.rgba), 6);
  }
}

}  // namespace
}  // namespace orvanta::picture
