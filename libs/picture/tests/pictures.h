// Pictures for the decoder tests: gradients, progressive JPEGs, and files with their size
// fields or checksums rewritten.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvanta::picture::testing {

// Red across, green down, blue 128, the given alpha.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255);

// A progressive JPEG (libjpeg's simple progression, 4:2:0) of packed RGBA.
std::vector<std::uint8_t> encode_progressive_jpeg(std::span<const std::uint8_t> rgba,
                                                  std::uint32_t width, std::uint32_t height);

// A sequential arithmetic-coded JPEG (4:2:0) of packed RGBA, with a restart marker after every
// `restart_rows` rows of blocks (none for 0).
std::vector<std::uint8_t> encode_arithmetic_jpeg(std::span<const std::uint8_t> rgba,
                                                 std::uint32_t width, std::uint32_t height,
                                                 unsigned restart_rows = 0);

// The JPEG with its frame header (SOF0, SOF2 or SOF9) naming another size; the data stays as it
// was.
std::vector<std::uint8_t> with_jpeg_size(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                         std::uint16_t height);

// The PNG with its header chunk naming another size, the chunk's checksum made right again.
std::vector<std::uint8_t> with_png_size(std::vector<std::uint8_t> png, std::uint32_t width,
                                        std::uint32_t height);

// The byte offset of the first chunk of the type in a PNG, or 0.
std::size_t png_chunk(std::span<const std::uint8_t> png, const char type[4]);

}  // namespace orvanta::picture::testing
