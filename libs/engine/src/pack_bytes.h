// Four 32-bit lanes already bounded to 0..255, narrowed to four bytes in lane order. The
// compiler's own lane-by-lane conversion moves each lane out through a general register; the
// saturating packs do it in two instructions and, on values in range, only narrow.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::engine::detail {

using Lanes4 = std::int32_t __attribute__((vector_size(16)));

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
