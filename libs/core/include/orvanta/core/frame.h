// The video frame: one picture of 8-bit BGRA pixels, owned by value and moved between stages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/core/frame_bytes.h"

namespace orvanta::core {

struct VideoFrame {
  // Rows top first, `stride` bytes apart; each pixel is blue, green, red, alpha.
  FrameBytes data;
  std::size_t stride = 0;
  // Capture time in microseconds; 0 for pictures that do not come from a camera.
  std::uint64_t timestamp = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Largest side `new_bgra` makes. A record or caller asking for more gets this much: a frame
  // of the largest side squared is 256 MiB, far beyond any camera or output the system uses, and
  // the byte count can then never overflow.
  static constexpr std::uint32_t kMaxSide = 8192;

  // A packed (stride = width x 4), all-zero frame of the given size (each side bounded by
  // kMaxSide).
  static VideoFrame new_bgra(std::uint32_t width, std::uint32_t height, std::uint64_t timestamp);
  // The same frame with its bytes left unset, for a pass that writes every one of them.
  static VideoFrame new_bgra_unset(std::uint32_t width, std::uint32_t height,
                                   std::uint64_t timestamp);

  // Bytes a walk over height rows of width pixels at `stride` needs; a frame whose buffer is
  // shorter, or whose stride is below width x 4, must not be read as a whole picture.
  bool is_readable() const;
};

}  // namespace orvanta::core
