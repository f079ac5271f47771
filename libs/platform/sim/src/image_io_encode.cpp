// Test encoders over libjpeg-turbo and libpng's simplified writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "orvanta/platform/sim/image_io_control.h"

namespace orvanta::platform::sim::image_io {
namespace {

// An EXIF block (big-endian TIFF) holding only the orientation entry.
std::vector<std::uint8_t> exif_orientation(int orientation) {
  // The entry's type 3 is a 16-bit value, left-justified in its four-byte field, so the
  // orientation sits in the second byte and two zeros pad it. The block is 8 + 2 + 12 + 4 = 26
  // bytes.
  return {'M',  'M',  0, 42, 0, 0, 0, 8,  // header, first directory at 8
          0,    1,                        // one entry
          0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation),
          0,    0,    0, 0,  0, 0};  // no next directory
}

// A PNG chunk's checksum: zlib's CRC-32.
std::uint32_t chunk_crc(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Most significant byte first, as PNG requires: 26 becomes 0, 0, 0, 26.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height, int quality,
                                      std::optional<int> orientation, bool progressive) {
  // Dividing avoids overflow in width * height * 4, and the zero tests must come first. For 2 x 2,
  // 15 bytes give 15 / 4 / 2 = 1, below 2, so the result is empty.
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return {};  // too few pixels
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);  // a failure here ends the test program
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from null and 0 makes the library allocate the output itself; `buffer` and `size` are
  // final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // Derives the file's colour space from in_color_space, so that must be set first; quality and
  // progression then adjust these defaults.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (orientation) {
    std::vector<std::uint8_t> app1{'E', 'x', 'i', 'f', 0, 0};
    const auto tiff = exif_orientation(*orientation);
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // Markers must go between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  while (cinfo.next_scanline < height) {
    auto* row =
        const_cast<std::uint8_t*>(rgba.data()) + std::size_t{cinfo.next_scanline} * width * 4;
    // Advances next_scanline, which ends the loop.
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Destroying the compressor leaves the output buffer to us, so it is copied before being freed.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                     std::uint32_t height, std::optional<int> orientation) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return {};  // too few pixels
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this only stores the needed size; the second call writes the file. Row
  // stride 0 means packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  if (orientation) {
    // An eXIf chunk right after the header chunk (8-byte signature + 25-byte IHDR).
    const auto tiff = exif_orientation(*orientation);
    std::vector<std::uint8_t> chunk;
    put_be32(chunk, static_cast<std::uint32_t>(tiff.size()));
    chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
    chunk.insert(chunk.end(), tiff.begin(), tiff.end());
    // The checksum covers the type and data but not the four length bytes, hence the offset.
    put_be32(chunk, chunk_crc(chunk.data() + 4, chunk.size() - 4));
    out.insert(out.begin() + 33, chunk.begin(), chunk.end());
  }
  return out;
}

}  // namespace orvanta::platform::sim::image_io
