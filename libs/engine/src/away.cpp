#include "orvanta/engine/away.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "orvanta/core/numeric.h"
#include "orvanta/engine/composite.h"
#include "orvanta/engine/parallel.h"

namespace orvanta::engine::away {
namespace {

using core::VideoFrame;

// Two box blurs of this radius look like one soft blur; the compositor bounds it to 64.
std::uint32_t blur_radius(std::uint32_t height) {
  return std::max(core::round_saturate<std::uint32_t>(height * kBlurShare), 1u);
}

// Byte value to its darkened value, rounded half away from zero.
const std::array<std::uint8_t, 256>& darken_table() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = core::to_byte(static_cast<float>(v) * kColourFactor);
    return t;
  }();
  return table;
}

// How many whole pixels row r of the frame holds within its buffer (at most its width).
std::size_t pixels_in_row(const VideoFrame& frame, std::size_t r) {
  if (r >= frame.height) return 0;
  const std::uint64_t begin = static_cast<std::uint64_t>(r) * frame.stride;
  if (begin >= frame.data.size()) return 0;
  return std::min<std::uint64_t>(frame.width, (frame.data.size() - begin) / 4);
}

// Rows of a frame whose stride is below a row of pixels overlap, so they are not shared out.
template <typename Body>
void for_frame_rows(const VideoFrame& frame, Body&& body) {
  if (frame.stride >= static_cast<std::size_t>(frame.width) * 4) {
    parallel::for_rows(frame.height, body);
  } else {
    body(std::size_t{0}, std::size_t{frame.height});
  }
}

}  // namespace

VideoFrame freeze(const VideoFrame& frame) {
  const std::uint32_t r = blur_radius(frame.height);
  VideoFrame still = composite::box_blur(composite::box_blur(frame, r), r);
  const auto& table = darken_table();
  for_frame_rows(still, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t n = pixels_in_row(still, y);
      if (n == 0) continue;
      std::uint8_t* px = still.data.data() + y * still.stride;
      for (std::size_t i = 0; i < n; ++i, px += 4) {
        px[0] = table[px[0]];
        px[1] = table[px[1]];
        px[2] = table[px[2]];
      }
    }
  });
  return still;
}

VideoFrame compose(const VideoFrame& still, const std::optional<VideoFrame>& card) {
  VideoFrame out = still;
  if (!card || card->width != still.width || card->height != still.height) return out;
  for_frame_rows(out, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t n = std::min(pixels_in_row(out, y), pixels_in_row(*card, y));
      // A row that holds no pixel is not pointed into: its offset may lie past the buffer.
      if (n == 0) continue;
      std::uint8_t* dst = out.data.data() + y * out.stride;
      const std::uint8_t* src = card->data.data() + y * card->stride;
      for (std::size_t i = 0; i < n; ++i, dst += 4, src += 4) {
        // Over for a premultiplied card: the still shows through by the card's transparency.
        const unsigned keep = 255u - src[3];
        for (int c = 0; c < 3; ++c) {
          dst[c] = static_cast<std::uint8_t>(std::min(src[c] + dst[c] * keep / 255u, 255u));
        }
      }
    }
  });
  return out;
}

}  // namespace orvanta::engine::away
