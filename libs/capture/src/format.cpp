/*
 * Chooses, from a camera's pairs of format and rate range, the one nearest an asked size and rate,
 * and the rate to run it at. One pass keeps the smallest key, then the asked rate is clamped into
 * the winner's range. The caller gets an index into its own list and no device is touched.
 */
#include "orvanta/capture/format.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "orvanta/core/numeric.h"

namespace orvanta::capture::format {

std::optional<std::pair<std::size_t, double>> pick(std::span<const Candidate> candidates,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t fps) {
  const double want = fps;
  std::optional<std::size_t> best;
  std::tuple<std::uint64_t, std::int64_t> best_key{};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const auto distance = [](std::uint32_t a, std::uint32_t b) -> std::uint64_t {
      return a > b ? a - b : b - a;
    };
    // In 64 bits: two 32-bit distances can add past 32 bits.
    const std::uint64_t size = distance(c.width, width) + distance(c.height, height);
    double rate = 0;
    if (c.min_fps > want) {
      rate = c.min_fps - want;
    } else if (want > c.max_fps) {
      rate = want - c.max_fps;
    }
    // Size outranks rate. Asked 1280x720 at 60, a 1280x720 range of 1 to 30 scores {0, 30000} and
    // beats 1920x1080 at 60, which scores {1000, 0}.
    const std::tuple key{size, core::round_saturate<std::int64_t>(rate * 1000)};
    // Strictly less, so the earlier candidate wins a tie.
    if (!best || key < best_key) {
      best = i;
      best_key = key;
    }
  }
  if (!best) return std::nullopt;
  const auto& c = candidates[*best];
  double chosen = want;
  const double high = std::max(c.max_fps, c.min_fps);
  if (chosen < c.min_fps) chosen = c.min_fps;
  if (chosen > high) chosen = high;
  return std::pair{*best, chosen};
}

}  // namespace orvanta::capture::format
