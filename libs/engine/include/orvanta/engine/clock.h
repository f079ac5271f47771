// Time between frame timestamps for the effects that ease or integrate over time. Timestamps
// are unsigned microseconds, so a later one minus an earlier one must never wrap: a timestamp
// that went backwards counts as no time at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace orvanta::engine::clock {

// The first easing step of an effect counts as one frame at 30 frames per second.
inline constexpr double kFirstStep = 1.0 / 30.0;

// Seconds from `earlier` to `later`; 0 when `later` is not after `earlier`.
inline double seconds_between(std::uint64_t earlier, std::uint64_t later) {
  return later > earlier ? static_cast<double>(later - earlier) / 1e6 : 0.0;
}

// One easing step at timestamp t: kFirstStep when the clock is empty, the seconds since the
// clock (at most `cap`) when t is later, `stalled` when t did not advance. The clock becomes t.
inline double ease_step(std::optional<std::uint64_t>& clock, std::uint64_t t, double cap,
                        double stalled) {
  double dt = kFirstStep;
  if (clock) dt = t > *clock ? std::min(seconds_between(*clock, t), cap) : stalled;
  clock = t;
  return dt;
}

}  // namespace orvanta::engine::clock
