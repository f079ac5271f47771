// Saturating float-to-integer conversion and rounding: every such conversion goes through here,
// so NaN and out-of-range values have one defined answer.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace orvanta::core {

// Truncates toward zero and saturates at the integer type's bounds; NaN becomes 0.
template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F value) {
  if (std::isnan(value)) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  if (value <= lo) return std::numeric_limits<I>::min();
  if (value >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

// Rounds half away from zero, then saturates as above.
template <std::integral I, std::floating_point F>
constexpr I round_saturate(F value) {
  return saturate_cast<I>(std::round(value));
}

// A byte from a float: rounded half away from zero, bounded to 0..255, NaN 0.
template <std::floating_point F>
constexpr unsigned char to_byte(F value) {
  if (!(value > F(0))) return 0;
  if (value >= F(255)) return 255;
  return static_cast<unsigned char>(std::round(value));
}

}  // namespace orvanta::core
