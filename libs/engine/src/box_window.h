// The sliding window of a running box sum along one line, with the line's edge values repeated
// beyond its ends: which sample enters and which leaves as the window moves on by one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvanta::engine::detail {

struct Slide {
  std::size_t enter;
  std::size_t leave;
};

// The samples entering and leaving the window of `radius` around output i of a line of `len`
// samples when it moves on to output i + 1.
inline Slide slide(std::uint32_t i, std::uint32_t len, std::uint32_t radius) {
  const std::uint64_t enter = std::uint64_t{i} + radius + 1;
  return {static_cast<std::size_t>(std::min<std::uint64_t>(enter, len - 1)),
          static_cast<std::size_t>(i > radius ? i - radius : 0)};
}

}  // namespace orvanta::engine::detail
