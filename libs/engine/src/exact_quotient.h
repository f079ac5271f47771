// Quotients by a divisor known ahead, without the divider. With y the correctly rounded 1 / d,
// q = x y is within an ulp of x / d, the remainder r = x - q d is exact through a fused
// multiply-add, and q + r y (fused again) is x / d rounded to nearest, exactly as the division
// gives it (Markstein's correction step). A divide costs several times a multiply-add on lanes,
// and a pass that divides by the same value many times pays for it once.
//
// It holds while nothing on the way is subnormal or infinite: d > 0 finite, and x zero or with
// both |x| and |x / d| in [2^-100, 2^100] for floats ([2^-1000, 2^1000] for doubles). The sign
// of a zero x is kept, as division keeps it. Passes whose values may leave that range check for it
// or keep the divider.
//
// Only for code compiled for AVX2 with FMA (every processor with AVX2 has FMA), or for AVX-512 on
// sixteen lanes; the functions are inlined into their callers' target regions.
#pragma once

#include <cstdint>

#include <immintrin.h>

#define ORVANTA_FMA_LANES __attribute__((target("avx2,fma"), always_inline))

namespace orvanta::engine::detail {

// A divisor on eight float lanes and four double lanes, with its reciprocal correctly rounded.
struct Reciprocal8 {
  __m256 d;
  __m256 y;
};

struct Reciprocal4 {
  __m256d d;
  __m256d y;
};

ORVANTA_FMA_LANES inline Reciprocal8 reciprocal8(float d) {
  return {_mm256_set1_ps(d), _mm256_set1_ps(1.0f / d)};
}

ORVANTA_FMA_LANES inline Reciprocal4 reciprocal4(double d) {
  return {_mm256_set1_pd(d), _mm256_set1_pd(1.0 / d)};
}

ORVANTA_FMA_LANES inline __m256 exact_quotient(__m256 x, const Reciprocal8& r) {
  const __m256 q = _mm256_mul_ps(x, r.y);
  const __m256 rest = _mm256_fnmadd_ps(q, r.d, x);
  const __m256 rounded = _mm256_fmadd_ps(rest, r.y, q);
  // A zero x gives +0 above; the sign bit of x puts -0 back (and is already set on any other
  // negative quotient, d being positive).
  return _mm256_or_ps(rounded, _mm256_and_ps(x, _mm256_set1_ps(-0.0f)));
}

ORVANTA_FMA_LANES inline __m256d exact_quotient(__m256d x, const Reciprocal4& r) {
  const __m256d q = _mm256_mul_pd(x, r.y);
  const __m256d rest = _mm256_fnmadd_pd(q, r.d, x);
  const __m256d rounded = _mm256_fmadd_pd(rest, r.y, q);
  return _mm256_or_pd(rounded, _mm256_and_pd(x, _mm256_set1_pd(-0.0)));
}

#define ORVANTA_AVX512_LANES __attribute__((target("avx2,fma,avx512f"), always_inline))

// The same on sixteen float lanes, for code compiled for AVX-512.
struct Reciprocal16 {
  __m512 d;
  __m512 y;
};

ORVANTA_AVX512_LANES inline Reciprocal16 reciprocal16(float d) {
  return {_mm512_set1_ps(d), _mm512_set1_ps(1.0f / d)};
}

ORVANTA_AVX512_LANES inline __m512 exact_quotient(__m512 x, const Reciprocal16& r) {
  const __m512 q = _mm512_mul_ps(x, r.y);
  const __m512 rest = _mm512_fnmadd_ps(q, r.d, x);
  const __m512 rounded = _mm512_fmadd_ps(rest, r.y, q);
  const __m512i sign = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN));
  return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(rounded), sign));
}

}  // namespace orvanta::engine::detail
