#include "orvanta/engine/matte.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <immintrin.h>

#include <tbb/task_arena.h>

#include "box_window.h"
#include "exact_quotient.h"
#include "frame_bounds.h"
#include "orvanta/core/numeric.h"
#include "orvanta/engine/parallel.h"
#include "pack_bytes.h"
#include "wide_vectors.h"

namespace orvanta::engine::matte {
namespace {

// Time step of a first mask, or of a timestamp that did not advance: one frame at 30 fps.
constexpr float kDefaultStepMs = 33.333f;
// Changes up to this are confidence noise; from kBigChange on a change is taken as real.
constexpr float kNoise = 0.04f;
constexpr float kBigChange = 0.18f;
// Where the picture moved, a large change follows with this time constant.
constexpr float kFastMs = 2.0f;
// A still region's large change joins the person over this many steadiness time constants and
// leaves it over kLeaveFactor.
constexpr float kJoinFactor = 25.0f;
constexpr float kLeaveFactor = 3.0f;
// Grey-level differences (0..255) between which a cell counts as moving, and the motion memory.
constexpr float kMotionLow = 5.0f;
constexpr float kMotionHigh = 15.0f;
constexpr float kMotionMemoryMs = 50.0f;
// Masks with a side beyond the largest frame are taken as empty rather than filled.
constexpr std::uint32_t kMaxMaskSide = VideoFrame::kMaxSide;
constexpr std::uint32_t kMaxGridSide = kMaxMaskSide / 4;

// Hermite step from a to b; an empty or reversed span is a hard step at a.
float smoothstep(float a, float b, float x) {
  if (!(b > a)) return x < a ? 0.0f : 1.0f;
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Value of one slider through its anchors at 0, 0.5 and 1; 0.5 gives the middle exactly.
float anchor(float n, float low, float middle, float high) {
  if (n < 0.5f) return low + (middle - low) * (2.0f * n);
  return middle + (high - middle) * (2.0f * (n - 0.5f));
}

// The filter's time step: at least 1 ms, NaN 1.
float step_ms(float elapsed_ms) {
  return std::isnan(elapsed_ms) ? 1.0f : std::max(elapsed_ms, 1.0f);
}

bool well_formed(const LumaGrid& grid) {
  return grid.width > 0 && grid.height > 0 &&
         grid.cells.size() == std::size_t{grid.width} * grid.height;
}

// The cells within `reach` of one cell, cut at the grid's edges.
struct Window {
  std::size_t x0, x1, y0, y1;
  std::size_t cells() const { return (x1 - x0) * (y1 - y0); }
  // Calls visit(index) for each cell of the window in row-major order.
  template <typename Visit>
  void visit(std::size_t width, Visit&& fn) const {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) fn(y * width + x);
  }
};

// Grids of up to this many cells are walked on the calling thread, which costs less than waking
// the workers for them.
constexpr std::size_t kSerialGridCells = 1 << 14;

// Calls body(begin, end) over disjoint ranges covering the rows of a width x height grid: all at
// once when the grid is small, else spread over the workers.
template <typename Body>
void grid_rows(std::size_t width, std::size_t height, Body&& body) {
  if (width * height <= kSerialGridCells) {
    if (height > 0) body(std::size_t{0}, height);
  } else {
    parallel::for_rows(height, body, 4);
  }
}

// Sampling position of output coordinate i of `count` on a plane of `cells` values, centres
// aligned, bounded to the plane.
float centre_aligned(std::uint32_t i, std::uint32_t cells, std::uint32_t count) {
  const float s =
      (static_cast<float>(i) + 0.5f) * static_cast<float>(cells) / static_cast<float>(count) - 0.5f;
  return std::clamp(s, 0.0f, static_cast<float>(cells - 1));
}

Tap tap(float s, std::uint32_t cells) {
  const float base = std::floor(s);
  const std::uint32_t i0 = std::min(core::saturate_cast<std::uint32_t>(base), cells - 1);
  return {i0, std::min(i0 + 1, cells - 1), s - base};
}

float bilinear(const float* plane, std::uint32_t width, const Tap& tx, const Tap& ty) {
  const float* r0 = plane + std::size_t{ty.i0} * width;
  const float* r1 = plane + std::size_t{ty.i1} * width;
  const float top = r0[tx.i0] + (r0[tx.i1] - r0[tx.i0]) * tx.f;
  const float bottom = r1[tx.i0] + (r1[tx.i1] - r1[tx.i0]) * tx.f;
  return top + (bottom - top) * ty.f;
}

// Sum of the first window of a line (samples -radius .. radius, edges repeated); at(k) reads
// sample k as a double (or a vector of doubles, one per line). A window wider than the line
// counts its repeated edge values instead of walking them.
template <typename Sum, typename At>
Sum window_start(std::uint32_t len, std::uint32_t radius, At&& at) {
  Sum sum{};
  if (radius < len) {
    for (std::int64_t k = -std::int64_t{radius}; k <= std::int64_t{radius}; ++k)
      sum += at(static_cast<std::size_t>(k < 0 ? 0 : k));
    return sum;
  }
  if (len == 1) return (2.0 * radius + 1.0) * at(0);
  // Samples -radius .. 0 read the first value, len - 1 .. radius the last.
  for (std::uint32_t k = 1; k + 1 < len; ++k) sum += at(k);
  sum += (static_cast<double>(radius) + 1.0) * at(0);
  sum += (static_cast<double>(radius - (len - 1)) + 1.0) * at(len - 1);
  return sum;
}

using detail::Slide;
using detail::slide;

// Two doubles or two floats side by side: the passes advance neighbouring lines (rows or
// columns) together with the same IEEE operations a single line would use.
using Double2 = double __attribute__((vector_size(16)));
using Float2 = float __attribute__((vector_size(8)));

Double2 load2(const float* p) {
  Float2 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, Double2);
}

void store2(float* p, Double2 v) {
  const Float2 f = __builtin_convertvector(v, Float2);
  std::memcpy(p, &f, sizeof f);
}

// Where the processor has AVX2, the passes advance four lines to a vector instead of two: the
// divider takes four doubles at once, and each value still sees the same IEEE operations in the
// same order, so the bytes do not change. The check runs once; tests may turn the wide path off.
detail::WideVectors wide_switch;

bool wide_vectors() {
  return wide_switch.on();
}

// (With FMA, which every processor with AVX2 has: the quotients below take it; nothing else is
// fused, as -ffp-contract=off keeps every product and sum apart.)
#define ORVANTA_AVX2_FMA __attribute__((target("avx2,fma")))

// The rows a column pass reads: a whole plane, or a ring that keeps the newest rows of a plane
// being made, row k in slot k & `last` (its slots a power of two, so no division finds one).
struct RowRing {
  const float* data;
  std::size_t width;
  std::size_t last;
  const float* row(std::size_t k) const { return data + (k & last) * width; }
};

// The `last` of a ring of at least `rows` slots.
std::size_t ring_last(std::uint64_t rows) {
  return static_cast<std::size_t>(std::bit_ceil(std::max<std::uint64_t>(rows, 1)) - 1);
}

// Four neighbouring values widened to doubles.
ORVANTA_AVX2_FMA inline __m256d load4(const float* p) {
  return _mm256_cvtps_pd(_mm_loadu_ps(p));
}

// window_start on four neighbouring columns at once, the first at column x of `src`.
ORVANTA_AVX2_FMA __m256d window_start4(const RowRing& src, std::size_t x, std::uint32_t len,
                                       std::uint32_t radius) {
  __m256d sum = _mm256_setzero_pd();
  if (radius < len) {
    for (std::int64_t k = -std::int64_t{radius}; k <= std::int64_t{radius}; ++k)
      sum = _mm256_add_pd(sum, load4(src.row(static_cast<std::size_t>(k < 0 ? 0 : k)) + x));
    return sum;
  }
  if (len == 1) return _mm256_mul_pd(_mm256_set1_pd(2.0 * radius + 1.0), load4(src.row(0) + x));
  for (std::uint32_t k = 1; k + 1 < len; ++k) sum = _mm256_add_pd(sum, load4(src.row(k) + x));
  sum = _mm256_add_pd(
      sum, _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(radius) + 1.0), load4(src.row(0) + x)));
  const double last = static_cast<double>(radius - (len - 1)) + 1.0;
  return _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(last), load4(src.row(len - 1) + x)));
}

// A flat step: where the sample entering the window and the one leaving it both equal the mean
// (the sum is exactly span x that sample v), the quotient is v itself and the sum comes back to
// where it was, so both are known without the divider. For a finite float v and a span below
// 2^28, span x v, (span + 1) x v and their difference by v are exact in doubles, and the quotient
// of an exact multiple is exact, its sign the sum's (which only matters for a zero v). Most of a
// matte is all person or all background, where nearly every step is flat.
constexpr std::uint32_t kFlatRadiusLimit = 1u << 26;

// The lanes of a step that are flat, as a movemask (bit per lane).
ORVANTA_AVX2_FMA inline int flat_lanes(__m256d sum, __m256d enter, __m256d leave, __m256d span) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), enter);
  const __m256d flat = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(enter, leave, _CMP_EQ_OQ),
                    _mm256_cmp_pd(sum, _mm256_mul_pd(span, enter), _CMP_EQ_OQ)),
      _mm256_cmp_pd(magnitude, _mm256_set1_pd(std::numeric_limits<float>::max()), _CMP_LE_OQ));
  return _mm256_movemask_pd(flat);
}

// The mean of a flat step: the sample with the sum's sign.
ORVANTA_AVX2_FMA inline __m256d flat_mean(__m256d sum, __m256d sample) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  return _mm256_or_pd(_mm256_andnot_pd(sign, sample), _mm256_and_pd(sign, sum));
}

// Index of the first of in[from .. to) that is not bitwise v (or `to`), eight at a time.
ORVANTA_AVX2_FMA inline std::size_t run_of(const float* in, std::size_t from, std::size_t to,
                                           float v) {
  const __m256i want = _mm256_set1_epi32(std::bit_cast<std::int32_t>(v));
  std::size_t k = from;
  for (; k + 8 <= to; k += 8) {
    const __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k));
    const auto same = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(got, want))));
    if (same != 0xffu) return k + static_cast<std::size_t>(std::countr_one(same));
  }
  for (; k < to; ++k)
    if (std::bit_cast<std::uint32_t>(in[k]) != std::bit_cast<std::uint32_t>(v)) return k;
  return to;
}

// [first, end) set to v, eight at a time.
ORVANTA_AVX2_FMA inline void fill(float* first, float* end, float v) {
  const __m256 all = _mm256_set1_ps(v);
  for (; first + 8 <= end; first += 8) _mm256_storeu_ps(first, all);
  for (; first < end; ++first) *first = v;
}

// Whether a[0 .. n) and b[0 .. n) hold the same bits; n is a multiple of 4.
ORVANTA_AVX2_FMA inline bool same_bits(const float* a, const float* b, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(x, y)) != -1) return false;
  }
  if (k < n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(x, y)) != 0xffff) return false;
  }
  return true;
}

// Running box mean along one row, src to dst, with the plain row's operations, where each flat
// step of the inner stretch (the window inside the row) is followed as far as its entering and
// leaving samples stay the same value: that whole run of means is one fill and the sum stays.
// The sum is -0 only in a one-sample row (whose single step ends the row), so the flat rule
// holds on every step taken here.
ORVANTA_AVX2_FMA void blur_row_runs(const float* in, float* out, std::uint32_t len,
                                    std::uint32_t radius) {
  const double span = 2.0 * radius + 1.0;
  double sum = window_start<double>(len, radius, [&](std::size_t k) { return in[k]; });
  // Steps i in [radius, inner_end) enter at i + radius + 1 and leave at i - radius.
  const std::size_t inner_end =
      std::uint64_t{len} > 2 * std::uint64_t{radius} + 1 ? len - radius - 1 : 0;
  std::size_t i = 0;
  while (i < len) {
    const Slide s = slide(static_cast<std::uint32_t>(i), len, radius);
    const float enter = in[s.enter];
    const float leave = in[s.leave];
    if (radius < kFlatRadiusLimit &&
        std::bit_cast<std::uint32_t>(enter) == std::bit_cast<std::uint32_t>(leave) &&
        std::fabs(enter) <= std::numeric_limits<float>::max() &&
        sum == span * static_cast<double>(enter)) {
      const float mean = static_cast<float>(std::copysign(static_cast<double>(enter), sum));
      std::size_t end = i + 1;
      if (i >= radius && i < inner_end) {
        // Leaving samples stay `enter` up to p, entering ones up to q. Past the window the two
        // read the same samples, so p is looked for only inside it.
        const std::size_t q = run_of(in, i + radius + 1, inner_end + radius + 1, enter);
        const std::size_t p = run_of(in, i - radius, i + radius + 1, enter);
        end = p <= i + radius ? std::min(p + radius, q - radius - 1) : q - radius - 1;
      }
      fill(out + i, out + end, mean);
      i = end;
      continue;
    }
    out[i] = static_cast<float>(sum / span);
    sum += enter;
    sum -= leave;
    ++i;
  }
}

// A row whose every value is +0 or lies in [2^-25, 1] holds whole multiples of 2^-48, and a
// window of at most 31 of them (radius up to 15) never sums past 32 in any order, so each of its
// running sums fits a double's 53 bits exactly: every order of the same additions gives the same
// sum, and the row's means may be summed window by window instead of carried along the row.
constexpr std::uint32_t kExactRadiusLimit = 15;

// Whether v is such a value (-0, NaN and anything out of range are not).
inline bool exact_value(float v) {
  return std::bit_cast<std::uint32_t>(v) == 0 || (v >= 0x1p-25f && v <= 1.0f);
}

// The same for four values: all bits of a lane set where it is.
ORVANTA_AVX2_FMA inline __m128 exact_values4(__m128 v) {
  const __m128 zero = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(v), _mm_setzero_si128()));
  const __m128 inside = _mm_and_ps(_mm_cmp_ps(v, _mm_set1_ps(0x1p-25f), _CMP_GE_OQ),
                                   _mm_cmp_ps(v, _mm_set1_ps(1.0f), _CMP_LE_OQ));
  return _mm_or_ps(zero, inside);
}

// Means [i, end) of a row set to v, where mean i's window holds only v and `end` is the first
// mean up to `to` whose entering sample in[end + radius] is not v; answers `end`. The entering
// samples are compared eight at a time as the means are written, eight v at a time: the lanes
// past `end` are written too, and the means after them write them again.
ORVANTA_AVX2_FMA inline std::size_t flat_means(const float* in, float* out, std::size_t i,
                                               std::size_t to, std::size_t radius, float v) {
  out[i] = v;
  std::size_t j = i + 1;
  const __m256i want = _mm256_set1_epi32(std::bit_cast<std::int32_t>(v));
  const __m256 all = _mm256_set1_ps(v);
  for (; j + 8 <= to; j += 8) {
    const __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + j + radius));
    const auto same = static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(got, want))));
    _mm256_storeu_ps(out + j, all);
    if (same != 0xffu) return j + static_cast<std::size_t>(std::countr_one(same));
  }
  for (; j < to && std::bit_cast<std::uint32_t>(in[j + radius]) == std::bit_cast<std::uint32_t>(v);
       ++j)
    out[j] = v;
  return j;
}

// Running box mean along one row, src to dst, for a radius of at most kExactRadiusLimit, taken
// on trust that the row's sums are exact: each mean inside the row is its window's own sum, four
// neighbouring windows to a vector, divided as the plain row divides it; a stretch whose windows
// hold one value v throughout is v (span x v divided by span), filled. The means whose windows
// reach past the row's ends go one by one, their repeated edge values counted as the plain row
// counts them. Every value read is checked on the way; the answer is false when one is not exact,
// and then the row must be made again the plain way.
ORVANTA_AVX2_FMA bool blur_row_exact(const float* in, float* out, std::uint32_t len,
                                     std::uint32_t radius) {
  const double span = 2.0 * radius + 1.0;
  const detail::Reciprocal4 spans = detail::reciprocal4(span);
  const std::int64_t r = radius;
  const std::int64_t n = len;
  bool fine = true;
  // Values [0, checked) are checked (or make `fine` false).
  std::int64_t checked = std::min(2 * r, n);
  for (std::int64_t k = 0; k < checked; ++k) fine = fine && exact_value(in[k]);
  const auto one = [&](std::int64_t i) {
    double sum = 0.0;
    for (std::int64_t k = i - r; k <= i + r; ++k)
      sum += static_cast<double>(in[std::clamp<std::int64_t>(k, 0, n - 1)]);
    out[i] = static_cast<float>(sum / span);
  };
  // Means [from, to), whose windows read no sample outside [from - r, to - 1 + r] (cut at the
  // row's ends): one value v throughout makes each of them v, as an exact sum of span x v
  // divided by the span gives back; otherwise they go one by one.
  const auto edge = [&](std::int64_t from, std::int64_t to) {
    if (from >= to) return;
    const auto lo = static_cast<std::size_t>(std::max<std::int64_t>(from - r, 0));
    const auto hi = static_cast<std::size_t>(std::min(to + r, n));
    if (run_of(in, lo, hi, in[lo]) == hi) {
      fill(out + from, out + to, in[lo]);
      return;
    }
    for (std::int64_t k = from; k < to; ++k) one(k);
  };
  std::int64_t i = std::min(r, n);
  edge(0, i);
  // Means [r, inner_end) have their windows inside the row; at each step of this loop the values
  // up to i + r are checked.
  const std::int64_t inner_end = n - r;
  __m128 exact = _mm_castsi128_ps(_mm_set1_epi32(-1));
  while (i + 4 <= inner_end) {
    const float v = in[i - r];
    if (std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(in[i + 3 + r]) &&
        run_of(in, static_cast<std::size_t>(i - r), static_cast<std::size_t>(i + r + 1), v) ==
            static_cast<std::size_t>(i + r + 1)) {
      // Mean i sees only v, and so does each next one while the sample entering it is v.
      fine = fine && exact_value(v);
      i = static_cast<std::int64_t>(flat_means(in, out, static_cast<std::size_t>(i),
                                               static_cast<std::size_t>(inner_end), radius, v));
      continue;
    }
    const float* at = in + (i - r);
    exact = _mm_and_ps(exact, exact_values4(_mm_loadu_ps(at + 2 * r)));
    // Two sums side by side, so the chain of additions is half as long.
    __m256d even = load4(at);
    __m256d odd = _mm256_setzero_pd();
    for (std::int64_t k = 1; k + 1 <= 2 * r; k += 2) {
      odd = _mm256_add_pd(odd, load4(at + k));
      even = _mm256_add_pd(even, load4(at + k + 1));
    }
    // Every value read being exact when the row is kept, each sum is finite.
    _mm_storeu_ps(out + i,
                  _mm256_cvtpd_ps(detail::exact_quotient(_mm256_add_pd(even, odd), spans)));
    i += 4;
  }
  checked = std::max(checked, i + r);
  for (std::int64_t k = checked; k < n; ++k) fine = fine && exact_value(in[k]);
  edge(i, n);
  return fine && _mm_movemask_ps(exact) == 0xf;
}

// The widest band of columns that a column pass walks down together.
constexpr std::size_t kBand = 64;

// Where a band of a column pass stands between two stretches of its rows: after a step that was
// flat in every column of the band, that step's entering values and means, and in `flat` the
// first row known to hold those values plus one (0: no flat step).
struct FlatBand {
  std::uint32_t& flat;
  float* values;  // kBand of each
  float* means;
};

// Steps [first, end) of the running box mean down the n columns (a multiple of 4) of one band of
// `src` starting at column x0, four columns to a vector; `sums` holds the band's running sums
// from one stretch to the next (made at step 0) and `state` its flat step. Each output row goes
// through sink.place / sink.take as in blur_columns. It repeats blur_columns' walk because AVX2
// code must sit in functions marked for it, and the walk's lambdas are built for the generic
// target.
template <typename Sink>
ORVANTA_AVX2_FMA void blur_band4(const RowRing& src, std::uint32_t height, std::uint32_t radius,
                                 std::size_t x0, std::size_t n, std::uint32_t first,
                                 std::uint32_t end, double* sums, const FlatBand& state,
                                 float* values, const Sink& sink) {
  constexpr std::size_t kMost = kBand / 4;
  const __m256d span = _mm256_set1_pd(2.0 * radius + 1.0);
  const bool may_skip = radius < kFlatRadiusLimit;
  const std::size_t quads = n / 4;
  __m256d acc[kMost];
  for (std::size_t q = 0; q < quads; ++q)
    acc[q] =
        first == 0 ? window_start4(src, x0 + 4 * q, height, radius) : _mm256_loadu_pd(sums + 4 * q);
  // After a step that was flat in every column, the band stays flat while both its entering and
  // its leaving row repeat that step's entering row bit for bit: the means are that step's again
  // and the sums stay (the sums are -0 only in a one-row plane, whose single step ends it). The
  // rows entering a flat stretch are compared as they enter, and each row from the first one
  // (`known`) up to the last that entered is therefore known to repeat it: a leaving row among
  // them is not compared again.
  bool flat = first == 0 ? false : state.flat != 0;
  std::size_t known = flat ? state.flat - 1 : 0;
  float* const flat_values = state.values;
  float* const flat_means = state.means;
  for (std::uint32_t i = first; i < end; ++i) {
    const Slide s = slide(i, height, radius);
    const float* enter = src.row(s.enter) + x0;
    const float* leave = src.row(s.leave) + x0;
    if (flat && same_bits(enter, flat_values, n) &&
        (s.leave >= known || same_bits(leave, flat_values, n))) {
      sink.again(i, x0, flat_means, n);
      continue;
    }
    float* out = sink.place(i, x0, values);
    bool all_flat = may_skip;
    for (std::size_t q = 0; q < quads; ++q) {
      const __m256d in = load4(enter + 4 * q);
      const __m256d out_of = load4(leave + 4 * q);
      if (may_skip && flat_lanes(acc[q], in, out_of, span) == 0xf) {
        _mm_storeu_ps(out + 4 * q, _mm256_cvtpd_ps(flat_mean(acc[q], in)));
        continue;
      }
      all_flat = false;
      _mm_storeu_ps(out + 4 * q, _mm256_cvtpd_ps(_mm256_div_pd(acc[q], span)));
      acc[q] = _mm256_sub_pd(_mm256_add_pd(acc[q], in), out_of);
    }
    flat = all_flat;
    if (flat) {
      known = s.enter;
      std::copy_n(enter, n, flat_values);
      std::copy_n(out, n, flat_means);
    }
    sink.take(i, x0, out, n);
  }
  for (std::size_t q = 0; q < quads; ++q) _mm256_storeu_pd(sums + 4 * q, acc[q]);
  state.flat = flat ? static_cast<std::uint32_t>(known + 1) : 0;
}

#undef ORVANTA_AVX2_FMA

// Running box mean along one row, src to dst, one value at a time.
void blur_row_one_by_one(const float* in, float* out, std::uint32_t len, std::uint32_t radius) {
  const double span = 2.0 * radius + 1.0;
  double sum = window_start<double>(len, radius, [&](std::size_t k) { return in[k]; });
  for (std::uint32_t i = 0; i < len; ++i) {
    const Slide s = slide(i, len, radius);
    out[i] = static_cast<float>(sum / span);
    sum += in[s.enter];
    sum -= in[s.leave];
  }
}

// The row blur of one row on the path this processor takes.
void blur_row(const float* in, float* out, std::uint32_t len, std::uint32_t radius, bool wide) {
  if (!wide)
    blur_row_one_by_one(in, out, len, radius);
  else if (radius > kExactRadiusLimit || !blur_row_exact(in, out, len, radius))
    blur_row_runs(in, out, len, radius);
}

// Running box mean along each of `rows` rows of `len` values, src to dst (same layout). The
// running sum is kept in 64 bits so that it does not drift along a row. A row's sum is one long
// chain of dependent additions, so without AVX2 four rows advance side by side, two to a vector,
// to keep the adder and divider busy; with it each row goes on its own and its flat runs are
// filled (blur_row_runs). Each value still sees exactly the additions of its own row, in order.
void blur_rows(const float* src, float* dst, std::uint32_t rows, std::uint32_t len,
               std::uint32_t radius) {
  const double span = 2.0 * radius + 1.0;
  const bool wide = wide_vectors();
  constexpr std::size_t kLanes = 4;
  const std::size_t group = wide ? 2 * kLanes : kLanes;
  const std::size_t groups = (std::size_t{rows} + group - 1) / group;
  parallel::for_rows(
      groups,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
          const std::size_t y0 = g * group;
          const std::size_t lanes = std::min<std::size_t>(group, rows - y0);
          if (wide || lanes != kLanes) {
            for (std::size_t y = y0; y < y0 + lanes; ++y)
              blur_row(src + y * len, dst + y * len, len, radius, wide);
            continue;
          }
          const float* in0 = src + y0 * len;
          const float* in1 = in0 + len;
          const float* in2 = in1 + len;
          const float* in3 = in2 + len;
          float* out0 = dst + y0 * len;
          float* out1 = out0 + len;
          float* out2 = out1 + len;
          float* out3 = out2 + len;
          const auto pair = [](const float* a, const float* b, std::size_t k) {
            return Double2{static_cast<double>(a[k]), static_cast<double>(b[k])};
          };
          Double2 sum01 =
              window_start<Double2>(len, radius, [&](std::size_t k) { return pair(in0, in1, k); });
          Double2 sum23 =
              window_start<Double2>(len, radius, [&](std::size_t k) { return pair(in2, in3, k); });
          for (std::uint32_t i = 0; i < len; ++i) {
            const Slide s = slide(i, len, radius);
            const Float2 m01 = __builtin_convertvector(sum01 / span, Float2);
            const Float2 m23 = __builtin_convertvector(sum23 / span, Float2);
            out0[i] = m01[0];
            out1[i] = m01[1];
            out2[i] = m23[0];
            out3[i] = m23[1];
            sum01 += pair(in0, in1, s.enter);
            sum23 += pair(in2, in3, s.enter);
            sum01 -= pair(in0, in1, s.leave);
            sum23 -= pair(in2, in3, s.leave);
          }
        }
      },
      4);
}

// Where the column pass puts its values: a band-sized buffer in cache, copied into a plane one
// band row at a time (faster than scattering the pass's small stores over the plane), or handed
// to a consumer row by row.
// sink.again(row, x0, values, n) sees a band row whose values are those of the band's row
// above, bit for bit.
struct IntoPlane {
  float* plane;
  std::size_t width;
  float* place(std::size_t, std::size_t, float* buffer) const { return buffer; }
  void take(std::size_t row, std::size_t x0, const float* values, std::size_t n) const {
    std::copy_n(values, n, plane + row * width + x0);
  }
  void again(std::size_t row, std::size_t x0, const float* values, std::size_t n) const {
    take(row, x0, values, n);
  }
};

// Values handed to consume(row, first column, values, count); a repeated band row to
// repeat(row, first column, count) instead.
template <typename Consume, typename Repeat>
struct IntoBuffer {
  Consume consume;
  Repeat repeat;
  float* place(std::size_t, std::size_t, float* buffer) const { return buffer; }
  void take(std::size_t row, std::size_t x0, const float* values, std::size_t n) const {
    consume(row, x0, values, n);
  }
  void again(std::size_t row, std::size_t x0, const float*, std::size_t n) const {
    repeat(row, x0, n);
  }
};

// Steps [first, end) of the running box mean down the n columns of one band of `src` starting at
// column x0, two columns to a vector (one at an odd end), with blur_band4's stretches and sinks.
template <typename Sink>
void blur_band(const RowRing& src, std::uint32_t height, std::uint32_t radius, std::size_t x0,
               std::size_t n, std::uint32_t first, std::uint32_t end, double* sums, float* values,
               const Sink& sink) {
  const double span = 2.0 * radius + 1.0;
  if (first == 0)
    for (std::size_t p = 0; p < n; ++p)
      sums[p] = window_start<double>(
          height, radius, [&](std::size_t k) { return static_cast<double>(src.row(k)[x0 + p]); });
  const std::size_t pairs = n / 2;
  for (std::uint32_t i = first; i < end; ++i) {
    const Slide s = slide(i, height, radius);
    const float* enter = src.row(s.enter) + x0;
    const float* leave = src.row(s.leave) + x0;
    float* out = sink.place(i, x0, values);
    for (std::size_t q = 0; q < pairs; ++q) {
      Double2 acc;
      std::memcpy(&acc, sums + 2 * q, sizeof acc);
      store2(out + 2 * q, acc / span);
      acc += load2(enter + 2 * q);
      acc -= load2(leave + 2 * q);
      std::memcpy(sums + 2 * q, &acc, sizeof acc);
    }
    if (n % 2 != 0) {
      const std::size_t p = n - 1;
      out[p] = static_cast<float>(sums[p] / span);
      sums[p] += enter[p];
      sums[p] -= leave[p];
    }
    sink.take(i, x0, out, n);
  }
}

// The width of the bands a column pass is cut into: as many bands as make every worker take the
// same number, each as wide as that allows (at most kBand, in fours for the wide path): the pass
// is cut once per worker, so one band more on some workers would leave the others waiting.
// Every column's sums are its own, so the cut changes no value.
std::size_t column_band(std::uint32_t width, std::size_t workers, bool wide) {
  const std::size_t fewest = (std::size_t{width} + kBand - 1) / kBand;
  const std::size_t wanted = (fewest + workers - 1) / workers * workers;
  const std::size_t multiple = wide ? 4 : 2;
  return std::min(
      kBand, ((std::size_t{width} + wanted - 1) / wanted + multiple - 1) / multiple * multiple);
}

std::size_t worker_count() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// What a column pass keeps from one stretch of rows to the next: per column its running sum,
// per band (of `band` columns) its flat step.
struct ColumnCarry {
  double* sums;         // width values
  std::uint32_t* flat;  // one per band
  float* flat_rows;     // 2 x kBand per band
};

// Steps [first, end) of the running box mean down every column of a width x height plane read
// from `src`, in bands of `band` columns that walk the rows together (contiguous reads, no
// transposed copy), bands in parallel. Each output row of a band is written where
// sink.place(row, first column, band buffer) says, then sink.take sees it. `carry` keeps the
// pass between stretches; null is a single stretch over all rows. `alone`: every band on the
// calling thread.
template <typename Sink>
void column_steps(const RowRing& src, std::uint32_t width, std::uint32_t height,
                  std::uint32_t radius, std::uint32_t first, std::uint32_t end, std::size_t band,
                  const ColumnCarry* carry, const Sink& sink, bool alone = false) {
  const bool wide = wide_vectors();
  const std::size_t bands = (std::size_t{width} + band - 1) / band;
  const auto walk = [&](std::size_t begin, std::size_t stop) {
    double own_sums[kBand];
    std::uint32_t own_flat = 0;
    alignas(32) float own_rows[2 * kBand];
    alignas(32) float values[kBand];
    for (std::size_t b = begin; b < stop; ++b) {
      const std::size_t x0 = b * band;
      const std::size_t n = std::min<std::size_t>(band, width - x0);
      double* sums = carry != nullptr ? carry->sums + x0 : own_sums;
      const std::size_t quads = wide ? n / 4 * 4 : 0;
      if (quads > 0) {
        float* rows = carry != nullptr ? carry->flat_rows + b * 2 * kBand : own_rows;
        const FlatBand state{carry != nullptr ? carry->flat[b] : own_flat, rows, rows + kBand};
        blur_band4(src, height, radius, x0, quads, first, end, sums, state, values, sink);
      }
      if (quads < n)
        blur_band(src, height, radius, x0 + quads, n - quads, first, end, sums + quads, values,
                  sink);
    }
  };
  if (alone)
    walk(0, bands);
  else
    parallel::for_rows(bands, walk, 1);
}

// The whole column pass over a plane in one stretch.
template <typename Sink>
void blur_columns(const float* src, std::uint32_t width, std::uint32_t height, std::uint32_t radius,
                  const Sink& sink) {
  const RowRing plane{src, width, ring_last(height)};
  column_steps(plane, width, height, radius, 0, height,
               column_band(width, worker_count(), wide_vectors()), nullptr, sink);
}

// The plain form of the blur: each line's running mean written transposed, so two calls blur
// rows, then columns, and leave the plane the right way round.
void blur_rows_transposed(const float* src, float* dst, std::uint32_t rows, std::uint32_t len,
                          std::uint32_t radius) {
  const double span = 2.0 * radius + 1.0;
  for (std::size_t y = 0; y < rows; ++y) {
    const float* row = src + y * len;
    double sum = window_start<double>(len, radius, [&](std::size_t k) { return row[k]; });
    for (std::uint32_t i = 0; i < len; ++i) {
      const Slide s = slide(i, len, radius);
      dst[std::size_t{i} * rows + y] = static_cast<float>(sum / span);
      sum += row[s.enter];
      sum -= row[s.leave];
    }
  }
}

// The contrast curve folded into the conversion to a byte.
std::uint8_t curve_byte(float value, const MatteParams& params) {
  const float a = std::clamp(value, 0.0f, 1.0f);
  const float curved =
      a + params.curve_mix * (smoothstep(params.curve_low, params.curve_high, a) - a);
  return core::to_byte(curved * 255.0f);
}

using Float4 = float __attribute__((vector_size(16)));

// v < bound ? bound : v, and bound < v ? bound : v, lane by lane.
__attribute__((target("avx2"))) inline __m256 at_least(__m256 v, __m256 bound) {
  return _mm256_blendv_ps(v, bound, _mm256_cmp_ps(v, bound, _CMP_LT_OQ));
}
__attribute__((target("avx2"))) inline __m256 at_most(__m256 v, __m256 bound) {
  return _mm256_blendv_ps(v, bound, _mm256_cmp_ps(bound, v, _CMP_LT_OQ));
}

// The curve of one call with the bytes of all-background and all-person values, made once.
struct Curve {
  const MatteParams& params;
  std::uint64_t background;  // eight bytes of each
  std::uint64_t person;
  explicit Curve(const MatteParams& p)
      : params(p),
        background(0x0101010101010101u * curve_byte(0.0f, p)),
        person(0x0101010101010101u * curve_byte(1.0f, p)) {}
};

// curve_bytes' eight-lane form: the same selects (a comparison's mask picks the lane, so NaN
// goes the way the four-lane compare sends it), the same division and the same rounding.
__attribute__((target("avx2"))) std::size_t curve_bytes8(const float* values, std::uint8_t* out,
                                                         std::size_t n, const Curve& curve) {
  const MatteParams& p = curve.params;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 low = _mm256_set1_ps(p.curve_low);
  const __m256 span = _mm256_set1_ps(p.curve_high - p.curve_low);
  const __m256 mix = _mm256_set1_ps(p.curve_mix);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 three = _mm256_set1_ps(3.0f);
  const __m256 full = _mm256_set1_ps(255.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  // Eight values that are all 0 (either sign) or all 1 take the byte of that value.
  const std::uint64_t background = curve.background;
  const std::uint64_t person = curve.person;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 given = _mm256_loadu_ps(values + i);
    if (_mm256_movemask_ps(_mm256_cmp_ps(given, zero, _CMP_EQ_OQ)) == 0xff) {
      std::memcpy(out + i, &background, sizeof background);
      continue;
    }
    if (_mm256_movemask_ps(_mm256_cmp_ps(given, one, _CMP_EQ_OQ)) == 0xff) {
      std::memcpy(out + i, &person, sizeof person);
      continue;
    }
    const __m256 a = at_most(at_least(given, zero), one);
    const __m256 t = at_most(at_least(_mm256_div_ps(_mm256_sub_ps(a, low), span), zero), one);
    const __m256 smooth =
        _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(three, _mm256_mul_ps(two, t)));
    __m256 x = _mm256_mul_ps(_mm256_add_ps(a, _mm256_mul_ps(mix, _mm256_sub_ps(smooth, a))), full);
    // round_bytes: x > 0 ? x : 0 (NaN 0), x < 255 ? x : 255, then half away from zero.
    x = _mm256_blendv_ps(zero, x, _mm256_cmp_ps(x, zero, _CMP_GT_OQ));
    x = _mm256_blendv_ps(full, x, _mm256_cmp_ps(x, full, _CMP_LT_OQ));
    const __m256i whole = _mm256_cvttps_epi32(x);
    const __m256i up = _mm256_castps_si256(
        _mm256_cmp_ps(_mm256_sub_ps(x, _mm256_cvtepi32_ps(whole)), half, _CMP_GE_OQ));
    const __m256i bytes = _mm256_sub_epi32(whole, up);
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
  return i;
}

// curve_byte on n values, four at a time with the same IEEE operations per value: std::clamp as
// two selects, smoothstep's division kept, and to_byte's rounding half away from zero as
// truncation plus one when the exact fraction is at least a half.
void curve_bytes(const float* values, std::uint8_t* out, std::size_t n, const Curve& curve) {
  const MatteParams& p = curve.params;
  std::size_t i = 0;
  if (p.curve_high > p.curve_low && wide_vectors()) i = curve_bytes8(values, out, n, curve);
  if (p.curve_high > p.curve_low) {
    const float span = p.curve_high - p.curve_low;
    const Float4 zero = {0, 0, 0, 0};
    const Float4 one = {1, 1, 1, 1};
    for (; i + 4 <= n; i += 4) {
      Float4 a;
      std::memcpy(&a, values + i, sizeof a);
      a = a < 0.0f ? zero : a;
      a = 1.0f < a ? one : a;
      Float4 t = (a - p.curve_low) / span;
      t = t < 0.0f ? zero : t;
      t = 1.0f < t ? one : t;
      const Float4 smooth = t * t * (3.0f - 2.0f * t);
      const Float4 x = (a + p.curve_mix * (smooth - a)) * 255.0f;
      const std::uint32_t bytes = detail::pack_bytes(detail::round_bytes(x));
      std::memcpy(out + i, &bytes, sizeof bytes);
    }
  }
  for (; i < n; ++i) out[i] = curve_byte(values[i], p);
}

std::uint32_t softness_radius(std::uint32_t frame_width, const MatteParams& params) {
  return core::round_saturate<std::uint32_t>(static_cast<float>(frame_width) * params.radius /
                                             1280.0f * 0.5f);
}

// One mask row interpolated across to `width` frame columns, eight at a time: the columns whose
// left neighbour is mask column j (runs[j] up to runs[j + 1]) all take src[j] + (src[j1] -
// src[j]) x share with the same two values, so each run is one broadcast product and sum. A run
// writes up to seven columns past its end, which the runs after it write again; near the row's
// end the columns go one by one.
__attribute__((target("avx2"))) void across8(const float* src, std::uint32_t mask_width,
                                             const std::uint32_t* runs, const float* shares,
                                             std::uint32_t width, float* out) {
  for (std::uint32_t j = 0; j < mask_width; ++j) {
    const float a = src[j];
    const float d = src[std::min(j + 1, mask_width - 1)] - a;
    const __m256 base = _mm256_set1_ps(a);
    const __m256 step = _mm256_set1_ps(d);
    std::uint32_t x = runs[j];
    const std::uint32_t end = runs[j + 1];
    for (; x < end && x + 8 <= width; x += 8)
      _mm256_storeu_ps(out + x,
                       _mm256_add_ps(base, _mm256_mul_ps(step, _mm256_loadu_ps(shares + x))));
    for (; x < end; ++x) out[x] = a + d * shares[x];
  }
}

bool in_range(const float* values, std::size_t n, float low_value);

// Each value's bits above `lows` (a zero's taken as none), kept as the largest seen in `most`.
__attribute__((target("avx2"))) inline __m256i most_above(__m256i most, __m256i bits,
                                                          __m256i lows) {
  const __m256i above = _mm256_sub_epi32(bits, lows);
  return _mm256_max_epu32(
      most, _mm256_andnot_si256(_mm256_cmpeq_epi32(bits, _mm256_setzero_si256()), above));
}

// Whether no value's bits above the low end (most_above's `most`) pass `span`, the bits from the
// low end to 1.
__attribute__((target("avx2"))) inline bool within(__m256i most, std::uint32_t span) {
  const __m256i spans = _mm256_set1_epi32(static_cast<std::int32_t>(span));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(most, spans), spans)) == -1;
}

// top + (bottom - top) x share over the first multiple of eight of `width` columns; answers
// where it stopped. With kCheck, *fine is also set to whether each of those values is +0 or lies
// in [low, 1], as in_range finds it, while they are made.
template <bool kCheck>
__attribute__((target("avx2"))) std::uint32_t mix8(const float* top, const float* bottom,
                                                   float share, std::uint32_t width, float* dst,
                                                   float low, bool* fine) {
  const __m256 f = _mm256_set1_ps(share);
  const auto low_bits = std::bit_cast<std::uint32_t>(low);
  const __m256i lows = _mm256_set1_epi32(static_cast<std::int32_t>(low_bits));
  __m256i most = _mm256_setzero_si256();
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256 t = _mm256_loadu_ps(top + x);
    const __m256 b = _mm256_loadu_ps(bottom + x);
    const __m256 v = _mm256_add_ps(t, _mm256_mul_ps(_mm256_sub_ps(b, t), f));
    _mm256_storeu_ps(dst + x, v);
    if constexpr (kCheck) most = most_above(most, _mm256_castps_si256(v), lows);
  }
  if constexpr (kCheck) *fine = within(most, std::bit_cast<std::uint32_t>(1.0f) - low_bits);
  return x;
}

// The history bilinearly upsampled to frame_width x frame_height, one frame row at a time, or 1.0
// everywhere when the history does not hold its size.
class Upsampler {
 public:
  Upsampler(std::span<const float> history, std::uint32_t mask_width, std::uint32_t mask_height,
            std::uint32_t frame_width, std::uint32_t frame_height, FinishBuffers& buffers,
            std::uint64_t call)
      : history_(history),
        mask_width_(mask_width),
        mask_height_(mask_height),
        frame_width_(frame_width),
        frame_height_(frame_height),
        usable_(mask_width != 0 && mask_height != 0 &&
                history.size() >= std::uint64_t{mask_width} * mask_height),
        wide_(wide_vectors()),
        columns_(buffers.columns),
        runs_(buffers.runs),
        shares_(buffers.shares),
        across_(buffers.across),
        call_(call) {
    if (!usable_) return;
    // The column map depends on the two widths alone; a caller refining every frame keeps it.
    if (buffers.mapped_mask_width == mask_width_ && buffers.mapped_frame_width == frame_width_)
      return;
    buffers.mapped_mask_width = mask_width_;
    buffers.mapped_frame_width = frame_width_;
    columns_.resize(frame_width_);
    shares_.resize(frame_width_);
    runs_.resize(std::size_t{mask_width_} + 1);
    std::uint32_t next = 0;
    for (std::uint32_t x = 0; x < frame_width_; ++x) {
      const Tap t = tap(centre_aligned(x, mask_width_, frame_width_), mask_width_);
      columns_[x] = t;
      shares_[x] = t.f;
      while (next <= t.i0) runs_[next++] = x;
    }
    while (next <= mask_width_) runs_[next++] = frame_width_;
  }

  // The calling worker's rows, emptied when they are left from an earlier call.
  FinishBuffers::Across& worker() const {
    FinishBuffers::Across& mine = across_.local();
    if (mine.call != call_) {
      mine.rows.reset(frame_width_);
      mine.row.resize(frame_width_);
      mine.call = call_;
    }
    return mine;
  }

  // Frame row y into dst (frame_width values): the mix of the two mask rows around it, both
  // first interpolated across to the frame width, as bilinear() does it (top + (bottom - top) x
  // share). A mask row is interpolated across once per worker (`mine`) and kept while its frame
  // rows read it. Given `least`, answers whether every value of the row is +0 or lies in
  // [*least, 1] (in_range), checked as the row is made; otherwise true.
  bool row(FinishBuffers::Across& mine, std::size_t y, float* dst,
           const float* least = nullptr) const {
    if (!usable_) {
      std::fill_n(dst, frame_width_, 1.0f);
      return true;
    }
    const auto make = [&](std::uint32_t my, float* out) {
      const float* src = history_.data() + std::size_t{my} * mask_width_;
      if (wide_) {
        across8(src, mask_width_, runs_.data(), shares_.data(), frame_width_, out);
        return;
      }
      for (std::uint32_t x = 0; x < frame_width_; ++x) {
        const Tap& tx = columns_[x];
        out[x] = src[tx.i0] + (src[tx.i1] - src[tx.i0]) * tx.f;
      }
    };
    const Tap ty = tap(centre_aligned(static_cast<std::uint32_t>(y), mask_height_, frame_height_),
                       mask_height_);
    const float* top = mine.rows.get(ty.i0, ty.i1, make);
    const float* bottom = mine.rows.get(ty.i1, ty.i0, make);
    bool fine = true;
    std::uint32_t x = 0;
    if (wide_)
      x = least != nullptr ? mix8<true>(top, bottom, ty.f, frame_width_, dst, *least, &fine)
                           : mix8<false>(top, bottom, ty.f, frame_width_, dst, 0.0f, nullptr);
    const std::uint32_t checked_to = x;
    for (; x + 4 <= frame_width_; x += 4) {
      Float4 t, b;
      std::memcpy(&t, top + x, sizeof t);
      std::memcpy(&b, bottom + x, sizeof b);
      const Float4 v = t + (b - t) * ty.f;
      std::memcpy(dst + x, &v, sizeof v);
    }
    for (; x < frame_width_; ++x) dst[x] = top[x] + (bottom[x] - top[x]) * ty.f;
    return least == nullptr ||
           (fine && in_range(dst + checked_to, frame_width_ - checked_to, *least));
  }

 private:
  std::span<const float> history_;
  std::uint32_t mask_width_, mask_height_, frame_width_, frame_height_;
  bool usable_;
  bool wide_;
  std::vector<Tap>& columns_;
  std::vector<std::uint32_t>& runs_;
  std::vector<float>& shares_;
  tbb::enumerable_thread_specific<FinishBuffers::Across>& across_;
  std::uint64_t call_;
};

// Calls body(begin, end) over disjoint ranges covering [0, count): all on the calling thread when
// it is the only worker, so that many short passes cost no scheduling.
template <typename Body>
void spread(std::size_t count, bool alone, Body&& body) {
  if (!alone) {
    parallel::for_rows(count, body, 4);
  } else if (count > 0) {
    body(std::size_t{0}, count);
  }
}

// Rows of a ring that the column pass writes straight into.
struct IntoRing {
  float* data;
  std::size_t width;
  std::size_t last;
  float* place(std::size_t row, std::size_t x0, float*) const {
    return data + (row & last) * width + x0;
  }
  void take(std::size_t row, std::size_t x0, const float* values, std::size_t n) const {
    float* dst = data + (row & last) * width + x0;
    if (values != dst) std::copy_n(values, n, dst);
  }
  void again(std::size_t row, std::size_t x0, const float* values, std::size_t n) const {
    take(row, x0, values, n);
  }
};

// Output rows the streamed finish makes per stretch on one stream of rows: few, so that its rings
// stay in cache.
constexpr std::uint64_t kStretchRows = 8;

// Whether every one of n values is +0 or lies in [low, 1] (low positive), compared as bits: a
// positive float's bits grow with its value, and a negative one's, or a NaN's, lie above 1's.
// Each value's distance above low's bits (a zero's taken as none) must be at most 1's.
__attribute__((target("avx2"))) bool in_range8(const float* values, std::size_t n,
                                               std::uint32_t low, std::uint32_t span,
                                               std::size_t& done) {
  const __m256i lows = _mm256_set1_epi32(static_cast<std::int32_t>(low));
  __m256i most = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    most = most_above(most, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)), lows);
  }
  done = i;
  return within(most, span);
}

bool in_range(const float* values, std::size_t n, float low_value) {
  using Bits4 = std::uint32_t __attribute__((vector_size(16)));
  const auto low = std::bit_cast<std::uint32_t>(low_value);
  const std::uint32_t span = std::bit_cast<std::uint32_t>(1.0f) - low;
  std::size_t i = 0;
  if (wide_vectors() && !in_range8(values, n, low, span, i)) return false;
  Bits4 most = {0, 0, 0, 0};
  for (; i + 4 <= n; i += 4) {
    Bits4 bits;
    std::memcpy(&bits, values + i, sizeof bits);
    const Bits4 above = bits == 0u ? Bits4{0, 0, 0, 0} : bits - low;
    most = above > most ? above : most;
  }
  std::uint32_t all = std::max({most[0], most[1], most[2], most[3]});
  for (; i < n; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    all = std::max(all, bits == 0 ? 0u : bits - low);
  }
  return all <= span;
}

// The least upsampled value (but +0) that keeps every row the column passes read exact: a box
// mean over 2r + 1 values, each +0 or at least b, is +0 or at least b / (2r + 1) (the sums being
// exact, and b / (2r + 1) a float here), so upsampled values of at least (2r + 1)^3 x 2^-25 leave
// the rows blurred along at least (2r + 1)^2 x 2^-25, those blurred down (2r + 1) x 2^-25 and
// those blurred along again 2^-25: all +0 or in [2^-25, 1] (exact_value), as the column passes'
// sums need. Exact in a float for r up to kExactRadiusLimit.
float least_exact_upsampled(std::uint32_t r) {
  const double span = 2.0 * r + 1.0;
  return static_cast<float>(span * span * span * 0x1p-25);
}

// The three rings one stream of rows goes through, and what its two column passes carry from one
// stretch to the next.
struct Rings {
  float* along;  // upsampled rows, blurred along
  float* down;   // those blurred down
  float* again;  // and along again
  std::size_t last;
  std::size_t band;
  ColumnCarry first_pass, second_pass;
};

// Rings of last + 1 rows of `width` values in the given storage, with column bands of `band`.
Rings make_rings(std::vector<float>& rows, std::vector<double>& sums,
                 std::vector<std::uint32_t>& flat, std::vector<float>& flat_rows,
                 std::uint32_t width, std::size_t last, std::size_t band) {
  const std::size_t ring = (last + 1) * width;
  const std::size_t bands = (std::size_t{width} + band - 1) / band;
  rows.resize(3 * ring);
  sums.resize(2 * std::size_t{width});
  flat.resize(2 * bands);
  flat_rows.resize(2 * bands * 2 * kBand);
  return {rows.data(),
          rows.data() + ring,
          rows.data() + 2 * ring,
          last,
          band,
          {sums.data(), flat.data(), flat_rows.data()},
          {sums.data() + width, flat.data() + bands, flat_rows.data() + bands * 2 * kBand}};
}

// Each of the first multiple of eight of `width` columns summed over rows top to bottom (row(k)
// gives row k) into sums, a row at a time, eight columns to a pair of vectors; answers where it
// stopped. Its target is load4's: with AVX2 alone, load4 was a call for every four values.
template <typename Row>
__attribute__((target("avx2,fma"))) std::size_t window_sums4(const Row& row, std::int64_t top,
                                                             std::int64_t bottom, std::size_t width,
                                                             double* sums) {
  const std::size_t whole = width / 8 * 8;
  const float* first = row(top);
  for (std::size_t x = 0; x < whole; x += 4) _mm256_storeu_pd(sums + x, load4(first + x));
  for (std::int64_t k = top + 1; k <= bottom; ++k) {
    const float* r = row(k);
    for (std::size_t x = 0; x < whole; x += 8) {
      _mm256_storeu_pd(sums + x, _mm256_add_pd(_mm256_loadu_pd(sums + x), load4(r + x)));
      _mm256_storeu_pd(sums + x + 4,
                       _mm256_add_pd(_mm256_loadu_pd(sums + x + 4), load4(r + x + 4)));
    }
  }
  return whole;
}

// A column pass's carry set as if its steps [0, step) had been taken, for a stream that starts
// at `step`: each column's sum of its window there (rows clamped to the plane), no flat step.
// Only where every sum of the column is exact (exact_value, radius at most kExactRadiusLimit)
// is this the sum the steps from row 0 carry, whatever the order of the additions.
void start_columns(const RowRing& src, std::uint32_t width, std::uint32_t height,
                   std::uint32_t radius, std::uint32_t step, std::size_t band,
                   const ColumnCarry& carry) {
  const std::int64_t last_row = std::int64_t{height} - 1;
  const auto row = [&](std::int64_t k) {
    return src.row(static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, last_row)));
  };
  const std::int64_t top = std::int64_t{step} - radius;
  const std::int64_t bottom = std::int64_t{step} + radius;
  std::size_t x = 0;
  if (wide_vectors()) x = window_sums4(row, top, bottom, width, carry.sums);
  for (; x < width; ++x) {
    double sum = 0.0;
    for (std::int64_t k = top; k <= bottom; ++k) sum += static_cast<double>(row(k)[x]);
    carry.sums[x] = sum;
  }
  std::fill_n(carry.flat, (std::size_t{width} + band - 1) / band, std::uint32_t{0});
}

// The finish's curve into its bytes, and a band row that repeats the one above taking that
// row's bytes.
struct CurveSink {
  std::uint8_t* bytes;
  std::size_t width;
  const Curve& curve;
  void operator()(std::size_t row, std::size_t x0, const float* values, std::size_t n) const {
    curve_bytes(values, bytes + row * width + x0, n, curve);
  }
};
struct RepeatSink {
  std::uint8_t* bytes;
  std::size_t width;
  void operator()(std::size_t row, std::size_t x0, std::size_t n) const {
    std::uint8_t* at = bytes + row * width + x0;
    std::memcpy(at, at - width, n);
  }
};

// The stretches of a stream that ends at row y1.
auto until(std::uint32_t y1) {
  return [y1](std::uint32_t done, std::uint64_t stretch) {
    return std::min<std::uint64_t>(done + stretch, y1);
  };
}

// Output rows from y0 on of the upsampling, the two box blurs and the curve (r above 0), streamed
// down the frame in stretches of rows: each upsampled row is blurred along as it is made into a
// ring of rows; the first column pass reads the rows entering and leaving its windows from that
// ring and writes a second; those rows are blurred along into a third; the second column pass
// hands its rows to the curve. A ring keeps only the rows some window still needs (its rows
// `last` + 1 at least the stretch + 2r + 2, and + 4r + 2 when y0 is above 0). Every value sees
// the operations of the plane-by-plane passes in the same order: the column passes carry their
// running sums from one stretch to the next, and the row passes take whole rows.
//
// From y0 = 0 the column passes start as the plain ones do. From a later row they start from
// their windows' sums there (start_columns), which is right only where every row they read is
// exact: `check` is then given, each upsampled row is checked against least_exact_upsampled,
// and the stream stops at the first that falls short (or once another stream has set *check),
// setting *check and answering false.
// The stream ends where `upto(done, stretch)` gives no row past `done`: it gives the end of each
// next stretch, at most `stretch` rows on (`until` for a stream that ends at a fixed row).
// `alone`: every pass on the calling thread; otherwise each is spread over the workers.
template <typename Upto>
bool stream_rows(const Upsampler& up, std::uint32_t width, std::uint32_t height, std::uint32_t r,
                 std::uint32_t y0, Upto upto, std::uint64_t stretch, bool alone, const Rings& rings,
                 const Curve& bent, std::uint8_t* bytes, std::atomic<bool>* check) {
  const bool wide = wide_vectors();
  const std::size_t last = rings.last;
  const auto slot = [&](float* base, std::size_t y) { return base + (y & last) * width; };
  // The rows a column pass needs to have taken steps [0, steps).
  const auto needed = [&](std::uint64_t steps) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(steps + r + 1, height));
  };
  const IntoBuffer<CurveSink, RepeatSink> curve{{bytes, width, bent}, {bytes, width}};
  const RowRing along{rings.along, width, last};
  const RowRing again{rings.again, width, last};
  bool fine = true;
  const float least = least_exact_upsampled(r);
  // Rows [start_made, made) are blurred along; the first column pass has taken steps
  // [start_first, first) and the second (with the rows after it) steps [y0, done).
  const std::uint32_t start_first = y0 > r ? y0 - r : 0;
  const std::uint32_t start_made = start_first > r ? start_first - r : 0;
  std::uint32_t made = start_made, first = start_first, done = y0;
  for (;;) {
    if (check != nullptr && check->load(std::memory_order_relaxed)) return false;
    const auto end = static_cast<std::uint32_t>(upto(done, stretch));
    if (end <= done) break;
    const std::uint32_t first_end = needed(end);
    const std::uint32_t made_end = needed(first_end);
    spread(made_end - made, alone, [&](std::size_t begin, std::size_t stop) {
      FinishBuffers::Across& mine = up.worker();
      for (std::size_t y = made + begin; y < made + stop; ++y) {
        // Rows are checked only while the stream still holds.
        if (!up.row(mine, y, mine.row.data(), check != nullptr && fine ? &least : nullptr))
          fine = false;
        blur_row(mine.row.data(), slot(rings.along, y), width, r, wide);
      }
    });
    if (first == start_first && first > 0)
      start_columns(along, width, height, r, first, rings.band, rings.first_pass);
    column_steps(along, width, height, r, first, first_end, rings.band, &rings.first_pass,
                 IntoRing{rings.down, width, last}, alone);
    spread(first_end - first, alone, [&](std::size_t begin, std::size_t stop) {
      for (std::size_t y = first + begin; y < first + stop; ++y) {
        blur_row(slot(rings.down, y), slot(rings.again, y), width, r, wide);
      }
    });
    if (!fine) {
      check->store(true, std::memory_order_relaxed);
      return false;
    }
    if (done == y0 && done > 0)
      start_columns(again, width, height, r, done, rings.band, rings.second_pass);
    column_steps(again, width, height, r, done, end, rings.band, &rings.second_pass, curve, alone);
    made = made_end;
    first = first_end;
    done = end;
  }
  return true;
}

// Whether the history's values promise exact sums in the blurs' columns: each +0 or in
// [2^-16, 1], well inside the range the rows the column passes read must keep (taken a fifth of
// the way from 0 and averaged twice over a window, such a value stays above 2^-25). Only a
// guess, which spares a frame whose history has tiny values (as a fading background leaves) an
// attempt that would fail: each stream still checks every row it upsamples.
bool promises_exact_sums(std::span<const float> history) {
  return in_range(history.data(), history.size(), 0x1p-16f);
}

// The streamed finish of the whole frame (r above 0). Alone it is one stream of short stretches.
// On several workers it is first tried in bands of rows, each worker streaming its own bands
// through rings of its own with no wait between passes, every band but the first starting its
// column passes from their windows' sums (exact where every row they read is exact, and then
// every value is the plain passes'); should a row be inexact, the frame is made again as one
// stream whose stretches are a quarter of the frame, each pass spread over the workers. The bands
// are cut to the costs their rows took on the frames before.
void finish_streamed(const Upsampler& up, std::span<const float> history, std::uint32_t width,
                     std::uint32_t height, std::uint32_t r, const MatteParams& params,
                     std::uint8_t* bytes, FinishBuffers& buffers) {
  const bool wide = wide_vectors();
  const std::size_t workers = worker_count();
  const Curve bent(params);
  // (A ring of at least `height` slots never wraps.)
  const auto ring_for = [&](std::uint64_t stretch, std::uint64_t margin) {
    return ring_last(std::min<std::uint64_t>(height, stretch + margin * r + 2));
  };
  if (workers == 1) {
    const Rings rings = make_rings(buffers.rows, buffers.sums, buffers.flat, buffers.flat_rows,
                                   width, ring_for(kStretchRows, 2), column_band(width, 1, wide));
    stream_rows(up, width, height, r, 0, until(height), kStretchRows, true, rings, bent, bytes,
                nullptr);
    return;
  }
  // One band per worker: every band makes again about 4r rows of the bands beside it, which
  // two bands per worker, taken by whichever is free, paid more for than they won in balance. A
  // band should be a few times as tall as those rows, and so should the rest of a band that a
  // worker done with its own takes over.
  const std::uint64_t tallest = std::max<std::uint64_t>(4 * std::uint64_t{r}, 2 * kStretchRows);
  const std::uint64_t band_rows =
      std::max<std::uint64_t>((std::uint64_t{height} + workers - 1) / workers, tallest);
  const std::size_t row_bands = static_cast<std::size_t>((height + band_rows - 1) / band_rows);
  if (row_bands > 1 && r <= kExactRadiusLimit && promises_exact_sums(history)) {
    std::atomic<bool> inexact{false};
    parallel::for_shared_bands(
        height, row_bands, static_cast<std::size_t>(tallest),
        [&](parallel::BandRows& band) {
          FinishBuffers::Across& mine = up.worker();
          const Rings rings = make_rings(mine.rings, mine.sums, mine.flat, mine.flat_rows, width,
                                         ring_for(kStretchRows, 4), column_band(width, 1, wide));
          stream_rows(
              up, width, height, r, static_cast<std::uint32_t>(band.first()),
              [&](std::uint32_t, std::uint64_t stretch) { return band.next(stretch).end; },
              kStretchRows, true, rings, bent, bytes, &inexact);
        },
        &buffers.band_costs);
    if (!inexact.load()) return;
  }
  // On several workers a stretch is a quarter of the frame, so that each of its passes has enough
  // rows or columns for every worker.
  const std::uint64_t stretch =
      std::max<std::uint64_t>(kStretchRows, (std::uint64_t{height} + 3) / 4);
  const Rings rings = make_rings(buffers.rows, buffers.sums, buffers.flat, buffers.flat_rows, width,
                                 ring_for(stretch, 2), column_band(width, workers, wide));
  stream_rows(up, width, height, r, 0, until(height), stretch, false, rings, bent, bytes, nullptr);
}

}  // namespace

MatteParams MatteParams::from_cutout(const core::Cutout& cutout) {
  const core::Cutout c = cutout.clamped();
  return {
      .curve_low = anchor(c.cutoff, 0.025f, 0.22f, 0.4f),
      .curve_high = anchor(c.cutoff, 0.975f, 0.88f, 0.8f),
      .curve_mix = anchor(c.cutoff, 0.25f, 0.85f, 1.0f),
      .radius = anchor(c.softness, 2.0f, 6.0f, 12.0f),
      .still_ms = anchor(c.steadiness, 20.0f, 80.0f, 240.0f),
  };
}

float advance_clock(std::optional<std::uint64_t>& clock, std::uint64_t timestamp) {
  float elapsed = kDefaultStepMs;
  if (clock && timestamp > *clock)
    elapsed = static_cast<float>(static_cast<double>(timestamp - *clock) / 1000.0);
  clock = timestamp;
  return elapsed;
}

LumaGrid luma_grid(const VideoFrame& frame, std::uint32_t grid_width, std::uint32_t grid_height) {
  LumaGrid grid;
  luma_grid_into(frame, grid_width, grid_height, grid);
  return grid;
}

namespace {

// The cells of one row of the grid: rows y0 to y1 of the frame, as the plain form walks them.
struct CellRows {
  std::uint64_t y0, y1;
};

CellRows cell_rows(std::uint64_t cy, std::uint64_t h, std::uint64_t gh) {
  const std::uint64_t y0 = cy * h / gh;
  return {y0, std::min(std::max((cy + 1) * h / gh, y0 + 1), h)};
}

// The grid one cell at a time, each sampled pixel's grey level added as it is read.
void luma_cells_plain(const VideoFrame& frame, std::uint32_t gw, std::uint32_t gh, float* cells) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  parallel::for_rows(
      gh,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t cy = begin; cy < end; ++cy) {
          const auto [y0, y1] = cell_rows(cy, h, gh);
          for (std::uint64_t cx = 0; cx < gw; ++cx) {
            const std::uint64_t x0 = cx * w / gw;
            const std::uint64_t x1 = std::min(std::max((cx + 1) * w / gw, x0 + 1), w);
            std::uint64_t sum = 0;
            std::uint64_t samples = 0;
            for (std::uint64_t y = y0; y < y1; y += 2) {
              const std::uint8_t* row = frame.data.data() + y * frame.stride;
              for (std::uint64_t x = x0; x < x1; x += 2) {
                const std::uint8_t* px = row + x * 4;
                sum += (77u * px[2] + 150u * px[1] + 29u * px[0]) >> 8;
                ++samples;
              }
            }
            cells[cy * gw + cx] =
                static_cast<float>(sum) / static_cast<float>(std::max<std::uint64_t>(samples, 1));
          }
        }
      },
      4);
}

// Columns of grey-level sums that one task of the fast grid keeps on its stack.
constexpr std::size_t kLumaChunk = 2048;

// The grey level of each of n BGRA pixels added to acc, eight pixels to a vector: blue and red
// side by side in 16-bit halves, and green beside alpha, each pair weighed in one multiply-add.
__attribute__((target("avx2"))) std::size_t add_grey8(const std::uint8_t* px, std::size_t n,
                                                      std::uint32_t* acc) {
  const __m256i bytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i blue_red = _mm256_set1_epi32((77 << 16) | 29);
  const __m256i green = _mm256_set1_epi32(150);
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * x));
    const __m256i br = _mm256_and_si256(v, bytes);
    const __m256i ga = _mm256_and_si256(_mm256_srli_epi32(v, 8), bytes);
    const __m256i grey = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(br, blue_red), _mm256_madd_epi16(ga, green)), 8);
    __m256i* at = reinterpret_cast<__m256i*>(acc + x);
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), grey));
  }
  return x;
}

void add_grey(const std::uint8_t* px, std::size_t n, std::uint32_t* acc, bool wide) {
  std::size_t x = wide ? add_grey8(px, n, acc) : 0;
  for (; x < n; ++x) {
    const std::uint8_t* p = px + 4 * x;
    acc[x] += (77u * p[2] + 150u * p[1] + 29u * p[0]) >> 8;
  }
}

// The grid a row of cells at a time: every pixel of a cell row's sampled rows adds its grey
// level to its column's sum (a straight walk along the row, whole vectors at a time), then each
// cell adds the sums of its sampled columns. The sums are integers, so the order of the additions
// changes nothing. The cells of a row must lie side by side (no more cells than columns), and
// each must fit in one task's column sums.
void luma_cells_by_columns(const VideoFrame& frame, std::uint32_t gw, std::uint32_t gh,
                           float* cells) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  const bool wide = wide_vectors();
  const auto column = [&](std::uint64_t cx) { return cx * w / gw; };
  // The luma grid is often a frame's first pass, which starts while most workers are still
  // waking (they sleep between frames, and one wakes the next): each worker's band may be taken
  // over, a cell row at a time, by whoever is there, so the rows of a worker not yet awake do
  // not wait for it. A cell row costs nothing to start.
  parallel::for_shared_bands(gh, gh <= 4 ? 1 : worker_count(), 1, [&](parallel::BandRows& band) {
    std::uint32_t acc[kLumaChunk];
    for (parallel::BandRows::Rows got = band.next(1); !got.empty(); got = band.next(1))
      for (std::size_t cy = got.first; cy < got.end; ++cy) {
        const auto [y0, y1] = cell_rows(cy, h, gh);
        const std::uint64_t rows = (y1 - y0 + 1) / 2;
        std::uint64_t first = 0;
        while (first < gw) {
          // Cells [first, last) span the columns [base, column(last)).
          const std::uint64_t base = column(first);
          std::uint64_t last = first + 1;
          while (last < gw && column(last + 1) - base <= kLumaChunk) ++last;
          const std::size_t n = static_cast<std::size_t>(column(last) - base);
          std::fill_n(acc, n, 0u);
          for (std::uint64_t y = y0; y < y1; y += 2)
            add_grey(frame.data.data() + y * frame.stride + base * 4, n, acc, wide);
          for (std::uint64_t cx = first; cx < last; ++cx) {
            const std::uint64_t x0 = column(cx);
            const std::uint64_t x1 = column(cx + 1);
            std::uint64_t sum = 0;
            for (std::uint64_t x = x0; x < x1; x += 2) sum += acc[x - base];
            const std::uint64_t samples = rows * ((x1 - x0 + 1) / 2);
            cells[cy * gw + cx] = static_cast<float>(sum) / static_cast<float>(samples);
          }
          first = last;
        }
      }
  });
}

}  // namespace

void luma_grid_into(const VideoFrame& frame, std::uint32_t grid_width, std::uint32_t grid_height,
                    LumaGrid& grid) {
  const std::uint32_t gw = std::clamp(grid_width, 1u, kMaxGridSide);
  const std::uint32_t gh = std::clamp(grid_height, 1u, kMaxGridSide);
  grid.width = gw;
  grid.height = gh;
  grid.cells.assign(std::size_t{gw} * gh, 0.0f);
  if (!detail::holds_rows(frame, false)) return;
  // With no more cells than columns, each cell starts where the one before it ends and is at
  // most this wide.
  const std::uint64_t widest = (std::uint64_t{frame.width} + gw - 1) / gw;
  if (gw <= frame.width && widest <= kLumaChunk)
    luma_cells_by_columns(frame, gw, gh, grid.cells.data());
  else
    luma_cells_plain(frame, gw, gh, grid.cells.data());
}

LumaGrid luma_grid_plain(const VideoFrame& frame, std::uint32_t grid_width,
                         std::uint32_t grid_height) {
  LumaGrid grid;
  grid.width = std::clamp(grid_width, 1u, kMaxGridSide);
  grid.height = std::clamp(grid_height, 1u, kMaxGridSide);
  grid.cells.assign(std::size_t{grid.width} * grid.height, 0.0f);
  if (detail::holds_rows(frame, false))
    luma_cells_plain(frame, grid.width, grid.height, grid.cells.data());
  return grid;
}

// ---- MotionGate ----

namespace {

// The gate's passes eight cells at a time, each cell seeing the same IEEE operations in the same
// order as one at a time: std::max(a, b) is (a < b ? b : a), which _mm256_max_ps(b, a) gives for
// every pair, NaNs and signed zeros too (it answers its second operand unless the first is
// greater). Each answers the first cell it left for the cell-by-cell loop.

constexpr std::size_t kGateReach = 2;

// A row's changes |now - before| (every cell), and the largest change within the reach of each
// cell from `begin` whose reach lies inside the row, up to `end`.
__attribute__((target("avx2"))) std::size_t gate_changes8(const float* now, const float* before,
                                                          float* change, float* along,
                                                          std::size_t cols, std::size_t begin,
                                                          std::size_t end) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  std::size_t x = 0;
  for (; x + 8 <= cols; x += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(now + x), _mm256_loadu_ps(before + x));
    _mm256_storeu_ps(change + x, _mm256_and_ps(d, magnitude));
  }
  for (; x < cols; ++x) change[x] = std::fabs(now[x] - before[x]);
  for (x = begin; x + 8 <= end; x += 8) {
    __m256 most = _mm256_setzero_ps();
    for (std::size_t i = 0; i <= 2 * kGateReach; ++i)
      most = _mm256_max_ps(_mm256_loadu_ps(change + x - kGateReach + i), most);
    _mm256_storeu_ps(along + x, most);
  }
  return x;
}

// The largest of rows [k0, k1) of `along` in each column, through the motion smoothstep.
__attribute__((target("avx2"))) std::size_t gate_spread8(const float* along, std::size_t k0,
                                                         std::size_t k1, std::size_t cols,
                                                         float* out) {
  const __m256 low = _mm256_set1_ps(kMotionLow);
  const __m256 span = _mm256_set1_ps(kMotionHigh - kMotionLow);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 three = _mm256_set1_ps(3.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  std::size_t x = 0;
  for (; x + 8 <= cols; x += 8) {
    __m256 most = zero;
    for (std::size_t k = k0; k < k1; ++k)
      most = _mm256_max_ps(_mm256_loadu_ps(along + k * cols + x), most);
    // std::clamp(v, 0, 1): 0 below 0, 1 above 1, else v (a NaN too).
    __m256 t = _mm256_div_ps(_mm256_sub_ps(most, low), span);
    t = _mm256_blendv_ps(t, zero, _mm256_cmp_ps(t, zero, _CMP_LT_OQ));
    t = _mm256_blendv_ps(t, one, _mm256_cmp_ps(one, t, _CMP_LT_OQ));
    _mm256_storeu_ps(
        out + x, _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(three, _mm256_mul_ps(two, t))));
  }
  return x;
}

// The nine-cell means of an inner row from cell 1 on, held against the faded gate.
__attribute__((target("avx2"))) std::size_t gate_means8(const float* above, const float* row,
                                                        const float* below, std::size_t w,
                                                        float memory, float* out) {
  const __m256 nine = _mm256_set1_ps(9.0f);
  const __m256 fade = _mm256_set1_ps(memory);
  std::size_t x = 1;
  for (; x + 8 < w; x += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (const float* r : {above, row, below}) {
      sum = _mm256_add_ps(sum, _mm256_loadu_ps(r + x - 1));
      sum = _mm256_add_ps(sum, _mm256_loadu_ps(r + x));
      sum = _mm256_add_ps(sum, _mm256_loadu_ps(r + x + 1));
    }
    _mm256_storeu_ps(out + x, _mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(out + x), fade),
                                            _mm256_div_ps(sum, nine)));
  }
  return x;
}

}  // namespace

void MotionGate::update(const LumaGrid& grid, float elapsed_ms) {
  if (!well_formed(grid)) return;
  const std::uint32_t w = grid.width;
  const std::uint32_t h = grid.height;
  const std::size_t count = grid.cells.size();
  if (w != width_ || h != height_) {
    gate_.assign(count, 0.0f);
    spread_.assign(count, 0.0f);
    reach_.assign(count, 0.0f);
    has_previous_ = false;
    width_ = w;
    height_ = h;
  }
  if (!has_previous_) {
    previous_.assign(grid.cells.begin(), grid.cells.end());
    std::fill(gate_.begin(), gate_.end(), 0.0f);
    has_previous_ = true;
    return;
  }
  // How much the picture changed anywhere within two cells: the largest change along each row's
  // reach, then down each column's (a largest value is the same whatever the order it is taken
  // in, and a NaN change is passed over either way). The row pass keeps each row's changes in
  // its row of spread_ until the column pass writes the spread there.
  const std::size_t cols = w, rows = h;
  const bool wide = wide_vectors();
  grid_rows(cols, rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* now = grid.cells.data() + y * cols;
      const float* before = previous_.data() + y * cols;
      float* change = spread_.data() + y * cols;
      float* along = reach_.data() + y * cols;
      const auto reach_at = [&](std::size_t x) {
        float most = 0.0f;
        for (std::size_t i = x > kGateReach ? x - kGateReach : 0;
             i < std::min(x + kGateReach + 1, cols); ++i)
          most = std::max(most, change[i]);
        along[x] = most;
      };
      // Cells whose reach lies inside the row take the same maxima in a fixed window, eight at
      // a time where the processor allows.
      const std::size_t inner_end = cols > 2 * kGateReach ? cols - kGateReach : 0;
      const std::size_t inner_begin = std::min(kGateReach, inner_end);
      std::size_t from = inner_begin;
      if (wide) {
        from = gate_changes8(now, before, change, along, cols, inner_begin, inner_end);
      } else {
        for (std::size_t x = 0; x < cols; ++x) change[x] = std::fabs(now[x] - before[x]);
      }
      for (std::size_t x = 0; x < inner_begin; ++x) reach_at(x);
      for (std::size_t x = from; x < inner_end; ++x) {
        float most = 0.0f;
        for (std::size_t i = 0; i <= 2 * kGateReach; ++i)
          most = std::max(most, change[x - kGateReach + i]);
        along[x] = most;
      }
      for (std::size_t x = std::max(inner_begin, inner_end); x < cols; ++x) reach_at(x);
    }
  });
  grid_rows(cols, rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      float* out = spread_.data() + y * cols;
      const std::size_t k0 = y > kGateReach ? y - kGateReach : 0;
      const std::size_t k1 = std::min(y + kGateReach + 1, rows);
      const std::size_t from = wide ? gate_spread8(reach_.data(), k0, k1, cols, out) : 0;
      std::fill(out + from, out + cols, 0.0f);
      for (std::size_t k = k0; k < k1; ++k) {
        const float* along = reach_.data() + k * cols;
        for (std::size_t x = from; x < cols; ++x) out[x] = std::max(out[x], along[x]);
      }
      for (std::size_t x = from; x < cols; ++x)
        out[x] = smoothstep(kMotionLow, kMotionHigh, out[x]);
    }
  });
  // Softened over one more cell, held with a fading memory of earlier motion; each mean adds
  // its cells row by row.
  const float memory = std::exp(-step_ms(elapsed_ms) / kMotionMemoryMs);
  grid_rows(w, h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const auto mean_at = [&](std::size_t x) {
        const Window win{x > 0 ? x - 1 : 0, std::min(x + 2, std::size_t{w}), y > 0 ? y - 1 : 0,
                         std::min(y + 2, std::size_t{h})};
        float sum = 0.0f;
        win.visit(w, [&](std::size_t i) { sum += spread_[i]; });
        const std::size_t at = y * w + x;
        gate_[at] = std::max(sum / static_cast<float>(win.cells()), gate_[at] * memory);
      };
      if (y == 0 || y + 1 >= h || w < 3) {
        for (std::size_t x = 0; x < w; ++x) mean_at(x);
        continue;
      }
      // Inside the grid every window has nine cells, added in the same order in every lane.
      mean_at(0);
      const float* above = spread_.data() + (y - 1) * w;
      const float* row = above + w;
      const float* below = row + w;
      float* out = gate_.data() + y * w;
      const std::size_t from = wide ? gate_means8(above, row, below, w, memory, out) : 1;
      for (std::size_t x = from; x + 1 < w; ++x) {
        float sum = 0.0f;
        sum += above[x - 1];
        sum += above[x];
        sum += above[x + 1];
        sum += row[x - 1];
        sum += row[x];
        sum += row[x + 1];
        sum += below[x - 1];
        sum += below[x];
        sum += below[x + 1];
        out[x] = std::max(sum / 9.0f, out[x] * memory);
      }
      mean_at(w - 1);
    }
  });
  std::copy(grid.cells.begin(), grid.cells.end(), previous_.begin());
}

float MotionGate::sample(std::uint32_t x, std::uint32_t y, std::uint32_t mask_width,
                         std::uint32_t mask_height) const {
  if (!ready() || mask_width == 0 || mask_height == 0) return 0.0f;
  return bilinear(gate_.data(), width_, tap(centre_aligned(x, width_, mask_width), width_),
                  tap(centre_aligned(y, height_, mask_height), height_));
}

// ---- MatteFilter ----

void MatteFilter::forget() {
  history_.clear();
  width_ = 0;
  height_ = 0;
}

void MatteFilter::rebuild(const Mask& mask, std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  const std::size_t count = std::size_t{width} * height;
  const std::size_t given = std::min(mask.data.size(), count);
  history_.resize(count);
  for (std::size_t i = 0; i < given; ++i) history_[i] = static_cast<float>(mask.data[i]) / 255.0f;
  // Values the mask does not hold count as person.
  std::fill(history_.begin() + static_cast<std::ptrdiff_t>(given), history_.end(), 1.0f);
  gate_.forget_previous();
}

namespace {

// Masks of at most this many values are filtered on the calling thread: with its quiet blocks
// eight at a time, the pass takes a few microseconds, less than waking the workers.
constexpr std::size_t kSerialFilterValues = std::size_t{1} << 16;

// Steps the blocks of eight values of a row whose every change is noise, each by the still rate
// in the same IEEE operations as one value at a time; a block with a change beyond the noise goes
// to one(x) value by value. Answers the first value left after the last whole block.
template <typename One>
__attribute__((target("avx2"))) std::uint32_t settle_quiet8(const std::uint8_t* raw, float* hist,
                                                            std::uint32_t w, float still,
                                                            One&& one) {
  const __m256 scale = _mm256_set1_ps(255.0f);
  const __m256 noise = _mm256_set1_ps(kNoise);
  const __m256 rate = _mm256_set1_ps(still);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  std::uint32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + x));
    const __m256 v = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), scale);
    const __m256 h = _mm256_loadu_ps(hist + x);
    const __m256 delta = _mm256_sub_ps(v, h);
    const __m256 change = _mm256_and_ps(delta, magnitude);
    if (_mm256_movemask_ps(_mm256_cmp_ps(change, noise, _CMP_GT_OQ)) != 0) {
      for (std::uint32_t i = 0; i < 8; ++i) one(x + i);
      continue;
    }
    _mm256_storeu_ps(hist + x, _mm256_add_ps(h, _mm256_mul_ps(delta, rate)));
  }
  return x;
}

}  // namespace

const std::vector<float>& MatteFilter::apply(const Mask& mask, const LumaGrid* grid,
                                             float elapsed_ms, float still_ms) {
  const float dt = step_ms(elapsed_ms);
  // A still time out of any slider's range would stop the filter or make it overshoot.
  const float still_tc = std::isnan(still_ms) ? 80.0f : std::max(still_ms, 1.0f);
  std::uint32_t w = mask.width;
  std::uint32_t h = mask.height;
  if (w > kMaxMaskSide || h > kMaxMaskSide) w = h = 0;
  const std::size_t count = std::size_t{w} * h;
  const LumaGrid* motion = grid != nullptr && well_formed(*grid) ? grid : nullptr;

  if (w != width_ || h != height_ || history_.size() != count || mask.data.size() < count) {
    rebuild(mask, w, h);
    if (motion != nullptr) gate_.update(*motion, dt);
    return history_;
  }
  if (motion != nullptr) gate_.update(*motion, dt);
  const bool gated = motion != nullptr && gate_.ready();

  const float still = 1.0f - std::exp(-dt / still_tc);
  const float fast = 1.0f - std::exp(-dt / kFastMs);
  const float join = 1.0f - std::exp(-dt / (kJoinFactor * still_tc));
  const float leave = 1.0f - std::exp(-dt / (kLeaveFactor * still_tc));
  const bool wide = wide_vectors();
  parallel::for_rows(
      h,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          const std::uint8_t* raw = mask.data.data() + y * w;
          float* hist = history_.data() + y * w;
          const auto one = [&](std::uint32_t x) {
            const float v = static_cast<float>(raw[x]) / 255.0f;
            const float delta = v - hist[x];
            const float change = std::fabs(delta);
            float b = still;
            if (change > kNoise) {
              if (gated) {
                const float g = gate_.sample(x, static_cast<std::uint32_t>(y), w, h);
                const float base = delta > 0.0f ? join : leave;
                const float big = base + (fast - base) * g;
                b = change >= kBigChange
                        ? big
                        : still + (big - still) * smoothstep(kNoise, kBigChange, change);
              } else {
                const float s = smoothstep(kNoise, kBigChange, change);
                b = 1.0f - std::exp(-dt / (kFastMs * s + still_tc * (1.0f - s)));
              }
            }
            hist[x] += delta * b;
          };
          std::uint32_t x = wide ? settle_quiet8(raw, hist, w, still, one) : 0;
          for (; x < w; ++x) one(x);
        }
      },
      count <= kSerialFilterValues ? std::max<std::size_t>(h, 1) : 8);
  return history_;
}

void allow_wide_vectors(bool allowed) {
  wide_switch.allow(allowed);
}

// ---- finish ----

void box_blur(std::span<float> plane, std::uint32_t width, std::uint32_t height,
              std::uint32_t radius, std::vector<float>& spare) {
  const std::size_t count = std::size_t{width} * height;
  if (count == 0 || radius == 0 || plane.size() < count) return;
  spare.resize(count);
  blur_rows(plane.data(), spare.data(), height, width, radius);
  float* out = plane.data();
  blur_columns(spare.data(), width, height, radius, IntoPlane{out, width});
}

void box_blur(std::span<float> plane, std::uint32_t width, std::uint32_t height,
              std::uint32_t radius) {
  std::vector<float> spare;
  box_blur(plane, width, height, radius, spare);
}

void box_blur_plain(std::span<float> plane, std::uint32_t width, std::uint32_t height,
                    std::uint32_t radius) {
  const std::size_t count = std::size_t{width} * height;
  if (count == 0 || radius == 0 || plane.size() < count) return;
  std::vector<float> transposed(count);
  blur_rows_transposed(plane.data(), transposed.data(), height, width, radius);
  blur_rows_transposed(transposed.data(), plane.data(), width, height, radius);
}

void finish_into(std::span<const float> history, std::uint32_t mask_width,
                 std::uint32_t mask_height, std::uint32_t frame_width, std::uint32_t frame_height,
                 const MatteParams& params, Mask& out, FinishBuffers& buffers) {
  out.width = frame_width;
  out.height = frame_height;
  const std::size_t count = std::size_t{frame_width} * frame_height;
  out.data.resize(count);
  if (count == 0) return;
  const Upsampler up(history, mask_width, mask_height, frame_width, frame_height, buffers,
                     ++buffers.call);
  std::uint8_t* bytes = out.data.data();
  const std::uint32_t r = softness_radius(frame_width, params);
  if (r > 0) {
    finish_streamed(up, history, frame_width, frame_height, r, params, bytes, buffers);
    return;
  }
  const Curve curve(params);
  spread(frame_height, worker_count() == 1, [&](std::size_t begin, std::size_t end) {
    FinishBuffers::Across& mine = up.worker();
    for (std::size_t y = begin; y < end; ++y) {
      up.row(mine, y, mine.row.data());
      curve_bytes(mine.row.data(), bytes + y * frame_width, frame_width, curve);
    }
  });
}

Mask finish(std::span<const float> history, std::uint32_t mask_width, std::uint32_t mask_height,
            std::uint32_t frame_width, std::uint32_t frame_height, const MatteParams& params) {
  Mask out;
  FinishBuffers buffers;
  finish_into(history, mask_width, mask_height, frame_width, frame_height, params, out, buffers);
  return out;
}

Mask finish_plain(std::span<const float> history, std::uint32_t mask_width,
                  std::uint32_t mask_height, std::uint32_t frame_width, std::uint32_t frame_height,
                  const MatteParams& params) {
  Mask out;
  out.width = frame_width;
  out.height = frame_height;
  const std::size_t count = std::size_t{frame_width} * frame_height;
  if (count == 0) return out;
  std::vector<float> plane(count, 1.0f);
  if (mask_width != 0 && mask_height != 0 &&
      history.size() >= std::uint64_t{mask_width} * mask_height) {
    for (std::uint32_t y = 0; y < frame_height; ++y) {
      const Tap ty = tap(centre_aligned(y, mask_height, frame_height), mask_height);
      for (std::uint32_t x = 0; x < frame_width; ++x)
        plane[std::size_t{y} * frame_width + x] =
            bilinear(history.data(), mask_width,
                     tap(centre_aligned(x, mask_width, frame_width), mask_width), ty);
    }
  }
  const std::uint32_t r = softness_radius(frame_width, params);
  if (r > 0) {
    box_blur_plain(plane, frame_width, frame_height, r);
    box_blur_plain(plane, frame_width, frame_height, r);
  }
  out.data.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.data[i] = curve_byte(plane[i], params);
  return out;
}

}  // namespace orvanta::engine::matte
