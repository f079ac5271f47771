// Image sources on the stand-in: a source keeps a copy of the bytes; the image at index 0 is
// decoded on request by the JPEG and PNG decoders.
#include "orvanta/platform/image_io.h"

#include "faults.h"
#include "orvanta/picture/decode.h"
#include "orvanta/platform/sim/control.h"

namespace orvanta::platform::image_io {
namespace {

// Owns the decoded pixels, so the span from rgba() is good only while the image lives.
class DecodedImage final : public Image {
 public:
  explicit DecodedImage(picture::Picture picture) : picture_(std::move(picture)) {}
  std::uint32_t width() const override { return picture_.width; }
  std::uint32_t height() const override { return picture_.height; }
  std::size_t bytes_per_row() const override {
    // Rows are packed at four bytes a pixel with no padding: 100 pixels take 400 bytes.
    return static_cast<std::size_t>(picture_.width) * 4;
  }
  std::span<const std::uint8_t> rgba() const override { return picture_.rgba; }

 private:
  picture::Picture picture_;
  sim::LiveCount live_{"image"};
};

class DataSource final : public ImageSource {
 public:
  explicit DataSource(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  std::size_t count() const override {
    const auto format = picture::recognise(bytes_);
    // Goes by the recognised format and decodes nothing, so a count of 1 does not promise that an
    // image can be made.
    return format == picture::PictureFormat::Jpeg || format == picture::PictureFormat::Png ? 1 : 0;
  }
  ImageRef create_image_at_index(std::size_t index) const override {
    const auto status = sim::check("CGImageSourceCreateImageAtIndex");
    // There is no status to hand back here, so a scripted failure, an index past the end and a
    // failed decode all come out as null.
    if (status != 0 || index >= count()) return nullptr;
    auto decoded = picture::decode_picture(bytes_);
    if (!decoded) return nullptr;
    return std::make_shared<DecodedImage>(std::move(*decoded));
  }

 private:
  std::vector<std::uint8_t> bytes_;
  sim::LiveCount live_{"image_source"};
};

}  // namespace

ImageSourceRef create_image_source_with_data(std::span<const std::uint8_t> bytes) {
  // The check stands first so that a call with empty data is counted too.
  if (sim::check("CGImageSourceCreateWithData") != 0 || bytes.empty()) return nullptr;
  return std::make_shared<DataSource>(bytes);
}

}  // namespace orvanta::platform::image_io
