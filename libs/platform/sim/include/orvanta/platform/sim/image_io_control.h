// Picture encoders for tests: small JPEG and PNG files made on the spot, optionally with an
// EXIF orientation tag, so decoding is tested on real files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvanta::platform::sim::image_io {

// `rgba` holds width x height x 4 bytes. JPEG drops the alpha channel; a progressive one is
// written with libjpeg's simple progression.
std::vector<std::uint8_t> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height, int quality = 95,
                                      std::optional<int> orientation = std::nullopt,
                                      bool progressive = false);
std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                     std::uint32_t height,
                                     std::optional<int> orientation = std::nullopt);

}  // namespace orvanta::platform::sim::image_io
