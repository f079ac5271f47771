// The image-source seam as the Vision adapter calls it: encoded bytes -> a source -> the decoded
// image at an index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvanta::platform::image_io {

// An immutable decoded image, as the analysis requests take it.
class Image {
 public:
  virtual ~Image() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::size_t bytes_per_row() const = 0;
  // Rows of 8-bit RGBA, bytes_per_row() apart; height() x bytes_per_row() bytes.
  virtual std::span<const std::uint8_t> rgba() const = 0;
};
using ImageRef = std::shared_ptr<const Image>;

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual std::size_t count() const = 0;
  // The decoded image at `index`, or none when it cannot be decoded.
  virtual ImageRef create_image_at_index(std::size_t index) const = 0;
};
using ImageSourceRef = std::shared_ptr<const ImageSource>;

// A source over a copy of the bytes (no options); none for no bytes. Bytes of no known picture
// type give a source of no images.
ImageSourceRef create_image_source_with_data(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::platform::image_io
