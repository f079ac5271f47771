#include "orvanta/engine/appearance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <immintrin.h>
#include <tbb/task_arena.h>

#include "box_window.h"
#include "exact_quotient.h"
#include "frame_bounds.h"
#include "orvanta/core/numeric.h"
#include "orvanta/engine/clock.h"
#include "orvanta/engine/parallel.h"
#include "wide_vectors.h"

namespace orvanta::engine::appearance {
namespace {

using core::VideoFrame;

// Box radius at half size, as a share of the frame height.
constexpr double kSmoothRadiusShare = 0.006;
// The guided filter's sigma and the share of the filtered colour, from smoothing 0 to 1.
constexpr float kSigmaLow = 0.02f;
constexpr float kSigmaSpan = 0.04f;
constexpr float kMixLow = 0.3f;
constexpr float kMixSpan = 0.55f;
// The mean brightness the gain works from never drops below this, so black asks the most.
constexpr float kDarkestMean = 0.02f;
// A step of the light clock counts at most this many seconds.
constexpr double kLongestStep = 0.5;

// Per half-size sample: means of R, G, B, then of their squares.
constexpr std::size_t kMoments = 6;
// Per half-size sample: a for R, G, B, the skin weight, b for R, G, B.
constexpr std::size_t kCoefficients = 7;
constexpr std::size_t kSkin = 3;
constexpr std::size_t kOffsets = 4;
// The smoothing's working rows hold eight floats per half-size sample (the six moments or the
// seven coefficients, and spare lanes of 0), so that a sample's values go through the box
// filter side by side as one eight-lane group.
constexpr std::size_t kSampleLanes = 8;

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using UInt4 = std::uint32_t __attribute__((vector_size(16)));

static_assert(std::endian::native == std::endian::little);

// 1 / 255 as the sum of two floats: the nearest float, and the nearest float to what is left.
constexpr float kByteUnitHigh = 1.0f / 255.0f;
constexpr float kByteUnitLow = static_cast<float>(1.0 / 255.0 - double{kByteUnitHigh});

// A pixel (blue in the low byte, alpha in the top) through the tables; alpha kept.
std::uint32_t looked_up(std::uint32_t px, const Tables& tables) {
  return tables.b[px & 0xFFu] | std::uint32_t{tables.g[(px >> 8) & 0xFFu]} << 8 |
         std::uint32_t{tables.r[(px >> 16) & 0xFFu]} << 16 | (px & 0xFF000000u);
}

void look_up(std::uint8_t* px, const Tables& tables) {
  std::uint32_t v;
  std::memcpy(&v, px, sizeof v);
  v = looked_up(v, tables);
  std::memcpy(px, &v, sizeof v);
}

bool is_identity(const std::array<std::uint8_t, 256>& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] != i) return false;
  return true;
}

bool is_identity(const Tables& tables) {
  return is_identity(tables.r) && is_identity(tables.g) && is_identity(tables.b);
}

// The tables of one frame as the lane passes apply them: whether each table maps every entry to
// its own index (green's does whenever the gain is 1), and whether all three do. Where a table is
// a straight line (the curve's gain is 1, so only warmth scales it), the passes take its entries
// from a fixed-point product: min((byte x times + 2^15) >> 16, 255), with `times` one that gives
// every one of the 256 entries, checked against the table; 0 where none does. Any other table
// is looked up, from `entries`: the three tables side by side, entry i holding B, G and R's
// entries i in bytes 0, 1 and 2, as a pixel holds them.
struct Tone {
  bool red_kept;
  bool green_kept;
  bool blue_kept;
  bool identity;
  bool bent = false;
  std::int32_t red_times = 0;
  std::int32_t green_times = 0;
  std::int32_t blue_times = 0;
  std::array<std::int32_t, 256> entries{};
};

// The fixed-point rounding of byte v times `times` / 2^16, bounded to 255.
constexpr std::int32_t kFixedHalf = 1 << 15;
constexpr int kFixedShift = 16;

std::int32_t fixed_product(std::int32_t v, std::int32_t times) {
  return std::min((v * times + kFixedHalf) >> kFixedShift, 255);
}

// A multiplier near scale x 2^16 whose fixed-point product gives every entry of the table, or 0.
std::int32_t straight_line(const std::array<std::uint8_t, 256>& table, float scale) {
  if (!(scale > 0.0f && scale < 2.0f)) return 0;
  const auto near = static_cast<std::int32_t>(std::lround(double{scale} * (1 << kFixedShift)));
  for (std::int32_t d = 0; d <= 8; ++d)
    for (const std::int32_t times : {near - d, near + d}) {
      bool all = times > 0;
      for (std::int32_t v = 0; all && v < 256; ++v)
        all = fixed_product(v, times) == table[static_cast<std::size_t>(v)];
      if (all) return times;
    }
  return 0;
}

Tone tone_of(const Tables& tables, float gain, float red, float blue) {
  const bool r = is_identity(tables.r), g = is_identity(tables.g), b = is_identity(tables.b);
  Tone tone{r, g, b, r && g && b};
  for (std::size_t i = 0; i < 256; ++i)
    tone.entries[i] = tables.b[i] | tables.g[i] << 8 | tables.r[i] << 16;
  if (gain == 1.0f) {
    tone.red_times = straight_line(tables.r, red);
    tone.green_times = straight_line(tables.g, 1.0f);
    tone.blue_times = straight_line(tables.b, blue);
  }
  tone.bent =
      (!r && tone.red_times == 0) || (!g && tone.green_times == 0) || (!b && tone.blue_times == 0);
  return tone;
}

float red_gain(float warmth) {
  return 1.0f + kWarmthShift * warmth;
}

float blue_gain(float warmth) {
  return 1.0f - kWarmthShift * warmth;
}

// Whether the smoothing takes its eight lanes, and its sixteen where the processor has AVX-512.
detail::WideVectors wide_switch;
detail::WideVectors widest_switch;

bool wide_vectors() {
  return wide_switch.on();
}

// ---- box filter ----

// Sum of the window around sample i of a line (samples i - radius .. i + radius, edges
// repeated); at(k) reads sample k. A window wider than the line counts its repeated edge values
// instead of walking them, so any radius costs at most one pass over the line.
template <typename At>
float window_at(std::uint32_t i, std::uint32_t len, std::uint32_t radius, At&& at) {
  const std::int64_t lo = std::int64_t{i} - radius;
  const std::int64_t hi = std::int64_t{i} + radius;
  const std::int64_t last = std::int64_t{len} - 1;
  float sum = 0.0f;
  if (radius < len) {
    for (std::int64_t k = lo; k <= hi; ++k)
      sum += at(static_cast<std::size_t>(std::clamp(k, std::int64_t{0}, last)));
    return sum;
  }
  if (len == 1) return (2.0f * static_cast<float>(radius) + 1.0f) * at(0);
  // Samples up to 0 read the first value, from len - 1 on the last.
  for (std::int64_t k = std::max<std::int64_t>(lo, 1); k <= std::min(hi, last - 1); ++k)
    sum += at(static_cast<std::size_t>(k));
  sum += static_cast<float>(std::min<std::int64_t>(hi, 0) - lo + 1) * at(0);
  sum += static_cast<float>(hi - std::max(lo, last) + 1) * at(len - 1);
  return sum;
}

using detail::Slide;
using detail::slide;

// A window sum's mean is the sum times 1 / (2 radius + 1): the passes then never wait on a
// divider, and the 32-bit mean stays within a unit in the last place of the quotient.
float box_scale(std::uint32_t radius) {
  return static_cast<float>(1.0 / (2.0 * radius + 1.0));
}

// Running box mean along one line of `len` samples, src[k * step] to dst[k * out_step]. The sum
// is kept in 32 bits and started afresh every kBoxRestart samples, so its rounding never
// gathers over more than a few dozen steps. Every other form of the passes gives each value
// exactly these operations in this order.
void line_mean(const float* src, std::size_t step, float* dst, std::size_t out_step,
               std::uint32_t len, std::uint32_t radius) {
  const float scale = box_scale(radius);
  const auto at = [&](std::size_t k) { return src[k * step]; };
  float sum = 0.0f;
  for (std::uint32_t i = 0; i < len; ++i) {
    if (i % kBoxRestart == 0) sum = window_at(i, len, radius, at);
    const Slide s = slide(i, len, radius);
    dst[i * out_step] = sum * scale;
    sum += src[s.enter * step];
    sum -= src[s.leave * step];
  }
}

// The plane's size in values when the plane holds it, else 0.
std::size_t plane_values(std::size_t available, std::uint32_t width, std::uint32_t height,
                         std::uint32_t channels) {
  if (width == 0 || height == 0 || channels == 0) return 0;
  const std::uint64_t samples = std::uint64_t{width} * height;
  if (samples > available / channels) return 0;
  return static_cast<std::size_t>(samples * channels);
}

// ---- pixels and samples ----

// Where output coordinate i samples a half-size axis of `half` samples: centres aligned,
// bounded to the plane, mixing the two nearest samples (the second by share f).
struct Tap {
  std::uint32_t i0;
  std::uint32_t i1;
  float f;
};

Tap half_tap(std::uint32_t i, std::uint32_t half) {
  const float s =
      std::clamp((static_cast<float>(i) + 0.5f) * 0.5f - 0.5f, 0.0f, static_cast<float>(half - 1));
  const float base = std::floor(s);
  const std::uint32_t i0 = std::min(core::saturate_cast<std::uint32_t>(base), half - 1);
  return {i0, std::min(i0 + 1, half - 1), s - base};
}

// The two frame rows the half-size row y averages.
struct BlockRows {
  const std::uint8_t* top;
  const std::uint8_t* bottom;
};

BlockRows block_rows(const VideoFrame& frame, std::size_t y) {
  const std::size_t y0 = 2 * y;
  const std::size_t y1 = std::min<std::size_t>(y0 + 1, frame.height - 1);
  return {frame.data.data() + y0 * frame.stride, frame.data.data() + y1 * frame.stride};
}

std::size_t block_column(std::size_t x, std::uint32_t width, std::size_t k) {
  return std::min<std::size_t>(2 * x + k, std::size_t{width} - 1);
}

// ---- the smoothing's kernels, in four, eight and sixteen lanes ----

namespace narrow {

struct Lanes {
  static constexpr std::size_t n = 4;
  using F = Float4;
  using I = Int4;
  using U = UInt4;
  using S = Float4;
  // Of 2n pixels in a row (a the first n, b the rest): the even ones and the odd ones.
  static U evens(U a, U b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6); }
  static U odds(U a, U b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7); }
  // The even and the odd pixels woven back together: the first n, then the rest.
  static U weave_low(U even, U odd) { return __builtin_shufflevector(even, odd, 0, 4, 1, 5); }
  static U weave_high(U even, U odd) { return __builtin_shufflevector(even, odd, 2, 6, 3, 7); }
  static bool none(I mask) { return _mm_movemask_ps(reinterpret_cast<__m128>(mask)) == 0; }
  // a > b ? a : b and a < b ? a : b, lane by lane (NaN in a gives b).
  static F max(F a, F b) { return _mm_max_ps(a, b); }
  static F min(F a, F b) { return _mm_min_ps(a, b); }
  // x / d, with d a divisor known ahead; four lanes have no fused multiply-add, so they divide.
  static F quotient(F x, float d) { return x / d; }
  static F byte_unit(F x) { return x / 255.0f; }
  static void transpose(F& a, F& b, F& c, F& d) {
    const F t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const F t1 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const F t2 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const F t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    c = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
  }
  // Eight values of n samples (a vector per value) to n working samples of eight lanes.
  static void to_samples(const F (&values)[8], float* out) {
    F low[4] = {values[0], values[1], values[2], values[3]};
    F high[4] = {values[4], values[5], values[6], values[7]};
    transpose(low[0], low[1], low[2], low[3]);
    transpose(high[0], high[1], high[2], high[3]);
    for (std::size_t j = 0; j < n; ++j) {
      std::memcpy(out + 8 * j, &low[j], sizeof(F));
      std::memcpy(out + 8 * j + 4, &high[j], sizeof(F));
    }
  }
  // n working samples to eight values of n samples.
  static void to_channels(const float* in, F (&values)[8]) {
    for (std::size_t j = 0; j < n; ++j) {
      std::memcpy(&values[j], in + 8 * j, sizeof(F));
      std::memcpy(&values[4 + j], in + 8 * j + 4, sizeof(F));
    }
    transpose(values[0], values[1], values[2], values[3]);
    transpose(values[4], values[5], values[6], values[7]);
  }
};

#include "appearance_lanes.h"

}  // namespace narrow

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace wide {

#include "lane_transpose.h"

using Float8 = float __attribute__((vector_size(32)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
using UInt8 = std::uint32_t __attribute__((vector_size(32)));

struct Lanes {
  static constexpr std::size_t n = 8;
  using F = Float8;
  using I = Int8;
  using U = UInt8;
  using S = Float8;
  static U evens(U a, U b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14); }
  static U odds(U a, U b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15); }
  static U weave_low(U even, U odd) {
    return __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11);
  }
  static U weave_high(U even, U odd) {
    return __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15);
  }
  static bool none(I mask) { return _mm256_movemask_ps(reinterpret_cast<__m256>(mask)) == 0; }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  // x / d rounded as the division rounds it, without the divider, for d > 0 known ahead and x
  // zero or of a magnitude from 2^-100 on (the callers' values are all below 2^10).
  [[gnu::always_inline]] static F quotient(F x, float d) {
    return reinterpret_cast<F>(
        detail::exact_quotient(reinterpret_cast<__m256>(x), detail::reciprocal8(d)));
  }
  // A byte value x (a whole number, 0 to 255) / 255 as the division rounds it, in two steps
  // instead of the quotient's five: x times 1 / 255 held as the sum of two floats, rounded once.
  // For each of the 256 bytes this is the correctly rounded quotient.
  [[gnu::always_inline]] static F byte_unit(F x) {
    const __m256 v = reinterpret_cast<__m256>(x);
    const __m256 low = _mm256_mul_ps(v, _mm256_set1_ps(kByteUnitLow));
    return reinterpret_cast<F>(_mm256_fmadd_ps(v, _mm256_set1_ps(kByteUnitHigh), low));
  }
  // Rows become columns: element j of row i goes to element i of row j.
  [[gnu::always_inline]] static void transpose(F& r0, F& r1, F& r2, F& r3, F& r4, F& r5, F& r6,
                                               F& r7) {
    const auto pairs = [](F a, F b, F & low, F & high) __attribute__((always_inline)) {
      low = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
      high = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
    };
    const auto quads = [](F a, F b, F & low, F & high) __attribute__((always_inline)) {
      low = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
      high = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
    };
    const auto halves = [](F a, F b, F & low, F & high) __attribute__((always_inline)) {
      low = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
      high = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    };
    transpose_rows(r0, r1, r2, r3, r4, r5, r6, r7, pairs, quads, halves);
  }
  // Row j of the transposed values is sample j.
  [[gnu::always_inline]] static void to_samples(const F (&values)[8], float* out) {
    transposed_out<Lanes>(
        values, [out](std::size_t j, F row)
                    __attribute__((always_inline)) { std::memcpy(out + 8 * j, &row, sizeof row); });
  }
  [[gnu::always_inline]] static void to_channels(const float* in, F (&values)[8]) {
    transposed_in<Lanes>(
        values, [in](std::size_t j) __attribute__((always_inline)) {
          F row;
          std::memcpy(&row, in + 8 * j, sizeof row);
          return row;
        });
  }
};

#include "appearance_lanes.h"

}  // namespace wide

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push( \
    __attribute__((target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl")
#endif

namespace widest {

#include "lane_transpose.h"

using Float16 = float __attribute__((vector_size(64)));
using Int16 = std::int32_t __attribute__((vector_size(64)));
using UInt16 = std::uint32_t __attribute__((vector_size(64)));
using Float8 = float __attribute__((vector_size(32)));

// Sixteen lanes: the formulas and the blend take twice the pixels per instruction, and a
// transpose turns sixteen samples round in the shuffles that eight take on eight lanes. The row
// box filter moves a working sample's eight lanes as one eight-lane vector, as on eight lanes.
struct Lanes {
  static constexpr std::size_t n = 16;
  using F = Float16;
  using I = Int16;
  using U = UInt16;
  using S = Float8;
  static U evens(U a, U b) {
    return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  }
  static U odds(U a, U b) {
    return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  }
  static U weave_low(U even, U odd) {
    return __builtin_shufflevector(even, odd, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7,
                                   23);
  }
  static U weave_high(U even, U odd) {
    return __builtin_shufflevector(even, odd, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30,
                                   15, 31);
  }
  static bool none(I mask) {
    const auto m = reinterpret_cast<__m512i>(mask);
    return _mm512_test_epi32_mask(m, m) == 0;
  }
  // Through the masked forms with every lane set: g++ 12 warns about the undefined lanes that the
  // plain ones pass.
  static F max(F a, F b) { return _mm512_mask_max_ps(a, 0xFFFF, a, b); }
  static F min(F a, F b) { return _mm512_mask_min_ps(a, 0xFFFF, a, b); }
  // As on eight lanes: the quotient rounded as the division rounds it, and a byte over 255.
  [[gnu::always_inline]] static F quotient(F x, float d) {
    return reinterpret_cast<F>(
        detail::exact_quotient(reinterpret_cast<__m512>(x), detail::reciprocal16(d)));
  }
  [[gnu::always_inline]] static F byte_unit(F x) {
    const __m512 v = reinterpret_cast<__m512>(x);
    const __m512 low = _mm512_mul_ps(v, _mm512_set1_ps(kByteUnitLow));
    return reinterpret_cast<F>(_mm512_fmadd_ps(v, _mm512_set1_ps(kByteUnitHigh), low));
  }
  // The eight-lane transpose in each half of the rows: element j of row i's half goes to
  // element i of row j's half.
  [[gnu::always_inline]] static void transpose(F& r0, F& r1, F& r2, F& r3, F& r4, F& r5, F& r6,
                                               F& r7) {
    const auto pairs = [](F a, F b, F & low, F & high) __attribute__((always_inline)) {
      low = __builtin_shufflevector(a, b, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
      high =
          __builtin_shufflevector(a, b, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    };
    const auto quads = [](F a, F b, F & low, F & high) __attribute__((always_inline)) {
      low = __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
      high =
          __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    };
    const auto halves = [](F a, F b, F & low, F & high) __attribute__((always_inline)) {
      low = __builtin_shufflevector(a, b, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
      high =
          __builtin_shufflevector(a, b, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    };
    transpose_rows(r0, r1, r2, r3, r4, r5, r6, r7, pairs, quads, halves);
  }
  // Row j of the transposed values holds sample j in its low half and sample j + 8 in its high.
  [[gnu::always_inline]] static void to_samples(const F (&values)[8], float* out) {
    transposed_out<Lanes>(
        values, [out](std::size_t j, F row) __attribute__((always_inline)) {
          const Float8 low = __builtin_shufflevector(row, row, 0, 1, 2, 3, 4, 5, 6, 7);
          const Float8 high = __builtin_shufflevector(row, row, 8, 9, 10, 11, 12, 13, 14, 15);
          std::memcpy(out + 8 * j, &low, sizeof low);
          std::memcpy(out + 8 * (j + 8), &high, sizeof high);
        });
  }
  [[gnu::always_inline]] static void to_channels(const float* in, F (&values)[8]) {
    transposed_in<Lanes>(
        values, [in](std::size_t j) __attribute__((always_inline)) {
          Float8 low, high;
          std::memcpy(&low, in + 8 * j, sizeof low);
          std::memcpy(&high, in + 8 * (j + 8), sizeof high);
          return F{__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                           14, 15)};
        });
  }
};

#include "appearance_lanes.h"

}  // namespace widest

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The smoothing's passes on one lane set.
struct Kernels {
  void (*stream_frame)(VideoFrame&, const VideoFrame&, const SmoothPlan&, const Tables&,
                       const Tone&, Workspace&);
  void (*coefficient_block)(const VideoFrame&, const SmoothPlan&, float*, Workspace&, std::uint32_t,
                            std::uint32_t, bool);
  void (*blend_band)(VideoFrame&, const VideoFrame&, const float*, const SmoothPlan&, const Tables&,
                     const Tone&, Workspace&, std::uint32_t, std::uint32_t);
};

// The widest lane set the processor has and the tests allow.
Kernels lane_kernels() {
  static const bool has_avx512 =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
      __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  if (!wide_vectors())
    return {&narrow::stream_frame, &narrow::coefficient_block, &narrow::blend_band};
  if (has_avx512 && widest_switch.on())
    return {&widest::stream_frame, &widest::coefficient_block, &widest::blend_band};
  return {&wide::stream_frame, &wide::coefficient_block, &wide::blend_band};
}

// ---- plain forms ----

void blend_plain(VideoFrame& frame, const float* coefficients, const SmoothPlan& plan,
                 const Tables& tables) {
  const std::size_t half_row = std::size_t{plan.half_width} * kCoefficients;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const Tap ty = half_tap(y, plan.half_height);
    const float* r0 = coefficients + ty.i0 * half_row;
    const float* r1 = coefficients + ty.i1 * half_row;
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const Tap tx = half_tap(x, plan.half_width);
      // Between rows first, then between columns.
      float s[kCoefficients];
      for (std::size_t c = 0; c < kCoefficients; ++c) {
        const std::size_t left = tx.i0 * kCoefficients + c;
        const std::size_t right = tx.i1 * kCoefficients + c;
        s[c] = narrow::lerp(narrow::lerp(r0[left], r1[left], ty.f),
                            narrow::lerp(r0[right], r1[right], ty.f), tx.f);
      }
      narrow::blend_pixel(frame.data.data() + y * frame.stride + std::size_t{x} * 4, s, plan.mix,
                          tables);
    }
  }
}

}  // namespace

// ---- the low-light curve and the tables ----

float light_gain(float mean) {
  const float m = std::isnan(mean) ? 0.5f : std::clamp(mean, kDarkestMean, 1.0f);
  if (m >= kLightTarget) return 1.0f;
  return std::clamp(kLightTarget * (1.0f - m) / (0.55f * m), 1.0f, kLightMaxGain);
}

float light_curve(float x, float gain) {
  return x * gain / (1.0f + (gain - 1.0f) * x);
}

Tables make_tables(float gain, float warmth) {
  const float red = red_gain(warmth);
  const float blue = blue_gain(warmth);
  Tables t;
  for (std::size_t i = 0; i < 256; ++i) {
    const float c = light_curve(static_cast<float>(i) / 255.0f, gain);
    t.r[i] = narrow::colour_byte(c * red);
    t.g[i] = narrow::colour_byte(c);
    t.b[i] = narrow::colour_byte(c * blue);
  }
  return t;
}

SmoothPlan smooth_plan(std::uint32_t width, std::uint32_t height, float smoothing) {
  const float sigma = kSigmaLow + kSigmaSpan * smoothing;
  return {
      .half_width = width / 2 + width % 2,
      .half_height = height / 2 + height % 2,
      .radius = std::max(1u, core::round_saturate<std::uint32_t>(kSmoothRadiusShare * height)),
      .epsilon = sigma * sigma,
      .mix = kMixLow + kMixSpan * smoothing,
  };
}

// ---- measures ----

namespace {

// The terms of a row's samples (every eighth pixel) from sample x on, four at a time, each in
// the same IEEE operations as one at a time, added to the sum in the row's order: the divisions
// go side by side, and only the sum waits on each term in turn. Answers the first sample left.
__attribute__((target("avx2"))) std::size_t add_brightness4(const std::uint8_t* row,
                                                            const std::uint8_t* next,
                                                            std::size_t width, double& sum) {
  const __m256d blue = _mm256_set1_pd(0.114);
  const __m256d green = _mm256_set1_pd(0.587);
  const __m256d red = _mm256_set1_pd(0.299);
  const __m256d full = _mm256_set1_pd(255.0);
  const __m128i byte = _mm_set1_epi32(0xff);
  std::size_t x = 0;
  for (; x + 24 < width; x += 32) {
    __builtin_prefetch(next + 4 * x);
    __builtin_prefetch(next + 4 * x + 64);
    const auto pixel = [&](std::size_t i) {
      std::int32_t v;
      std::memcpy(&v, row + 4 * (x + i), 4);
      return v;
    };
    const __m128i px = _mm_setr_epi32(pixel(0), pixel(8), pixel(16), pixel(24));
    const __m256d b = _mm256_cvtepi32_pd(_mm_and_si128(px, byte));
    const __m256d g = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(px, 8), byte));
    const __m256d r = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(px, 16), byte));
    const __m256d term =
        _mm256_div_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(blue, b), _mm256_mul_pd(green, g)),
                                    _mm256_mul_pd(red, r)),
                      full);
    alignas(32) double terms[4];
    _mm256_store_pd(terms, term);
    sum += terms[0];
    sum += terms[1];
    sum += terms[2];
    sum += terms[3];
  }
  return x;
}

}  // namespace

float mean_brightness(const VideoFrame& frame) {
  if (!detail::holds_rows(frame, false)) return 0.0f;
  const bool wide = wide_vectors();
  double sum = 0.0;
  for (std::size_t y = 0; y < frame.height; y += 8) {
    const std::uint8_t* row = frame.data.data() + y * frame.stride;
    // The next sampled row is asked for while this one is summed: the sum waits on each term in
    // turn, so the loads alone would keep too few lines on their way.
    const std::uint8_t* next = y + 8 < frame.height ? row + 8 * frame.stride : row;
    const std::size_t from = wide ? add_brightness4(row, next, frame.width, sum) : 0;
    for (std::size_t x = from; x < frame.width; x += 8) {
      const std::uint8_t* px = row + 4 * x;
      __builtin_prefetch(next + 4 * x);
      sum += (0.114 * px[0] + 0.587 * px[1] + 0.299 * px[2]) / 255.0;
    }
  }
  const std::uint64_t across = (std::uint64_t{frame.width} + 7) / 8;
  const std::uint64_t down = (std::uint64_t{frame.height} + 7) / 8;
  return static_cast<float>(sum / static_cast<double>(across * down));
}

float skin_weight(float r, float g, float b) {
  return narrow::skin_of(r, g, b);
}

// ---- the guided filter's steps ----

std::vector<float> half_moments(const VideoFrame& frame) {
  if (!detail::holds_rows(frame, false)) return {};
  const SmoothPlan plan = smooth_plan(frame.width, frame.height, 0.0f);
  std::vector<float> moments(std::size_t{plan.half_width} * plan.half_height * kMoments);
  for (std::size_t y = 0; y < plan.half_height; ++y) {
    const BlockRows b = block_rows(frame, y);
    for (std::size_t x = 0; x < plan.half_width; ++x)
      narrow::moments_of(b, x, frame.width, moments.data() + (y * plan.half_width + x) * kMoments);
  }
  return moments;
}

std::vector<float> guided_coefficients(std::span<const float> moments, float epsilon) {
  const std::size_t samples = moments.size() / kMoments;
  std::vector<float> coefficients(samples * kCoefficients);
  for (std::size_t i = 0; i < samples; ++i) {
    const float* m = moments.data() + i * kMoments;
    float* out = coefficients.data() + i * kCoefficients;
    for (std::size_t c = 0; c < 3; ++c) {
      const narrow::Guided<float> g = narrow::guided(m[c], m[3 + c], epsilon);
      out[c] = g.a;
      out[kOffsets + c] = g.b;
    }
    out[kSkin] = narrow::skin_of(m[0], m[1], m[2]);
  }
  return coefficients;
}

// ---- box filter ----

void box_filter(std::span<float> plane, std::vector<float>& scratch, std::uint32_t width,
                std::uint32_t height, std::uint32_t channels, std::uint32_t radius) {
  const std::size_t count = plane_values(plane.size(), width, height, channels);
  if (count == 0 || radius == 0) return;
  scratch.resize(count);
  float* values = plane.data();
  float* across = scratch.data();
  const std::size_t row_len = std::size_t{width} * channels;
  parallel::for_rows(height, [&](std::size_t first, std::size_t end) {
    for (std::size_t y = first; y < end; ++y)
      for (std::size_t c = 0; c < channels; ++c)
        line_mean(values + y * row_len + c, channels, across + y * row_len + c, channels, width,
                  radius);
  });
  // Down the columns in blocks of kBoxRestart rows and bands of columns, a band's sums side by
  // side in lanes.
  constexpr std::size_t kBand = 256;
  const std::size_t bands = (row_len + kBand - 1) / kBand;
  const std::size_t blocks = (std::size_t{height} + kBoxRestart - 1) / kBoxRestart;
  const float scale = box_scale(radius);
  parallel::for_rows(
      blocks * bands,
      [&](std::size_t first, std::size_t end) {
        alignas(16) float sums[kBand];
        for (std::size_t task = first; task < end; ++task) {
          const auto y0 = static_cast<std::uint32_t>(task / bands * kBoxRestart);
          const std::uint32_t y1 = std::min(y0 + kBoxRestart, height);
          const std::size_t x0 = task % bands * kBand;
          const std::size_t n = std::min(kBand, row_len - x0);
          const auto row = [&](std::size_t k) { return across + k * row_len + x0; };
          narrow::window_rows(sums, n, y0, height, radius, row);
          for (std::uint32_t i = y0; i < y1; ++i) {
            float* out = values + i * row_len + x0;
            for (std::size_t j = 0; j < n; ++j) out[j] = sums[j] * scale;
            const Slide s = slide(i, height, radius);
            narrow::slide_sums(sums, row(s.enter), row(s.leave), n);
          }
        }
      },
      4);
}

void box_filter_plain(std::span<float> plane, std::uint32_t width, std::uint32_t height,
                      std::uint32_t channels, std::uint32_t radius) {
  const std::size_t count = plane_values(plane.size(), width, height, channels);
  if (count == 0 || radius == 0) return;
  std::vector<float> across(count);
  const std::size_t row_len = std::size_t{width} * channels;
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t c = 0; c < channels; ++c)
      line_mean(plane.data() + y * row_len + c, channels, across.data() + y * row_len + c, channels,
                width, radius);
  for (std::size_t x = 0; x < row_len; ++x)
    line_mean(across.data() + x, row_len, plane.data() + x, row_len, height, radius);
}

// ---- tables ----

void allow_wide_vectors(bool allowed) {
  wide_switch.allow(allowed);
}

void allow_widest_vectors(bool allowed) {
  widest_switch.allow(allowed);
}

void apply_luts(VideoFrame& frame, const Tables& tables) {
  // Rows that overlap would be mapped twice.
  if (!detail::holds_rows(frame, true)) return;
  if (is_identity(tables)) return;
  parallel::for_rows(frame.height, [&](std::size_t first, std::size_t end) {
    for (std::size_t y = first; y < end; ++y) {
      std::uint8_t* px = frame.data.data() + y * frame.stride;
      for (std::uint32_t x = 0; x < frame.width; ++x, px += 4) look_up(px, tables);
    }
  });
}

// ---- Look ----

void Look::reset_light() {
  gain_ = 1.0f;
  light_clock_.reset();
}

std::optional<Tables> Look::step(const VideoFrame& frame, const core::Appearance& a) {
  // Rows that overlap cannot be touched up in place; such a frame counts as one without pixels.
  if (!detail::holds_rows(frame, true)) {
    reset_light();
    return std::nullopt;
  }
  if (a.low_light) {
    const float target = light_gain(mean_brightness(frame));
    const double dt = clock::ease_step(light_clock_, frame.timestamp, kLongestStep, 0.0);
    const double from = std::max(gain_, 1.0f);
    gain_ = static_cast<float>(from + (1.0 - std::exp(-dt / kLightSeconds)) * (target - from));
  } else {
    reset_light();
    if (!changes_frames(a)) return std::nullopt;
  }
  return make_tables(gain_, a.warmth);
}

bool Look::changes_frames(const core::Appearance& appearance) {
  const core::Appearance a = appearance.clamped();
  return a.low_light || a.smoothing > kThreshold || std::fabs(a.warmth) > kThreshold;
}

void Look::apply(VideoFrame& frame, const core::Appearance& appearance) {
  touch_up(frame, frame, appearance.clamped());
}

std::optional<VideoFrame> Look::apply_from(const VideoFrame& source,
                                           const core::Appearance& appearance) {
  const core::Appearance a = appearance.clamped();
  if (!(a.smoothing > kThreshold) || !detail::holds_rows(source, true)) return std::nullopt;
  VideoFrame frame = VideoFrame::new_bgra_unset(source.width, source.height, source.timestamp);
  touch_up(frame, source, a);
  return frame;
}

void Look::touch_up(VideoFrame& frame, const VideoFrame& from, const core::Appearance& a) {
  const bool smooth = a.smoothing > kThreshold;
  const Kernels lanes = lane_kernels();
  if (!smooth || tbb::this_task_arena::max_concurrency() == 1 || !detail::holds_rows(from, true)) {
    const std::optional<Tables> tables = step(from, a);
    if (!tables) return;
    // (apply_from comes here only to smooth: the tables alone map the frame in place.)
    if (!smooth) {
      apply_luts(frame, *tables);
      return;
    }
    // One worker gains nothing from the plane: the rows stream through rings in its cache.
    lanes.stream_frame(frame, from, smooth_plan(frame.width, frame.height, a.smoothing), *tables,
                       tone_of(*tables, gain_, red_gain(a.warmth), blue_gain(a.warmth)),
                       workspaces_.local());
    return;
  }
  const SmoothPlan plan = smooth_plan(frame.width, frame.height, a.smoothing);
  // The tables and the low-light step are made by the first worker to blend, while the others
  // may still make coefficients: that stage reads no table and changes no pixel, so the mean
  // brightness still samples the frame as it came, and no piece is blended before them.
  std::optional<Tables> tables;
  std::optional<Tone> tone;
  tables_mark_.start(1);
  const auto have_tables = [&] {
    tables_mark_.await(0, [&] {
      tables = step(from, a);
      tone = tone_of(*tables, gain_, red_gain(a.warmth), blue_gain(a.warmth));
    });
  };
  coefficients_.resize(std::size_t{plan.half_width} * plan.half_height * kSampleLanes);
  // Both stages over blocks of kBoxRestart half-size rows in one pass, each block's working rows
  // kept in its worker's cache: moments to coefficients, then the coefficients' filter and the
  // blend, which reads coefficient rows of the neighbouring blocks.
  const std::uint32_t hh = plan.half_height;
  const std::size_t blocks = (std::size_t{hh} + kBoxRestart - 1) / kBoxRestart;
  const auto rows_of = [&](std::size_t b) {
    const auto y0 = static_cast<std::uint32_t>(b * kBoxRestart);
    return std::pair{y0, std::min(y0 + kBoxRestart, hh)};
  };
  // Each block is made once, by the first worker to take it.
  block_marks_.start(blocks);
  piece_marks_.start(blocks);
  float* plane = coefficients_.data();
  const auto make = [&](std::size_t b, Workspace& ws, bool follows) {
    const auto [y0, y1] = rows_of(b);
    lanes.coefficient_block(from, plan, plane, ws, y0, y1, follows);
  };
  // A block another worker is making is waited for; one nobody has taken yet, of a worker not
  // started or still on its own blocks, is made here.
  const auto wait_made = [&](std::size_t b, Workspace& ws) {
    block_marks_.await(b, [&] { make(b, ws, false); });
  };
  // The blend goes in pieces of a block's rows, each a row below its block ([pK + 1, (p + 1)K + 1),
  // the first from row 0), so that a piece's sums start afresh where its rows' sums do; each
  // piece is blended once, by the first worker to take it. A piece reads the coefficient rows
  // from the radius above its sums' start to the radius below its end, and changes frame rows
  // whose moments the blocks of those rows read, a row beyond either end: it is blended once all
  // of those blocks are made.
  const auto piece_rows = [&](std::size_t p) {
    const std::uint32_t y0 = p == 0 ? 0 : static_cast<std::uint32_t>(p * kBoxRestart + 1);
    return std::pair{y0, std::min(static_cast<std::uint32_t>((p + 1) * kBoxRestart + 1), hh)};
  };
  const std::uint32_t reach = plan.radius + 1;
  const auto blocks_read = [&](std::size_t p) {
    const auto [y0, y1] = piece_rows(p);
    const std::uint32_t start = y0 == 0 ? 0 : (y0 - 1) - (y0 - 1) % kBoxRestart;
    const std::uint32_t low = start > reach ? start - reach : 0;
    const std::uint32_t high = std::min(y1 + reach, hh);
    return std::pair{std::size_t{low / kBoxRestart},
                     (std::size_t{high} + kBoxRestart - 1) / kBoxRestart};
  };
  const auto ready = [&](std::size_t p) {
    const auto [b0, b1] = blocks_read(p);
    for (std::size_t b = b0; b < b1; ++b)
      if (!block_marks_.done(b)) return false;
    return true;
  };
  const auto empty = [&](std::size_t p) {
    const auto [y0, y1] = piece_rows(p);
    return y0 >= y1;
  };
  // Whether the piece was blended here.
  const auto blend = [&](std::size_t p, Workspace& ws) {
    if (empty(p) || !piece_marks_.take(p)) return false;
    const auto [y0, y1] = piece_rows(p);
    const auto [b0, b1] = blocks_read(p);
    for (std::size_t b = b0; b < b1; ++b) wait_made(b, ws);
    have_tables();
    lanes.blend_band(frame, from, plane, plan, *tables, *tone, ws, y0, y1);
    return true;
  };
  // Each worker takes one run of neighbouring blocks, as even as whole blocks allow, and makes
  // their coefficients (a block mostly goes on with the rows its predecessor made). It then
  // blends its own pieces that read only its blocks; then, of its last piece (which reads the
  // next worker's first block), its first (the previous worker's last) and any other piece still
  // left, those whose blocks are made, as they come; only when none is ready does it wait on
  // one (or make the blocks nobody has taken). No worker waits for the whole plane or on a
  // block while a piece is ready, and one with fewer blocks takes over the blend of others'.
  parallel::for_rows(
      blocks,
      [&](std::size_t first, std::size_t end) {
        Workspace& ws = workspaces_.local();
        bool after_mine = false;  // block b - 1 was made here, just before
        for (std::size_t b = first; b < end; ++b) {
          const bool mine = block_marks_.take(b);
          if (mine) {
            make(b, ws, after_mine);
            block_marks_.finish(b);
          }
          after_mine = mine;
        }
        for (std::size_t p = first + 1; p + 1 < end; ++p) blend(p, ws);
        // Its last and first pieces, then every piece in order.
        const auto nth = [&](std::size_t k) { return k == 0 ? end - 1 : k == 1 ? first : k - 2; };
        for (;;) {
          bool left = false, blended = false;
          for (std::size_t k = 0; k < blocks + 2; ++k) {
            const std::size_t p = nth(k);
            if (empty(p) || !piece_marks_.untaken(p)) continue;
            left = true;
            if (ready(p)) blended = blend(p, ws) || blended;
          }
          if (!left) break;
          for (std::size_t k = 0; !blended && k < blocks + 2; ++k) blended = blend(nth(k), ws);
        }
      },
      1);
  // (Every frame steps the low-light state, blended or not.)
  have_tables();
}

void Look::apply_plain(VideoFrame& frame, const core::Appearance& appearance) {
  const core::Appearance a = appearance.clamped();
  const std::optional<Tables> tables = step(frame, a);
  if (!tables) return;
  if (!(a.smoothing > kThreshold)) {
    apply_luts(frame, *tables);
    return;
  }
  const SmoothPlan plan = smooth_plan(frame.width, frame.height, a.smoothing);
  const std::uint32_t wh = plan.half_width;
  const std::uint32_t hh = plan.half_height;
  std::vector<float> moments = half_moments(frame);
  box_filter_plain(moments, wh, hh, kMoments, plan.radius);
  std::vector<float> coefficients = guided_coefficients(moments, plan.epsilon);
  box_filter_plain(coefficients, wh, hh, kCoefficients, plan.radius);
  blend_plain(frame, coefficients.data(), plan, *tables);
}

}  // namespace orvanta::engine::appearance
