// Four-lane steps of the lighting effect's pixel loop, each the same to the bit as its scalar
// form: IEEE square root and division are correctly rounded in every lane.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::engine::orvanta_light::lanes {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline F4 splat(float v) {
  return F4{v, v, v, v};
}

inline F4 sqrt4(F4 v) {
#if defined(__SSE2__)
  return reinterpret_cast<F4>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
  return F4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// Each lane as core::to_byte answers it: rounded half away from zero, bounded to 0..255, NaN 0.
// Once bounded, the whole part and the fraction v - whole are both exact, so the rounding is
// one comparison with 0.5.
inline I4 round_bytes(F4 v) {
  v = v > splat(0.0f) ? v : splat(0.0f);  // NaN fails the test and becomes 0 too
  v = v < splat(255.0f) ? v : splat(255.0f);
  const I4 whole = __builtin_convertvector(v, I4);
  // A true comparison is -1 in its lane.
  return whole - (v - __builtin_convertvector(whole, F4) >= splat(0.5f));
}

}  // namespace orvanta::engine::orvanta_light::lanes
