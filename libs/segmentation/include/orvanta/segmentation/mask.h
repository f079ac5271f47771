// The 8-bit person mask: 0 background, 255 person, values between partial.
#pragma once

#include <cstdint>
#include <vector>

namespace orvanta::segmentation {

struct Mask {
  // Exactly width x height bytes, rows top first with no gap.
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // width x height bytes of 255 (the byte count is computed in 64 bits).
  static Mask full(std::uint32_t width, std::uint32_t height);
  bool operator==(const Mask&) const = default;
};

}  // namespace orvanta::segmentation
