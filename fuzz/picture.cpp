// Pictures from the page or a file: any bytes give a frame or one sentence; a frame is a packed
// BGRA picture within its box (backgrounds) or its pixel bound (the away card), and the decoder
// itself gives a picture of the size it names or a kind of error.
#include "fuzz.h"
#include "image_load.h"
#include "orvanta/picture/decode.h"

namespace {

void check_frame(const orvanta::desktop::image_load::FrameResult& frame, std::uint64_t max_width,
                 std::uint64_t max_height, std::uint64_t max_pixels) {
  using orvanta::fuzz::check;
  if (!frame) {
    check(!frame.error().empty(), "a refused picture has a sentence");
    return;
  }
  check(frame->width >= 1 && frame->height >= 1, "a frame has pixels");
  check(frame->stride == std::size_t{frame->width} * 4, "a frame is packed");
  check(frame->data.size() == frame->stride * frame->height, "a frame holds its rows");
  check(frame->width <= max_width && frame->height <= max_height, "a frame is within its box");
  check(std::uint64_t{frame->width} * frame->height <= max_pixels, "a frame is within its bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  namespace load = desktop::image_load;
  const auto bytes = fuzz::bytes(data, size);
  check_frame(load::decode_background(bytes), load::kBackgroundBox.width,
              load::kBackgroundBox.height, UINT64_MAX);
  check_frame(load::decode_overlay(bytes), core::VideoFrame::kMaxSide, core::VideoFrame::kMaxSide,
              load::kMaxCardPixels);
  if (const auto orientation = picture::read_orientation(bytes)) {
    fuzz::check(*orientation >= 1 && *orientation <= 8, "an orientation tag is 1 to 8");
  }
  return 0;
}
