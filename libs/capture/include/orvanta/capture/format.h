// Format choice: which of a device's formats and frame-rate ranges comes nearest to the asked
// size and rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace orvanta::capture::format {

// One pairing of a device format with one of its frame-rate ranges.
struct Candidate {
  double min_fps = 0;
  double max_fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t format_index = 0;
  std::size_t range_index = 0;
};

// The index of the nearest candidate (size first, then rate; the first of equals) and the rate
// to use in its range; none for an empty list.
std::optional<std::pair<std::size_t, double>> pick(std::span<const Candidate> candidates,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t fps);

}  // namespace orvanta::capture::format
