// Hostile files whose headers claim huge sizes over a few hundred bytes of data: each is refused
// or decoded at a reduced scale, and its decoding never takes much memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "orvanta/picture/decode.h"
#include "orvanta/platform/sim/image_io_control.h"
#include "pictures.h"

namespace orvanta::picture {
namespace {

namespace enc = platform::sim::image_io;
using Bytes = std::vector<std::uint8_t>;

// How far the peak resident size rises (KiB) while `work` runs in a child process; the child
// starts from the parent's resident pages, so only what `work` touches counts. -1 when the
// child did not report.
long peak_growth_kib(const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    work();
    ::getrusage(RUSAGE_SELF, &after);
    const long growth = after.ru_maxrss - before.ru_maxrss;
    const bool written = ::write(pipe_fds[1], &growth, sizeof growth) == sizeof growth;
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  long growth = -1;
  if (child < 0 || ::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return growth;
}

DecodeOptions boxed(std::optional<Size> fit) {
  DecodeOptions options;
  options.fit = fit;
  return options;
}

TEST(PictureMemory, HugeHeadersAreRefusedOrDecodedScaledInLittleMemory) {
  const auto small = testing::gradient(16, 16);
  const Bytes baseline = enc::encode_jpeg(small, 16, 16);
  const Bytes progressive = testing::encode_progressive_jpeg(small, 16, 16);
  const std::optional<Size> none;
  const std::optional<Size> full_hd = Size{1920, 1080};
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Size> fit;
    DecodeError::Kind kind;
  };
  const Case cases[] = {
      // 1 GiB of pixels: over the pixel cap, refused from the header.
      {"baseline 16384 x 16384", testing::with_jpeg_size(baseline, 16384, 16384), none,
       DecodeError::Kind::TooLarge},
      // Shrunk into the box anyway: decoded at 1/8 (2048 x 2048), then its data runs out.
      {"baseline 16384 x 16384 into a box", testing::with_jpeg_size(baseline, 16384, 16384),
       full_hd, DecodeError::Kind::Damaged},
      // Even at 1/8, 8188 x 8188 is over the pixel cap.
      {"baseline 65500 x 65500 into a box", testing::with_jpeg_size(baseline, 65500, 65500),
       full_hd, DecodeError::Kind::TooLarge},
      {"progressive 16384 x 16384", testing::with_jpeg_size(progressive, 16384, 16384), none,
       DecodeError::Kind::TooLarge},
      // Its whole-image coefficient buffers (about 800 MB) are over libjpeg's memory cap.
      {"progressive 16384 x 16384 into a box", testing::with_jpeg_size(progressive, 16384, 16384),
       full_hd, DecodeError::Kind::TooLarge},
      // Within the caps: decoded until its data runs out.
      {"progressive 6000 x 6000 into a box", testing::with_jpeg_size(progressive, 6000, 6000),
       full_hd, DecodeError::Kind::Damaged},
      // The fuzzers' find: an arithmetic-coded file of a few hundred bytes claiming 26161 x
      // 28019, which at 1/8 took many seconds to decode as grey.
      {"arithmetic 26161 x 28019 into a box",
       testing::with_jpeg_size(testing::encode_arithmetic_jpeg(small, 16, 16), 26161, 28019),
       full_hd, DecodeError::Kind::Damaged},
      {"png 16384 x 16384", testing::with_png_size(enc::encode_png(small, 16, 16), 16384, 16384),
       none, DecodeError::Kind::TooLarge},
  };
  // Far below the pictures' claimed sizes and what decoding them whole would take.
  constexpr long kMostKib = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const auto result = decode_picture(c.bytes, boxed(c.fit));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().description;
    const long growth = peak_growth_kib([&] { (void)decode_picture(c.bytes, boxed(c.fit)); });
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, kMostKib);
  }
}

// libpng takes a chunk's claimed length in memory before reading it: a file of a hundred bytes
// that claims a chunk of 528 MiB (the fuzzers' find) or 2 GiB must be refused from the chunk's
// length, in the decoder's words naming the chunk, without that allocation.
TEST(PictureMemory, APngChunkLongerThanTheFileIsRefusedBeforeItIsTaken) {
  const Bytes png = enc::encode_png(testing::gradient(2, 3), 2, 3);
  const std::size_t after_header = testing::png_chunk(png, "IDAT");
  ASSERT_GT(after_header, 0u);
  // The file up to its header chunk's end, then the length and type of a chunk claiming
  // `length` bytes, the data ending `left` bytes after them.
  const auto ending_in = [&](const char type[4], std::uint32_t length, std::size_t left) {
    Bytes out(png.begin(), png.begin() + static_cast<long>(after_header));
    for (const int shift : {24, 16, 8, 0})
      out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), left, std::uint8_t{0});
    return out;
  };
  // Such a chunk with one byte of data, then the rest of the file.
  const auto claiming = [&](const char type[4], std::uint32_t length) {
    Bytes out = ending_in(type, length, 1);
    out.insert(out.end(), png.begin() + static_cast<long>(after_header), png.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string description;
  };
  const Case cases[] = {
      {"exif of 528 MiB", claiming("eXIf", 0x2100001a),
       "PNG chunk eXIf runs past the end of the data"},
      {"text of 2 GiB", claiming("tEXt", 0x7fffffff),
       "PNG chunk tEXt runs past the end of the data"},
      // One byte more than the rest of the file (the chunk, then its checksum) holds.
      {"data just past the end",
       claiming("zTXt", static_cast<std::uint32_t>(png.size() - after_header - 2)),
       "PNG chunk zTXt runs past the end of the data"},
      // The fuzzers' find: the data stops three bytes into a chunk of 1.1 GiB, short of where
      // a checksum would end even an empty one.
      {"exif cut before its checksum", ending_in("eXIf", 0x46460000, 3),
       "PNG chunk eXIf runs past the end of the data"},
      {"text cut right after its type", ending_in("tEXt", 0x7fffffff, 0),
       "PNG chunk tEXt runs past the end of the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode_picture(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DecodeError::Kind::Damaged);
    EXPECT_EQ(result.error().description, c.description);
  }
}

TEST(PictureMemory, JpegShrunkIntoABoxIsDecodedAtAReducedScale) {
  // 3840 x 2160 decodes at 4/8 straight to 1920 x 1080 (7.9 MiB of RGBA); decoding it whole
  // would take 31.6 MiB for its pixels alone.
  const Bytes jpeg = enc::encode_jpeg(testing::gradient(3840, 2160), 3840, 2160, 80);
  const auto scaled = decode_picture(jpeg, boxed(Size{1920, 1080}));
  ASSERT_TRUE(scaled) << scaled.error().description;
  EXPECT_EQ(scaled->width, 1920u);
  EXPECT_EQ(scaled->height, 1080u);
  const long growth = peak_growth_kib([&] { (void)decode_picture(jpeg, boxed(Size{1920, 1080})); });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 20 * 1024);
}

}  // namespace
}  // namespace orvanta::picture
