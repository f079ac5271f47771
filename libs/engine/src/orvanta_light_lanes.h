// Four-lane steps of the lighting effect's pixel loop, each the same to the bit as its scalar
// form: IEEE square root and division are correctly rounded in every lane. The rounding to bytes
// is detail::round_bytes.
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

}  // namespace orvanta::engine::orvanta_light::lanes
