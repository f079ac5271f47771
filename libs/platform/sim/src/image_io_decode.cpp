// JPEG (libjpeg-turbo) and PNG (libpng) decoding to packed 8-bit RGBA, bounded before any pixel
// memory is taken, and the EXIF orientation tag of either.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "orvanta/platform/image_io.h"

namespace orvanta::platform::image_io {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// Both sides are widened to 64 bits before the product: 70,000 x 70,000 is 4,900,000,000, which
// would wrap in 32 bits. The sides are tested first, so the product is formed only for sides
// within bounds.
std::optional<DecodeError> check_size(std::uint64_t width, std::uint64_t height,
                                      const Limits& limits) {
  if (width <= limits.max_side && height <= limits.max_side &&
      width * height <= limits.max_pixels) {
    return std::nullopt;
  }
  return DecodeError{DecodeError::Kind::TooLarge,
                     "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels, more than " + std::to_string(limits.max_side) + " per side or " +
                         std::to_string(limits.max_pixels) + " pixels in all"};
}

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// decoding function, whose frame holds no object with a destructor.
struct JpegErrors {
  // Must stay the first member: libjpeg is given a pointer to it, and jpeg_fail casts that pointer
  // back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  // The message is formatted before the jump, into storage the caller of jpeg_into owns, so it
  // outlives the decompressor.
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->text);
  std::longjmp(errors->jump, 1);
}

// libjpeg passes -1 for a warning and 0 or more for a trace, with msg_code already set.
void jpeg_message(j_common_ptr cinfo, int level) {
  // A truncated file only warns and is padded with grey; a picture that is not all there is
  // damaged here. Other warnings and traces are ignored.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

enum class JpegOutcome { Decoded, Damaged, TooLarge, OutOfMemory };

// Results go out through pointers to objects in decode_jpeg's frame, which a jump back into this
// function leaves intact. Each way out destroys the decompressor.
JpegOutcome jpeg_into(const std::uint8_t* data, std::size_t size, const Limits& limits,
                      Picture* out, JpegErrors* errors, std::optional<DecodeError>* too_large) {
  jpeg_decompress_struct cinfo;
  // Fills the whole table with libjpeg's defaults, so our own handlers have to be set after it.
  cinfo.err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = jpeg_fail;
  errors->mgr.emit_message = jpeg_message;
  errors->text[0] = '\0';
  jpeg_create_decompress(&cinfo);
  // Answers 0 when first passed and 1 when jpeg_fail jumps back. It has to come before the reading
  // calls below, which report bad data that way.
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::Damaged;
  }
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *too_large = check_size(cinfo.image_width, cinfo.image_height, limits);
  // Only the header has been read by now, so an oversized picture is turned away before its pixels
  // cost memory.
  if (*too_large) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::TooLarge;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg does not convert CMYK to RGB, so those files are read as CMYK and converted below.
  // Either choice gives four bytes a pixel, which is why one row size serves both.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  // output_width and output_height are valid only once decompression has started.
  const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * 4;
  try {
    out->rgba.assign(row * cinfo.output_height, 0);
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::OutOfMemory;
  }
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW line = out->rgba.data() + row * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &line, 1);
  }
  if (cmyk) {
    // Adobe writes CMYK inverted (0 = full ink), the common case; plain CMYK is not.
    const bool inverted = cinfo.saw_Adobe_marker;
    for (std::size_t i = 0; i < out->rgba.size(); i += 4) {
      auto* p = out->rgba.data() + i;
      // Brings both conventions to 255 = no ink, then scales each colour by black. Inverted bytes
      // 200 and 128 give 200 * 128 / 255 = 100; plain CMYK stores the same ink as 55 and 127 and
      // also gives 100. Black is read before its byte is overwritten with opaque alpha.
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned v = inverted ? p[c] : 255u - p[c];
        p[c] = static_cast<std::uint8_t>(v * k / 255);
      }
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegOutcome::Decoded;
}

std::expected<Picture, DecodeError> decode_jpeg(std::span<const std::uint8_t> bytes,
                                                const Limits& limits) {
  Picture picture;
  JpegErrors errors;
  std::optional<DecodeError> too_large;
  // A picture filled in part before an error is dropped here, since only Decoded returns it.
  switch (jpeg_into(bytes.data(), bytes.size(), limits, &picture, &errors, &too_large)) {
    case JpegOutcome::Decoded:
      return picture;
    case JpegOutcome::TooLarge:
      return std::unexpected(*too_large);
    case JpegOutcome::OutOfMemory:
      // Running out of memory is reported under the same kind as breaking a limit, with its own
      // text.
      return std::unexpected(DecodeError{DecodeError::Kind::TooLarge, "out of memory"});
    case JpegOutcome::Damaged:
      break;
  }
  return std::unexpected(DecodeError{DecodeError::Kind::Damaged, errors.text});
}

std::expected<Picture, DecodeError> decode_png(std::span<const std::uint8_t> bytes,
                                               const Limits& limits) {
  png_image image;
  // libpng's simplified reader requires a zeroed struct with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Used for both read failures: takes libpng's message, then releases what the reader holds.
  const auto damaged = [&image] {
    DecodeError e{DecodeError::Kind::Damaged, image.message};
    png_image_free(&image);
    return std::unexpected(std::move(e));
  };
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return damaged();
  if (auto e = check_size(image.width, image.height, limits)) {
    png_image_free(&image);
    return std::unexpected(*e);
  }
  // Set after the header is read, because that step stores the file's own format here. It must
  // come before PNG_IMAGE_SIZE, which works out the buffer from it, and it makes libpng convert to
  // RGBA.
  image.format = PNG_FORMAT_RGBA;
  Picture picture;
  try {
    picture.rgba.assign(PNG_IMAGE_SIZE(image), 0);
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return std::unexpected(DecodeError{DecodeError::Kind::TooLarge, "out of memory"});
  }
  picture.width = image.width;
  picture.height = image.height;
  // A row stride of 0 means tightly packed rows, which matches the size taken above.
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) return damaged();
  png_image_free(&image);
  return picture;
}

// Big-endian, for at most 4 bytes: 0x01 0x02 gives 258. The caller makes sure that n bytes are
// there.
std::uint32_t read_be(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The orientation entry of the first image directory of a TIFF block (EXIF's layout).
std::optional<int> tiff_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return std::nullopt;
  // Does no bounds check, so each use must follow a size test. The bytes 0x01 0x12 read as 0x0112
  // in big-endian order and as 0x1201 in little-endian order.
  const auto get = [&](std::size_t at, int n) -> std::uint32_t {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t b = tiff[at + i];
      v |= little ? b << (8 * i) : b << (8 * (n - 1 - i));
    }
    return v;
  };
  if (get(2, 2) != 42) return std::nullopt;
  const std::size_t ifd = get(4, 4);
  // The offset comes from the file, so it is compared first and then subtracted, which cannot
  // wrap.
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return std::nullopt;
  const std::size_t count = get(ifd, 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each and follow the 2-byte count: with the directory at 8, entry 1
    // starts at 8 + 2 + 12 = 22.
    const std::size_t at = ifd + 2 + i * 12;
    if (at > tiff.size() || tiff.size() - at < 12) return std::nullopt;
    if (get(at, 2) != 0x0112) continue;
    if (get(at + 2, 2) != 3 || get(at + 4, 4) != 1) return std::nullopt;  // one SHORT
    // A SHORT sits in the first two bytes of the 4-byte value field in either byte order, so two
    // bytes are read, not four.
    const int value = static_cast<int>(get(at + 8, 2));
    if (value >= 1 && value <= 8) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int> jpeg_orientation(std::span<const std::uint8_t> b) {
  // Starts past the two-byte start marker that recognise() has matched.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xff) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xda || marker == 0xd9) return std::nullopt;  // image data: no more headers
    const std::size_t length = read_be(&b[at + 2], 2);
    // The length counts its own two bytes but not the marker. A segment at 2 with length 16
    // therefore has 14 bytes of payload, and the next one starts at 20.
    if (length < 2 || b.size() - at - 2 < length) return std::nullopt;
    const auto payload = b.subspan(at + 4, length - 2);
    if (marker == 0xe1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      // Offsets inside the TIFF block count from its own first byte, so the six-byte prefix is cut
      // off. Segments with the same marker but another prefix are passed over.
      return tiff_orientation(payload.subspan(6));
    }
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<int> png_orientation(std::span<const std::uint8_t> b) {
  // Chunks start after the 8-byte signature. Each has 12 bytes around its data: length, type and
  // checksum. A 13-byte header chunk at 8 puts the next at 33.
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::size_t length = read_be(&b[at], 4);
    // The loop condition keeps this subtraction from wrapping; a chunk that claims more than is
    // left ends the search.
    if (b.size() - at - 12 < length) return std::nullopt;
    const auto* type = &b[at + 4];
    if (std::memcmp(type, "eXIf", 4) == 0) return tiff_orientation(b.subspan(at + 8, length));
    // The search stops at the pixel data, so an orientation stored after it is not found.
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
      return std::nullopt;
    }
    at += 12 + length;
  }
  return std::nullopt;
}

}  // namespace

PictureFormat recognise(std::span<const std::uint8_t> bytes) {
  // The third byte is the start of the next marker, so the two-byte start marker alone is not
  // enough.
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return PictureFormat::Jpeg;
  }
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) {
    return PictureFormat::Png;
  }
  return PictureFormat::Unknown;
}

// The leading bytes pick the decoder. Pixels come out as stored: the orientation tag is not
// applied, and callers get it from read_orientation.
std::expected<Picture, DecodeError> decode_picture(std::span<const std::uint8_t> bytes,
                                                   Limits limits) {
  switch (recognise(bytes)) {
    case PictureFormat::Jpeg:
      return decode_jpeg(bytes, limits);
    case PictureFormat::Png:
      return decode_png(bytes, limits);
    case PictureFormat::Unknown:
      break;
  }
  return std::unexpected(
      DecodeError{DecodeError::Kind::Unsupported, "the content is neither JPEG nor PNG"});
}

// Walks headers without decoding pixels. No tag, a malformed one and an unknown format all give
// nullopt.
std::optional<int> read_orientation(std::span<const std::uint8_t> bytes) {
  switch (recognise(bytes)) {
    case PictureFormat::Jpeg:
      return jpeg_orientation(bytes);
    case PictureFormat::Png:
      return png_orientation(bytes);
    case PictureFormat::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace orvanta::platform::image_io
