/*
 * Checks how a background or card picture becomes a BGRA frame, and which sentence comes back when
 * it cannot. load_background takes a path, decode_background and decode_overlay take bytes; the
 * helpers make the input from raw RGBA patterns, encoded as PNG or JPEG and then padded or cut
 * short where a test needs it. The file tests share a fixture with a temporary directory that each
 * test fills for itself. Sentences are compared whole, except where they carry the decoder's own
 * words and only the fixed parts are checked.
 */
#include "image_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvanta/platform/sim/image_io_control.h"

namespace orvanta::desktop::image_load {
namespace {

namespace enc = platform::sim::image_io;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Left open at the parenthesis because the decoder's own words follow, so tests use it as a prefix
// and check the closing part separately.
const std::string kDamaged = "the file is damaged or is not a picture (";
const std::string kUnsupported = "this kind of file is not supported. Use a PNG or JPEG picture.";

Bytes solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  Bytes out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = rgba[i % 4];
  return out;
}

// Four quadrants: red top left, blue top right, green bottom left, white bottom right.
Bytes quadrants(std::uint32_t w, std::uint32_t h) {
  Bytes out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool right = x >= w / 2;
      const bool bottom = y >= h / 2;
      const std::array<std::uint8_t, 4> c =
          !bottom ? (right ? std::array<std::uint8_t, 4>{0, 0, 255, 255}
                           : std::array<std::uint8_t, 4>{255, 0, 0, 255})
                  : (right ? std::array<std::uint8_t, 4>{255, 255, 255, 255}
                           : std::array<std::uint8_t, 4>{0, 255, 0, 255});
      std::copy(c.begin(), c.end(), &out[(std::size_t{y} * w + x) * 4]);
    }
  }
  return out;
}

// A valid PNG grown to exactly `size` bytes by padding after its end chunk, which the decoder
// does not read.
Bytes png_of_size(std::size_t size) {
  Bytes png = enc::encode_png(solid(4, 4, {10, 20, 30, 255}), 4, 4);
  // resize can also cut: a size below the encoded length would damage the picture instead of
  // padding it, so callers must ask for more than that.
  png.resize(size, 0);
  return png;
}

Bytes truncated_jpeg() {
  auto jpeg = enc::encode_jpeg(quadrants(64, 64), 64, 64);
  // The first half still begins as a JPEG, so the content is recognised and the failure is
  // reported as damaged and not as an unsupported kind.
  jpeg.resize(jpeg.size() / 2);
  jpeg.insert(jpeg.end(), {0xff, 0xd9});  // the data stops early but the file ends properly
  return jpeg;
}

// The BGRA bytes of the frame's pixel at (x, y).
std::array<int, 4> bgra_at(const core::VideoFrame& frame, std::uint32_t x, std::uint32_t y) {
  const auto* p = &frame.data[y * frame.stride + std::size_t{x} * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Lets each channel be off by up to 12, because JPEG is lossy: 30 against 42 passes, 30 against 43
// does not.
bool near(std::array<int, 4> a, std::array<int, 4> b) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > 12) return false;
  }
  return true;
}

class ImageLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and afterwards holds the directory's real name.
    std::string pattern = (fs::temp_directory_path() / "orvanta-image-load-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner rights are put back first, because remove_all cannot empty a directory it may not
    // write to. Errors are ignored so that cleanup does not fail a test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const Bytes& bytes) const {
    const auto path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can open the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string write(const std::string& name, std::string_view text) const {
    return write(name, Bytes(text.begin(), text.end()));
  }
  fs::path dir_;
};

TEST_F(ImageLoad, FilesThatCannotBeUsedGiveTheirSentence) {
  const Bytes gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  const std::string open = "Could not open that image: ";
  fs::create_directory(dir_ / "folder.png");
  struct Case {
    const char* name;
    std::string path;
    std::string sentence;
  };
  // Content is judged before the name: a GIF stays unsupported under .png or .jpg. /dev/zero never
  // ends, so it has to be refused by its type and not by reading it to find its size. The big file
  // is 16 x 1024 x 1024 + 1 bytes. The last case has no sentence of its own and falls back to the
  // system's words.
  const Case cases[] = {
      {"empty path", "", open + "no file was named."},
      {"blanks only", "   ", open + "no file was named."},
      {"white space only", "\t\n\u00a0\u3000", open + "no file was named."},
      {"missing file", (dir_ / "missing.jpg").string(), open + "the file was not found."},
      {"gif named png", write("anim.png", gif), open + kUnsupported},
      {"gif named jpg", write("anim.jpg", gif), open + kUnsupported},
      {"text with no picture ending", write("notes", "hello\n"), open + kUnsupported},
      {"text with another ending", write("notes.txt", "hello\n"), open + kUnsupported},
      {"a directory", (dir_ / "folder.png").string(), open + "it is not a regular file."},
      {"a device", "/dev/zero", open + "it is not a regular file."},
      {"one byte over 16 MiB", write("big.png", png_of_size(16'777'217)),
       open + "it is larger than 16 MiB."},
      {"a path through a file", write("plain", "x") + "/inside.png", open + "Not a directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = load_background(c.path);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), c.sentence);
  }
}

TEST_F(ImageLoad, DamagedFilesNameTheDecodersWords) {
  struct Case {
    const char* name;
    std::string path;
  };
  // Text counts as damaged here because its name promises a picture, in either letter case; the
  // cut JPEG counts as damaged even without an ending because its content is recognised.
  const Case cases[] = {
      {"text named png", write("notes.png", "hello, this is no picture\n")},
      {"text named jpeg", write("notes.JPEG", "hello, this is no picture\n")},
      {"truncated jpeg", write("cut.jpg", truncated_jpeg())},
      {"truncated jpeg with no ending", write("cut", truncated_jpeg())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = load_background(c.path);
    ASSERT_FALSE(frame);
    const std::string prefix = "Could not open that image: " + kDamaged;
    EXPECT_EQ(frame.error().substr(0, prefix.size()), prefix) << frame.error();
    EXPECT_GT(frame.error().size(), prefix.size() + 2);  // the decoder's own words
    EXPECT_TRUE(frame.error().ends_with(")."));
  }
}

TEST_F(ImageLoad, UnreadableFileIsNotAllowed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto path = write("locked.png", enc::encode_png(solid(2, 2, {1, 2, 3, 255}), 2, 2));
  fs::permissions(path, fs::perms::none);
  const auto frame = load_background(path);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "Could not open that image: the app is not allowed to read it.");
}

TEST_F(ImageLoad, PathIsTrimmedAndContentBeatsTheName) {
  // A PNG named .jpg loads as the PNG it is; a path with blanks around it opens the file.
  const auto path = write("picture.jpg", enc::encode_png(solid(3, 2, {255, 0, 0, 255}), 3, 2));
  for (const std::string& given : {path, path + " ", "  " + path + "\t\n", path + "\u00a0"}) {
    SCOPED_TRACE(given);
    const auto frame = load_background(given);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 3u);
    EXPECT_EQ(bgra_at(*frame, 0, 0), (std::array<int, 4>{0, 0, 255, 255}));
  }
}

TEST_F(ImageLoad, LargePicturesAreCappedAtFullHd) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t width, height;
  };
  // One scale serves both sides, the smaller of 1920 / width and 1080 / height: 4000 x 3000 gives
  // 0.48 and 0.36, so 0.36 and 1440 x 1080; 3840 x 1000 gives 0.5 and 1.08, so 0.5 and 1920 x 500.
  // Pictures that already fit keep their size and are not enlarged.
  const Case cases[] = {
      {"jpeg 4000 x 3000", enc::encode_jpeg(solid(4000, 3000, {90, 160, 30, 255}), 4000, 3000),
       1440, 1080},
      {"png 3840 x 1000", enc::encode_png(solid(3840, 1000, {90, 160, 30, 255}), 3840, 1000), 1920,
       500},
      {"jpeg 1920 x 1080", enc::encode_jpeg(solid(1920, 1080, {90, 160, 30, 255}), 1920, 1080),
       1920, 1080},
      {"png 640 x 480", enc::encode_png(solid(640, 480, {90, 160, 30, 255}), 640, 480), 640, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from_file = load_background(write("picture", c.bytes));
    const auto from_bytes = decode_background(c.bytes);
    // A path and plain bytes have to give the same frame. The pixel is taken from the last row to
    // show that the shrink fills the picture down to its lower edge.
    for (const auto* frame : {&from_file, &from_bytes}) {
      ASSERT_TRUE(*frame) << frame->error();
      EXPECT_EQ((*frame)->width, c.width);
      EXPECT_EQ((*frame)->height, c.height);
      EXPECT_EQ((*frame)->stride, std::size_t{c.width} * 4);
      EXPECT_EQ((*frame)->data.size(), std::size_t{c.width} * c.height * 4);
      EXPECT_EQ((*frame)->timestamp, 0u);
      // A uniform picture stays uniform through the shrink.
      EXPECT_TRUE(near(bgra_at(**frame, c.width / 2, c.height - 1), {30, 160, 90, 255}));
    }
  }
}

TEST_F(ImageLoad, OrientationTagStandsTheFilePictureUp) {
  // Stored 64 x 32, photographed turned a quarter: the file loads 32 x 64 standing up; the same
  // bytes from the page load as stored.
  const auto jpeg = enc::encode_jpeg(quadrants(64, 32), 64, 32, 95, 6);
  const std::array<int, 4> red{0, 0, 255, 255}, blue{255, 0, 0, 255}, green{0, 255, 0, 255},
      white{255, 255, 255, 255};
  const auto upright = load_background(write("portrait.jpg", jpeg));
  ASSERT_TRUE(upright) << upright.error();
  ASSERT_EQ(upright->width, 32u);
  ASSERT_EQ(upright->height, 64u);
  // Upright (x, y) comes from stored (y, 31 - x): (8, 16) is stored (16, 23), in the lower left
  // quadrant, hence green. The points lie in the middle of their quadrants, away from the edges
  // where JPEG blends colours.
  EXPECT_TRUE(near(bgra_at(*upright, 8, 16), green));
  EXPECT_TRUE(near(bgra_at(*upright, 24, 16), red));
  EXPECT_TRUE(near(bgra_at(*upright, 8, 48), white));
  EXPECT_TRUE(near(bgra_at(*upright, 24, 48), blue));

  const auto stored = decode_background(jpeg);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->width, 64u);
  ASSERT_EQ(stored->height, 32u);
  EXPECT_TRUE(near(bgra_at(*stored, 16, 8), red));
  EXPECT_TRUE(near(bgra_at(*stored, 48, 8), blue));
}

TEST(ImageLoadBytes, ByteLimitsComeBeforeDecoding) {
  // Exactly 16 x 1024 x 1024 bytes is accepted and one more is refused. Both hold the same
  // readable 4 x 4 PNG, so only the length can cause the refusal.
  const Bytes largest = png_of_size(16'777'216);
  const Bytes over = png_of_size(16'777'217);
  const std::string background = "The background picture is empty or too large.";
  const std::string card = "The card picture is empty or too large.";
  struct Case {
    const char* name;
    FrameResult (*decode)(std::span<const std::uint8_t>);
    const Bytes* bytes;
    std::optional<std::string> sentence;
  };
  const Bytes none;
  const Case cases[] = {
      {"background, no bytes", decode_background, &none, background},
      {"background, one over", decode_background, &over, background},
      {"background, 16 MiB", decode_background, &largest, std::nullopt},
      {"card, no bytes", decode_overlay, &none, card},
      {"card, one over", decode_overlay, &over, card},
      {"card, 16 MiB", decode_overlay, &largest, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = c.decode(*c.bytes);
    if (c.sentence) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error(), *c.sentence);
    } else {
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_EQ(frame->width, 4u);
    }
  }
}

TEST_F(ImageLoad, SixteenMebibyteFileIsDecoded) {
  const auto frame = load_background(write("padded.png", png_of_size(16'777'216)));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width, 4u);
}

TEST(ImageLoadBytes, PageBytesThatAreNoPictureGiveTheirSentence) {
  const Bytes gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  const Bytes text{'h', 'e', 'l', 'l', 'o'};
  const auto jpeg = truncated_jpeg();
  struct Case {
    const char* name;
    FrameResult (*decode)(std::span<const std::uint8_t>);
    Bytes bytes;
    std::string sentence;  // whole, or the start of it when it ends in the decoder's words
    bool whole;
  };
  // Bytes from the page have no name to promise a picture, so plain text is unsupported here,
  // while similar text in a .png file counts as damaged.
  const Case cases[] = {
      {"background gif", decode_background, gif,
       "Could not read the background picture: " + kUnsupported, true},
      {"background text", decode_background, text,
       "Could not read the background picture: " + kUnsupported, true},
      {"background truncated", decode_background, jpeg,
       "Could not read the background picture: " + kDamaged, false},
      {"card gif", decode_overlay, gif, "Could not read the card picture: " + kUnsupported, true},
      {"card truncated", decode_overlay, jpeg, "Could not read the card picture: " + kDamaged,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = c.decode(c.bytes);
    ASSERT_FALSE(frame);
    if (c.whole) {
      EXPECT_EQ(frame.error(), c.sentence);
    } else {
      EXPECT_TRUE(frame.error().starts_with(c.sentence)) << frame.error();
      EXPECT_TRUE(frame.error().ends_with(")."));
    }
  }
}

TEST(ImageLoadBytes, CardPixelCountIsBoundedFromItsHeader) {
  // 2560 x 1440 = 3,686,400 pixels is accepted; one more column makes 3,687,840 and is refused.
  // The 1 x 8193 picture has few pixels, so it is the length of its side that is refused.
  const auto largest = enc::encode_png(solid(2560, 1440, {0, 0, 0, 0}), 2560, 1440);
  const auto over = enc::encode_png(solid(2561, 1440, {0, 0, 0, 0}), 2561, 1440);
  const auto tall = enc::encode_png(solid(1, 8193, {0, 0, 0, 0}), 1, 8193);
  EXPECT_TRUE(decode_overlay(largest));
  for (const auto* bytes : {&over, &tall}) {
    const auto frame = decode_overlay(*bytes);
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().starts_with("Could not read the card picture: " + kDamaged))
        << frame.error();
  }
  // The same picture is a fine background.
  EXPECT_TRUE(decode_background(over));
}

TEST(ImageLoadBytes, CardKeepsItsAlphaOverPremultipliedColours) {
  const auto png = enc::encode_png(solid(1, 1, {255, 255, 255, 128}), 1, 1);
  const auto card = decode_overlay(png);
  ASSERT_TRUE(card) << card.error();
  // White at alpha 128 becomes 255 x 128 / 255 = 128 in each colour. The card keeps 128 as its
  // alpha, while the background gets the same colours with alpha 255, as if laid over black.
  EXPECT_EQ(card->data, (core::FrameBytes{128, 128, 128, 128}));
  const auto background = decode_background(png);
  ASSERT_TRUE(background) << background.error();
  EXPECT_EQ(background->data, (core::FrameBytes{128, 128, 128, 255}));
}

TEST(ImageLoadBytes, ToFramePremultipliesInIntegers) {
  picture::Picture picture;
  picture.width = 3;
  picture.height = 1;
  // The remainder is dropped, never rounded: 130 x 200 / 255 = 101.96 gives 101.
  picture.rgba = {10, 130, 255, 200, 255, 0, 7, 0, 40, 50, 60, 255};
  // Red and blue change places: 10, 130, 255 at alpha 200 becomes 200, 101, 7, where 10 x 200 /
  // 255 = 7.84 gives 7. Alpha is 255 throughout the result, so the fully transparent second pixel
  // comes out as opaque black.
  const auto frame = to_frame(picture);
  EXPECT_EQ(frame.width, 3u);
  EXPECT_EQ(frame.height, 1u);
  EXPECT_EQ(frame.stride, 12u);
  EXPECT_EQ(frame.timestamp, 0u);
  EXPECT_EQ(frame.data, (core::FrameBytes{200, 101, 7, 255, 0, 0, 0, 255, 60, 50, 40, 255}));
}

TEST(ImageLoadBytes, ReasonsOfFileErrors) {
  struct Case {
    std::errc error;
    const char* reason;
  };
  // The first three errors have sentences of their own, one of them shared by both kinds of
  // refusal; the other two use the system's text with a full stop added.
  const Case cases[] = {
      {std::errc::no_such_file_or_directory, "the file was not found."},
      {std::errc::permission_denied, "the app is not allowed to read it."},
      {std::errc::operation_not_permitted, "the app is not allowed to read it."},
      {std::errc::is_a_directory, "Is a directory."},
      {std::errc::io_error, "Input/output error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(io_reason(std::make_error_code(c.error)), c.reason);
  }
  // An unsupported kind drops the decoder's detail, while damaged and too large share one sentence
  // that carries it in parentheses.
  EXPECT_EQ(decode_reason({picture::DecodeError::Kind::Unsupported, "whatever"}), kUnsupported);
  EXPECT_EQ(decode_reason({picture::DecodeError::Kind::Damaged, "Premature end of JPEG file"}),
            "the file is damaged or is not a picture (Premature end of JPEG file).");
  EXPECT_EQ(decode_reason({picture::DecodeError::Kind::TooLarge, "too many pixels"}),
            "the file is damaged or is not a picture (too many pixels).");
}

}  // namespace
}  // namespace orvanta::desktop::image_load
