// Four float lanes made into bytes: rounded as core::to_byte rounds, then narrowed to four bytes
// in lane order. The compiler's own lane-by-lane conversion moves each lane out through a
// general register; the saturating packs do it in two instructions and, on values in range, only
// narrow.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::engine::detail {

using Lanes4 = std::int32_t __attribute__((vector_size(16)));
using Floats4 = float __attribute__((vector_size(16)));

// Each lane as core::to_byte answers it: rounded half away from zero, bounded to 0..255, NaN 0.
// Once bounded, the whole part and the fraction v - whole are both exact, so the rounding is one
// comparison with 0.5.
inline Lanes4 round_bytes(Floats4 v) {
  const Floats4 zero = {0, 0, 0, 0};
  const Floats4 top = {255, 255, 255, 255};
  v = v > zero ? v : zero;  // NaN fails the test and becomes 0 too
  v = v < top ? v : top;
  const Lanes4 whole = __builtin_convertvector(v, Lanes4);
  // A true comparison is -1 in its lane.
  return whole - (v - __builtin_convertvector(whole, Floats4) >= 0.5f);
}

// Four lanes already bounded to 0..255, narrowed to four bytes in lane order.

inline std::uint32_t pack_bytes(Lanes4 lanes) {
#if defined(__SSE2__)
  __m128i v = reinterpret_cast<__m128i>(lanes);
  v = _mm_packs_epi32(v, v);
  v = _mm_packus_epi16(v, v);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
#else
  using Bytes4 = std::uint8_t __attribute__((vector_size(4)));
  const Bytes4 b = __builtin_convertvector(lanes, Bytes4);
  std::uint32_t out;
  std::memcpy(&out, &b, sizeof out);
  return out;
#endif
}

}  // namespace orvanta::engine::detail
