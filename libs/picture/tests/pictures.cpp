/*
 * Produces raw RGBA pixels, compresses such pixels into JPEGs in memory, and patches the headers
 * of finished files. The encoders take packed rows of width * 4 bytes, the layout gradient
 * returns. The with_ functions take their file by value, so the caller's copy keeps its bytes
 * unless it is moved in. Nothing is shared between calls.
 */
#include "pictures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <zlib.h>

#include "orvanta/platform/sim/image_io_control.h"

namespace orvanta::picture::testing {
namespace {

// A PNG chunk's checksum: zlib's CRC-32.
std::uint32_t chunk_crc(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(v >> (24 - 8 * b));
}

}  // namespace

std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &rgba[(std::size_t{y} * w + x) * 4];
      // Widened to 64 bits so the product cannot overflow; the max keeps a width of 1 from
      // dividing by zero. With w = 3 the columns get 0, 127 and 255.
      p[0] = static_cast<std::uint8_t>(std::uint64_t{x} * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(std::uint64_t{y} * 255 / std::max(h - 1, 1u));
      p[2] = 128;
      p[3] = alpha;
    }
  }
  return rgba;
}

std::vector<std::uint8_t> encode_progressive_jpeg(std::span<const std::uint8_t> rgba,
                                                  std::uint32_t width, std::uint32_t height) {
  return platform::sim::image_io::encode_jpeg(rgba, width, height, 90, std::nullopt, true);
}

std::vector<std::uint8_t> encode_arithmetic_jpeg(std::span<const std::uint8_t> rgba,
                                                 std::uint32_t width, std::uint32_t height,
                                                 unsigned restart_rows) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);  // a failure here is the test's own: libjpeg exits
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null, libjpeg allocates the buffer itself and replaces it as the data grows.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // Reads in_color_space, so that is set before; it also resets arith_code and restart_in_rows, so
  // those are set after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.arith_code = TRUE;
  cinfo.restart_in_rows = static_cast<int>(restart_rows);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t row = std::size_t{width} * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, but compression only reads the row.
    auto* line = const_cast<JSAMPROW>(&rgba[row * cinfo.next_scanline]);
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // out and size are final only after jpeg_finish_compress, and destroying cinfo leaves the buffer
  // to the caller, hence the free below.
  std::vector<std::uint8_t> jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

std::vector<std::uint8_t> with_jpeg_size(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                         std::uint16_t height) {
  // Starts past the two-byte SOI and steps from marker to marker; the bound covers at + 8, the
  // last byte written.
  for (std::size_t at = 2; at + 9 <= jpeg.size();) {
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xc0 || marker == 0xc2 || marker == 0xc9) {
      // FF Cn, length (2), precision (1), height (2), width (2)
      jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[at + 6] = static_cast<std::uint8_t>(height);
      jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[at + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
    // The length counts its own two bytes but not the marker's: a segment at 2 with length 16 puts
    // the next at 20.
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return {};
}

std::size_t png_chunk(std::span<const std::uint8_t> png, const char type[4]) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    // The offset is that of the chunk's length field, four bytes before its type. The search
    // starts after the 8-byte signature, so 0 can only mean not found.
    if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
    const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                               std::size_t{png[at + 2]} << 8 | png[at + 3];
    at += 12 + length;
  }
  return 0;
}

std::vector<std::uint8_t> with_png_size(std::vector<std::uint8_t> png, std::uint32_t width,
                                        std::uint32_t height) {
  // IHDR comes first: length (4) at 8, type at 12, width at 16, height at 20, CRC at 29.
  put_be32(&png[16], width);
  put_be32(&png[20], height);
  // The checksum covers the type and the 13 data bytes, 17 in all, so it is computed after both
  // sizes are written. The file must hold at least 33 bytes.
  put_be32(&png[29], chunk_crc(&png[12], 17));
  return png;
}

}  // namespace orvanta::picture::testing
