#include "orvanta/engine/framing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "orvanta/core/numeric.h"
#include "orvanta/engine/parallel.h"
#include "wide_vectors.h"

namespace orvanta::engine::framing {
namespace {

using core::saturate_cast;
using core::VideoFrame;

// Bounds v to lo..hi; NaN goes to lo so a bad window still reads inside the source.
double bound(double v, double lo, double hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}
float bound(float v, float lo, float hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

// One pixel's four channels (B, G, R, alpha) as floats; each lane does exactly the scalar
// arithmetic, so results are the same on every machine while the compiler uses vector registers.
using Px = float __attribute__((vector_size(16)));
using PxBytes = std::uint8_t __attribute__((vector_size(4)));
using PxInts = std::int32_t __attribute__((vector_size(16)));

inline Px splat(float v) {
  return Px{v, v, v, v};
}
inline Px bytes_at(const std::uint8_t* p) {
  PxBytes b;
  std::memcpy(&b, p, sizeof b);
  return __builtin_convertvector(b, Px);
}
// Four pixels (16 bytes) widened at once: zero-extend bytes to 16 and then 32 bits, which the
// compiler does with unpack instructions rather than byte by byte.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Words8 = std::uint16_t __attribute__((vector_size(16)));
// Interleaving with zeros is zero-extension only in little-endian lanes.
static_assert(std::endian::native == std::endian::little);
inline void quad_at(const std::uint8_t* p, Px out[4]) {
  Bytes16 b;
  std::memcpy(&b, p, sizeof b);
  const Bytes16 z{};
  const Words8 lo = reinterpret_cast<Words8>(
      __builtin_shufflevector(b, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
  const Words8 hi = reinterpret_cast<Words8>(
      __builtin_shufflevector(b, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
  const Words8 zw{};
  out[0] = __builtin_convertvector(
      reinterpret_cast<PxInts>(__builtin_shufflevector(lo, zw, 0, 8, 1, 9, 2, 10, 3, 11)), Px);
  out[1] = __builtin_convertvector(
      reinterpret_cast<PxInts>(__builtin_shufflevector(lo, zw, 4, 12, 5, 13, 6, 14, 7, 15)), Px);
  out[2] = __builtin_convertvector(
      reinterpret_cast<PxInts>(__builtin_shufflevector(hi, zw, 0, 8, 1, 9, 2, 10, 3, 11)), Px);
  out[3] = __builtin_convertvector(
      reinterpret_cast<PxInts>(__builtin_shufflevector(hi, zw, 4, 12, 5, 13, 6, 14, 7, 15)), Px);
}
inline Px floats_at(const float* p) {
  Px v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void put(float* p, Px v) {
  std::memcpy(p, &v, sizeof v);
}

// Each channel as min(truncate(v + 0.5), 255), negatives and NaN 0, for four pixels at once.
inline PxInts bounded(Px v) {
  Px t = v + splat(0.5f);
  t = t > splat(0.0f) ? t : splat(0.0f);
  t = t < splat(255.0f) ? t : splat(255.0f);
  return __builtin_convertvector(t, PxInts);
}
inline void store4(std::uint8_t* p, const Px v[4]) {
  const PxInts a = bounded(v[0]), b = bounded(v[1]), c = bounded(v[2]), d = bounded(v[3]);
#if defined(__SSE2__)
  // Every lane is 0..255 here, so the saturating packs only narrow.
  const __m128i ab = _mm_packs_epi32(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b));
  const __m128i cd = _mm_packs_epi32(reinterpret_cast<__m128i>(c), reinterpret_cast<__m128i>(d));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(ab, cd));
#else
  const PxInts lanes[4] = {a, b, c, d};
  for (int k = 0; k < 4; ++k) {
    const PxBytes px = __builtin_convertvector(lanes[k], PxBytes);
    std::memcpy(p + k * 4, &px, sizeof px);
  }
#endif
}

// Each channel as min(truncate(v + 0.5), 255), negatives and NaN 0 (saturate_cast's answer):
// the value is bounded to 0..255 first, so the conversion is always defined.
inline void store(std::uint8_t* p, Px v) {
  Px t = v + splat(0.5f);
  t = t > splat(0.0f) ? t : splat(0.0f);
  t = t < splat(255.0f) ? t : splat(255.0f);
  const PxBytes b = __builtin_convertvector(__builtin_convertvector(t, PxInts), PxBytes);
  std::memcpy(p, &b, sizeof b);
}

// Each output as exactly two taps when no output has more: a lone tap gets a neighbour of
// weight 0, which adds exactly nothing (every value is finite and non-negative), so the sums
// are the general loop's to the bit. False when some output has more taps, or the columns read
// leave no room for a neighbour.
bool pair_up(const AxisPlan& plan, std::uint32_t first, std::uint32_t last,
             std::vector<TapPair>& pairs) {
  const std::size_t n = plan.starts.size();
  if (last - first < 2) return false;
  pairs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t o = plan.offsets[i];
    const std::uint32_t taps = plan.offsets[i + 1] - o;
    const std::uint32_t start = plan.starts[i];
    if (taps == 2) {
      pairs[i] = {start, plan.weights[o], plan.weights[o + 1]};
    } else if (taps != 1) {
      return false;
    } else if (start + 1 < last) {
      pairs[i] = {start, plan.weights[o], 0.0f};
    } else {
      pairs[i] = {start - 1, 0.0f, plan.weights[o]};
    }
  }
  return true;
}

// The pixels of one window of the 512-bit horizontal pass: two vectors of four.
constexpr std::uint32_t kWindowPixels = 8;

// The windows of the outputs in whole sixteens, four to a window, and the distinct lane patterns
// they use. A window starts at the four pixels (64 bytes of the float row, which starts on 64
// bytes) holding the leftmost tap when the taps still fit from there, else at that tap itself (the
// plan may run either way). False, leaving `scratch.windows` empty, when some four outputs' taps
// span more than the window.
bool window_groups(const std::vector<TapPair>& pairs, std::uint32_t first, std::size_t W,
                   Scratch& scratch) {
  std::vector<WindowGroup>& groups = scratch.windows;
  std::vector<WindowLanes>& patterns = scratch.window_lanes;
  std::vector<std::uint16_t>& keys = scratch.window_keys;
  groups.clear();
  patterns.clear();
  // Each of the four outputs' first taps lies 0 to 6 pixels into the window: three bits each.
  constexpr std::size_t kKeys = std::size_t{1} << 12;
  constexpr std::uint16_t kNone = 0xffff;
  keys.assign(kKeys, kNone);
  const std::size_t n = W / 16 * 4;
  groups.resize(n);
  for (std::size_t g = 0; g < n; ++g) {
    const TapPair* q = pairs.data() + g * 4;
    std::uint32_t lo = q[0].start, hi = q[0].start;
    for (int j = 1; j < 4; ++j) {
      lo = std::min(lo, q[j].start);
      hi = std::max(hi, q[j].start);
    }
    if (hi + 1 - lo >= kWindowPixels) {
      groups.clear();
      return false;
    }
    const std::uint32_t below = (lo - first) % 4;
    if (hi + 1 - (lo - below) < kWindowPixels) lo -= below;
    std::size_t key = 0;
    for (int j = 0; j < 4; ++j) key |= std::size_t{q[j].start - lo} << (3 * j);
    if (keys[key] == kNone) {
      keys[key] = static_cast<std::uint16_t>(patterns.size());
      WindowLanes& lanes = patterns.emplace_back();
      for (int j = 0; j < 4; ++j) {
        const auto pixel = static_cast<std::int32_t>(q[j].start - lo) * 4;
        for (int c = 0; c < 4; ++c) {
          lanes.first[c * 4 + j] = pixel + c;
          lanes.second[c * 4 + j] = pixel + 4 + c;
        }
      }
    }
    WindowGroup& w = groups[g];
    w.column = (lo - first) * 4;
    w.pattern = keys[key];
    for (int j = 0; j < 4; ++j) {
      w.taps[j] = q[j].w0;
      w.taps[4 + j] = q[j].w1;
    }
  }
  return n > 0;
}

// Whether every sum of the pair path lies far inside the 32-bit range, so that its rounding
// to bytes needs no bounds (see unbounded_wide): each column of the vertical pass is at most 255
// times its row's sum of absolute weights, and each output at most that times its two absolute
// horizontal weights. NaN and infinite weights fail the comparisons.
bool sums_stay_small(const std::vector<TapPair>& pairs, const AxisPlan& plan_y,
                     std::uint32_t rows) {
  for (const TapPair& q : pairs) {
    if (!(std::fabs(q.w0) <= 1.0f) || !(std::fabs(q.w1) <= 1.0f)) return false;
  }
  // 2 x 255 x 2^20 is about 2^29.
  constexpr double kMostRowWeight = 1 << 20;
  for (std::uint32_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (std::uint32_t t = plan_y.offsets[r]; t < plan_y.offsets[r + 1]; ++t) {
      sum += std::fabs(static_cast<double>(plan_y.weights[t]));
    }
    if (!(sum <= kMostRowWeight)) return false;
  }
  return true;
}

// Shrinking: each output averages the source pixels its interval [lo, hi) covers, by overlap.
void area_taps(AxisPlan& plan, std::uint32_t size, double scale, double offset, std::uint32_t i) {
  const double top = static_cast<double>(size);
  const double lo = bound(scale * i + offset, 0.0, top);
  const double hi = bound(scale * (i + 1.0) + offset, 0.0, top);
  const std::uint32_t start = std::min(saturate_cast<std::uint32_t>(std::floor(lo)), size - 1);
  const std::uint32_t ceil_hi = saturate_cast<std::uint32_t>(std::ceil(hi));
  const std::uint32_t end = ceil_hi > start ? std::min(ceil_hi, size) : start + 1;
  const std::size_t first = plan.weights.size();
  double sum = 0.0;
  for (std::uint32_t k = start; k < end; ++k) {
    const double w = std::max(std::min(hi, k + 1.0) - std::max(lo, static_cast<double>(k)), 0.0);
    plan.weights.push_back(static_cast<float>(w));
    sum += static_cast<double>(plan.weights.back());  // the sum of the weights as stored
  }
  if (sum > 1e-9) {
    for (std::size_t t = first; t < plan.weights.size(); ++t) {
      plan.weights[t] = static_cast<float>(static_cast<double>(plan.weights[t]) / sum);
    }
  } else {
    plan.weights.resize(first);
    plan.weights.push_back(1.0f);
  }
  plan.starts.push_back(start);
}

// Enlarging or equal: linear interpolation between the two source pixels around the centre.
void linear_taps(AxisPlan& plan, std::uint32_t size, double scale, double offset, std::uint32_t i) {
  const double x = bound(scale * (i + 0.5) + offset - 0.5, 0.0, size - 1.0);
  const double fl = std::floor(x);
  const std::uint32_t start = saturate_cast<std::uint32_t>(fl);
  const double frac = x - fl;
  plan.starts.push_back(start);
  if (frac < 1e-6 || start + 1 > size - 1) {
    plan.weights.push_back(1.0f);
  } else {
    plan.weights.push_back(static_cast<float>(1.0 - frac));
    plan.weights.push_back(static_cast<float>(frac));
  }
}

}  // namespace

CropRect crop(std::uint32_t sw, std::uint32_t sh, std::uint32_t W, std::uint32_t H,
              const core::Framing& framing) {
  if (sw == 0 || sh == 0) {
    return {0.0f, 0.0f, static_cast<float>(sw), static_cast<float>(sh)};
  }
  const core::Framing f = framing.clamped();
  const double aspect = static_cast<double>(std::max(W, 1u)) / std::max(H, 1u);
  const double swd = sw;
  const double shd = sh;
  double width = swd;
  double height = swd / aspect;
  if (swd / shd > aspect) {
    width = aspect * shd;
    height = shd;
  }
  const float w = std::min(static_cast<float>(width / f.zoom), static_cast<float>(sw));
  const float h = std::min(static_cast<float>(height / f.zoom), static_cast<float>(sh));
  const float free_x = std::max(static_cast<float>(sw) - w, 0.0f);
  const float free_y = std::max(static_cast<float>(sh) - h, 0.0f);
  const float x = bound((f.pan_x + 1.0f) * free_x * 0.5f, 0.0f, free_x);
  const float y = bound((f.pan_y + 1.0f) * free_y * 0.5f, 0.0f, free_y);
  return {x, y, w, h};
}

void axis_plan_into(AxisPlan& plan, std::uint32_t n, std::uint32_t size, bool mirror, double offset,
                    double length) {
  plan.starts.clear();
  plan.offsets.clear();
  plan.weights.clear();
  plan.starts.reserve(n);
  plan.offsets.reserve(static_cast<std::size_t>(n) + 1);
  // A source axis without pixels is read as one pixel; scale_frame never asks for it.
  size = std::max(size, 1u);
  const double scale = n == 0 ? 0.0 : length / n;
  plan.offsets.push_back(0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t index = mirror ? n - 1 - i : i;
    if (scale > 1.0001) {
      area_taps(plan, size, scale, offset, index);
    } else {
      linear_taps(plan, size, scale, offset, index);
    }
    plan.offsets.push_back(static_cast<std::uint32_t>(plan.weights.size()));
  }
}

AxisPlan axis_plan(std::uint32_t n, std::uint32_t size, bool mirror, double offset, double length) {
  AxisPlan plan;
  axis_plan_into(plan, n, size, mirror, offset, length);
  return plan;
}

// The fewest rows the row copy gives a worker (about 80 KB of a 720p frame): a window of fewer
// rows is copied on the calling thread.
constexpr std::size_t kCopyRows = 16;

void copy_window(const VideoFrame& source, std::uint32_t ox, std::uint32_t oy, bool mirror,
                 VideoFrame& out) {
  const std::size_t row_bytes = static_cast<std::size_t>(out.width) * 4;
  // One band of rows per worker, each to the same worker on every frame, as the compositing's
  // bands are: the rows a worker copies are then mostly those it blends later, still in its
  // cache. (Short tasks taken by whichever worker was free cost more on 8 cores.)
  parallel::for_rows(
      out.height,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const std::uint8_t* src =
              source.data.data() + (oy + r) * source.stride + static_cast<std::size_t>(ox) * 4;
          std::uint8_t* dst = out.data.data() + r * out.stride;
          if (!mirror) {
            std::memcpy(dst, src, row_bytes);
            continue;
          }
          for (std::size_t i = 0, j = out.width - 1; i < out.width; ++i, --j) {
            std::memcpy(dst + i * 4, src + j * 4, 4);
          }
        }
      },
      kCopyRows);
}

namespace {

// Vertical pass of one output row into `acc` (span pixels of four floats).
void vertical_pass(const std::uint8_t* top, std::size_t stride, const float* weights,
                   std::uint32_t taps, std::size_t span, float* acc) {
  std::size_t c = 0;
  if (taps == 2) {
    // The two taps at once: the same sum as writing the first and adding the second.
    const Px w0 = splat(weights[0]);
    const Px w1 = splat(weights[1]);
    const std::uint8_t* below = top + stride;
    for (; c + 4 <= span; c += 4) {
      Px a[4], b[4];
      quad_at(top + c * 4, a);
      quad_at(below + c * 4, b);
      for (int k = 0; k < 4; ++k) put(acc + (c + k) * 4, w0 * a[k] + w1 * b[k]);
    }
    for (; c < span; ++c)
      put(acc + c * 4, w0 * bytes_at(top + c * 4) + w1 * bytes_at(below + c * 4));
    return;
  }
  for (std::uint32_t t = 0; t < taps; ++t) {
    const Px w = splat(weights[t]);
    const std::uint8_t* src = top + static_cast<std::size_t>(t) * stride;
    for (c = 0; c < span; ++c) {
      const Px v = w * bytes_at(src + c * 4);
      put(acc + c * 4, t == 0 ? v : floats_at(acc + c * 4) + v);
    }
  }
}

#if defined(__x86_64__)
// Where the processor has AVX2, both passes take two pixels (eight floats) to a vector. Each
// channel still sees the same IEEE multiplications and additions in the same order, so the
// bytes do not change. The check runs once; tests may turn the wide path off.
detail::WideVectors wide_switch;
constexpr bool kHasWidePath = true;

#define ORVANTA_AVX2 __attribute__((target("avx2")))

// Two pixels' bytes at p widened to eight floats.
ORVANTA_AVX2 inline __m256 pixels2(const std::uint8_t* p) {
  std::int64_t b;
  std::memcpy(&b, p, sizeof b);
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(b)));
}

// vertical_pass for two taps: acc = w0 x top + w1 x the row below, two pixels at a time.
ORVANTA_AVX2 void vertical_pair_wide(const std::uint8_t* top, std::size_t stride, float w0,
                                     float w1, std::size_t span, float* acc) {
  const __m256 a = _mm256_set1_ps(w0);
  const __m256 b = _mm256_set1_ps(w1);
  const std::uint8_t* below = top + stride;
  std::size_t c = 0;
  // Eight pixels a step, so the loop's own counting is spread over four vectors.
  for (; c + 8 <= span; c += 8) {
    const std::uint8_t* t = top + c * 4;
    const std::uint8_t* u = below + c * 4;
    float* o = acc + c * 4;
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_ps(o + k * 8, _mm256_add_ps(_mm256_mul_ps(a, pixels2(t + k * 8)),
                                                _mm256_mul_ps(b, pixels2(u + k * 8))));
    }
  }
  for (; c + 2 <= span; c += 2) {
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(a, pixels2(top + c * 4)),
                                   _mm256_mul_ps(b, pixels2(below + c * 4)));
    _mm256_storeu_ps(acc + c * 4, v);
  }
  for (; c < span; ++c)
    put(acc + c * 4, splat(w0) * bytes_at(top + c * 4) + splat(w1) * bytes_at(below + c * 4));
}

// store()'s rounding on eight lanes: max and min answer their second operand for NaN, which
// gives 0 as the comparisons of `bounded` do.
ORVANTA_AVX2 inline __m256i bounded_wide(__m256 v) {
  __m256 t = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
  t = _mm256_max_ps(t, _mm256_setzero_ps());
  t = _mm256_min_ps(t, _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(t);
}

// The rounding of bounded_wide without the bounds, for sums known to lie well inside the
// 32-bit range: truncation is then exact, a negative sum truncates to a value at or below 0 and
// a sum of 255.5 or more to one at or above 255, and the saturating packs that follow carry
// those to 0 and 255 as the bounds would.
ORVANTA_AVX2 inline __m256i unbounded_wide(__m256 v) {
  return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
}

// Output pixels i and i + 4 from their tap pairs: each vector holds both taps' pixels of one
// output, weighted, and the halves of the two products are added crosswise. `columns[i]` is
// where output i's first tap starts in `acc`, in floats.
template <bool Bounded>
ORVANTA_AVX2 inline __m256i pair_sum(const float* acc, const std::uint32_t* columns,
                                     const float* weights, std::size_t i) {
  const __m256 p =
      _mm256_mul_ps(_mm256_loadu_ps(acc + columns[i]), _mm256_loadu_ps(weights + i * 8));
  const __m256 q =
      _mm256_mul_ps(_mm256_loadu_ps(acc + columns[i + 4]), _mm256_loadu_ps(weights + (i + 4) * 8));
  const __m256 sum =
      _mm256_add_ps(_mm256_permute2f128_ps(p, q, 0x20), _mm256_permute2f128_ps(p, q, 0x31));
  if constexpr (Bounded) {
    return bounded_wide(sum);
  } else {
    return unbounded_wide(sum);
  }
}

// The horizontal pass with tap pairs, eight outputs at a time. Lanes hold outputs (i, i + 4),
// (i + 1, i + 5), ..., so the two in-lane packs leave the eight pixels in order.
// Outputs from `i` on: the 512-bit pass hands over its last outputs here.
template <bool Bounded>
ORVANTA_AVX2 void horizontal_pairs_wide(const float* acc, const std::uint32_t* columns,
                                        const TapPair* tp, const float* weights, std::size_t W,
                                        std::uint8_t* dst, std::size_t i = 0) {
  for (; i + 8 <= W; i += 8) {
    const __m256i s0 = pair_sum<Bounded>(acc, columns, weights, i);
    const __m256i s1 = pair_sum<Bounded>(acc, columns, weights, i + 1);
    const __m256i s2 = pair_sum<Bounded>(acc, columns, weights, i + 2);
    const __m256i s3 = pair_sum<Bounded>(acc, columns, weights, i + 3);
    // Every lane is 0..255 here, or a value the saturating packs carry to 0 or 255.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(s0, s1), _mm256_packs_epi32(s2, s3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), bytes);
  }
  for (; i < W; ++i) {
    const float* px = acc + columns[i];
    store(dst + i * 4, splat(tp[i].w0) * floats_at(px) + splat(tp[i].w1) * floats_at(px + 4));
  }
}

#undef ORVANTA_AVX2

// Where the processor also has AVX-512 (foundation and byte-word instructions), both pair
// passes take four pixels (sixteen floats) to a vector, with the same IEEE operations per
// channel in the same order as the narrower paths.
detail::WideVectors widest_switch;

bool widest_vectors() {
  static const bool has_avx512 =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  return has_avx512 && widest_switch.on();
}

#define ORVANTA_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

// Four pixels' bytes at p widened to sixteen floats. The widening and the joining of halves
// below are written as vector conversions and shuffles: g++ 12 warns about the undefined
// lanes inside the intrinsics that do the same.
using Floats16 = float __attribute__((vector_size(64)));
using Floats8 = float __attribute__((vector_size(32)));
ORVANTA_AVX512 inline __m512 pixels4(const std::uint8_t* p) {
  // The zero-masked form of the widening: its unmasked spelling trips the same warning.
  const __m512i ints =
      _mm512_maskz_cvtepu8_epi32(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  using Ints16 = std::int32_t __attribute__((vector_size(64)));
  return reinterpret_cast<__m512>(
      __builtin_convertvector(reinterpret_cast<Ints16>(ints), Floats16));
}

// vertical_pair_wide four pixels at a time.
ORVANTA_AVX512 void vertical_pair_widest(const std::uint8_t* top, std::size_t stride, float w0,
                                         float w1, std::size_t span, float* acc) {
  const __m512 a = _mm512_set1_ps(w0);
  const __m512 b = _mm512_set1_ps(w1);
  const std::uint8_t* below = top + stride;
  std::size_t c = 0;
  for (; c + 16 <= span; c += 16) {
    const std::uint8_t* t = top + c * 4;
    const std::uint8_t* u = below + c * 4;
    float* o = acc + c * 4;
    for (int k = 0; k < 4; ++k) {
      _mm512_storeu_ps(o + k * 16, _mm512_add_ps(_mm512_mul_ps(a, pixels4(t + k * 16)),
                                                 _mm512_mul_ps(b, pixels4(u + k * 16))));
    }
  }
  for (; c + 4 <= span; c += 4) {
    _mm512_storeu_ps(acc + c * 4, _mm512_add_ps(_mm512_mul_ps(a, pixels4(top + c * 4)),
                                                _mm512_mul_ps(b, pixels4(below + c * 4))));
  }
  for (; c < span; ++c)
    put(acc + c * 4, splat(w0) * bytes_at(top + c * 4) + splat(w1) * bytes_at(below + c * 4));
}

// Outputs i and i + 1, each as its two weighted taps: four 128-bit lanes holding i's first and
// second tap and then i + 1's. `taps` holds each output's two weights, spread here over their
// channels: a quarter of the bytes of the spread table the 256-bit pass reads.
ORVANTA_AVX512 inline __m512 two_outputs(const float* acc, const std::uint32_t* columns,
                                         const float* taps, std::size_t i) {
  Floats8 lo, hi;
  std::memcpy(&lo, acc + columns[i], sizeof lo);
  std::memcpy(&hi, acc + columns[i + 1], sizeof hi);
  const Floats16 pixels =
      __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Each lane gets both outputs' weights, and then picks its own four times (the zero-masked
  // forms with every lane kept: the unmasked spellings trip the warning).
  const __m512 both = _mm512_maskz_broadcast_f32x4(0xffff, _mm_loadu_ps(taps + i * 2));
  const Floats16 weights = reinterpret_cast<Floats16>(_mm512_maskz_permutevar_ps(
      0xffff, both, _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3)));
  return reinterpret_cast<__m512>(pixels * weights);
}

// Sixteen rounded channels, bounded to 0..255 where asked, truncated to 32-bit lanes.
template <bool Bounded>
ORVANTA_AVX512 inline __m512i truncated_lanes(Floats16 t) {
  if constexpr (Bounded) {
    // NaN fails the first comparison and gives 0, as in bounded().
    t = t > 0.0f ? t : 0.0f;
    t = t < 255.0f ? t : 255.0f;
  }
  // Every lane lies inside the 32-bit range here (bounded, or known small), so the conversion
  // is the truncation that cvttps2dq does.
  using Ints16 = std::int32_t __attribute__((vector_size(64)));
  return reinterpret_cast<__m512i>(__builtin_convertvector(t, Ints16));
}

// Outputs i .. i + 3 as sixteen rounded channels: the first taps' lanes plus the second taps'.
template <bool Bounded>
ORVANTA_AVX512 inline __m512i four_outputs(const float* acc, const std::uint32_t* columns,
                                           const float* taps, std::size_t i) {
  const Floats16 p = reinterpret_cast<Floats16>(two_outputs(acc, columns, taps, i));
  const Floats16 q = reinterpret_cast<Floats16>(two_outputs(acc, columns, taps, i + 2));
  const Floats16 first =
      __builtin_shufflevector(p, q, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
  const Floats16 second =
      __builtin_shufflevector(p, q, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  return truncated_lanes<Bounded>(first + second + 0.5f);
}

// The horizontal pass with tap pairs, sixteen outputs at a time; the 256-bit pass takes the
// last fifteen or fewer.
template <bool Bounded>
ORVANTA_AVX512 void horizontal_pairs_widest(const float* acc, const std::uint32_t* columns,
                                            const TapPair* tp, const float* taps,
                                            const float* weights, std::size_t W,
                                            std::uint8_t* dst) {
  std::size_t i = 0;
  for (; i + 16 <= W; i += 16) {
    const __m512i a = four_outputs<Bounded>(acc, columns, taps, i);
    const __m512i b = four_outputs<Bounded>(acc, columns, taps, i + 4);
    const __m512i c = four_outputs<Bounded>(acc, columns, taps, i + 8);
    const __m512i d = four_outputs<Bounded>(acc, columns, taps, i + 12);
    // Every lane is 0..255 here, or a value the saturating packs carry to 0 or 255.
    const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
    // After the two in-lane packs, lane k holds outputs k, k + 4, k + 8 and k + 12 (a pixel
    // each); the shuffle puts every pixel back in its place.
    using Ints16 = std::int32_t __attribute__((vector_size(64)));
    const Ints16 pixels =
        __builtin_shufflevector(reinterpret_cast<Ints16>(bytes), reinterpret_cast<Ints16>(bytes), 0,
                                4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    std::memcpy(dst + i * 4, &pixels, sizeof pixels);
  }
  horizontal_pairs_wide<Bounded>(acc, columns, tp, weights, W, dst, i);
}

// Four outputs gathered from a window of eight pixels (two vectors) of the float row that
// holds all their taps, with one two-register permute per tap. The lanes go channel by channel
// (lane 4c + j is channel c of output j), so that each tap's four weights are one 128-bit row
// broadcast from memory, with no spreading over the channels. Each channel still sees
// w0 x first + w1 x second + 0.5, as in four_outputs.
template <bool Bounded>
ORVANTA_AVX512 inline __m512i window_outputs(const float* acc, const WindowGroup& group,
                                             const WindowLanes* patterns) {
  const __m512 lo = _mm512_loadu_ps(acc + group.column);
  const __m512 hi = _mm512_loadu_ps(acc + group.column + 16);
  const WindowLanes& lanes = patterns[group.pattern];
  const Floats16 p =
      reinterpret_cast<Floats16>(_mm512_permutex2var_ps(lo, _mm512_load_si512(lanes.first), hi));
  const Floats16 q =
      reinterpret_cast<Floats16>(_mm512_permutex2var_ps(lo, _mm512_load_si512(lanes.second), hi));
  const Floats16 w0 =
      reinterpret_cast<Floats16>(_mm512_maskz_broadcast_f32x4(0xffff, _mm_loadu_ps(group.taps)));
  const Floats16 w1 = reinterpret_cast<Floats16>(
      _mm512_maskz_broadcast_f32x4(0xffff, _mm_loadu_ps(group.taps + 4)));
  return truncated_lanes<Bounded>(p * w0 + q * w1 + 0.5f);
}

// The horizontal pass from windows, sixteen outputs (four groups) at a time; the 256-bit pass
// takes the last fifteen or fewer.
template <bool Bounded>
ORVANTA_AVX512 void horizontal_windows_widest(const float* acc, const WindowGroup* groups,
                                              const WindowLanes* patterns,
                                              const std::uint32_t* columns, const TapPair* tp,
                                              const float* weights, std::size_t W,
                                              std::uint8_t* dst) {
  // After the two in-lane packs, 128-bit lane c holds channel c of the sixteen outputs in
  // order; the dword shuffle gives lane m the four channels' bytes of outputs 4m .. 4m + 3, and
  // the byte shuffle inside each lane interleaves them into pixels (zero-masked forms with
  // every lane kept, as above).
  const __m512i dwords = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i bytes_in_lane = _mm512_maskz_broadcast_i32x4(
      0xffff, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  std::size_t i = 0;
  for (; i + 16 <= W; i += 16, groups += 4) {
    const __m512i a = window_outputs<Bounded>(acc, groups[0], patterns);
    const __m512i b = window_outputs<Bounded>(acc, groups[1], patterns);
    const __m512i c = window_outputs<Bounded>(acc, groups[2], patterns);
    const __m512i d = window_outputs<Bounded>(acc, groups[3], patterns);
    // Every lane is 0..255 here, or a value the saturating packs carry to 0 or 255.
    const __m512i planes = _mm512_packus_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
    const __m512i pixels =
        _mm512_shuffle_epi8(_mm512_maskz_permutexvar_epi32(0xffff, dwords, planes), bytes_in_lane);
    _mm512_storeu_si512(dst + i * 4, pixels);
  }
  horizontal_pairs_wide<Bounded>(acc, columns, tp, weights, W, dst, i);
}

#undef ORVANTA_AVX512

bool wide_vectors() {
  return wide_switch.on();
}
#else
constexpr bool kHasWidePath = false;
bool wide_vectors() {
  return false;
}
bool widest_vectors() {
  return false;
}
#endif

}  // namespace

// Rows per task of the resampling, taken by whichever worker is free: rows cost the same, but a
// worker that starts late or runs slow would otherwise hold up the frame with a whole share.
constexpr std::size_t kResampleRows = 16;

namespace {

// The resampling's setup for W x H outputs through the plans: which source columns a row reads,
// the column taps in the forms the vector paths take, and which path runs.
Scratch::Setup set_up(const AxisPlan& plan_x, const AxisPlan& plan_y, std::size_t W, std::size_t H,
                      Scratch& scratch) {
  Scratch::Setup setup;
  setup.first = plan_x.starts[0];
  for (std::size_t i = 0; i < W; ++i) {
    const std::uint32_t taps = plan_x.offsets[i + 1] - plan_x.offsets[i];
    setup.first = std::min(setup.first, plan_x.starts[i]);
    setup.last = std::max(setup.last, plan_x.starts[i] + taps);
  }
  const std::uint32_t first = setup.first;
  setup.pairs = pair_up(plan_x, first, setup.last, scratch.pairs_x);
  setup.wide = kHasWidePath && wide_vectors();
  setup.widest = setup.wide && widest_vectors();
  if (setup.pairs && setup.wide) {
    scratch.pair_weights.resize(W * 8);
    scratch.pair_taps.resize(W * 2);
    scratch.pair_columns.resize(W);
    for (std::size_t i = 0; i < W; ++i) {
      float* w = scratch.pair_weights.data() + i * 8;
      std::fill_n(w, 4, scratch.pairs_x[i].w0);
      std::fill_n(w + 4, 4, scratch.pairs_x[i].w1);
      scratch.pair_columns[i] = (scratch.pairs_x[i].start - first) * 4;
      scratch.pair_taps[i * 2] = scratch.pairs_x[i].w0;
      scratch.pair_taps[i * 2 + 1] = scratch.pairs_x[i].w1;
    }
    setup.bounded = !sums_stay_small(scratch.pairs_x, plan_y, H);
  }
  setup.windows = setup.pairs && setup.widest && window_groups(scratch.pairs_x, first, W, scratch);
  return setup;
}

void resample(const VideoFrame& source, const AxisPlan& plan_x, const AxisPlan& plan_y,
              const Scratch::Setup& setup, Scratch& scratch, VideoFrame& out) {
  const std::size_t W = out.width;
  const std::uint32_t first = setup.first;
  const std::size_t span = setup.last - first;  // pixels of each source row that are read
  const std::uint8_t* columns = source.data.data() + static_cast<std::size_t>(first) * 4;
  const std::size_t stride = source.stride;
  const bool pairs = setup.pairs;
  const bool wide = setup.wide;
  const bool widest = setup.widest;
  const bool bounded = setup.bounded;
  const bool windows = setup.windows;
  const WindowGroup* groups = scratch.windows.data();
  const WindowLanes* patterns = scratch.window_lanes.data();
  const float* pair_weights = scratch.pair_weights.data();
  const float* pair_taps = scratch.pair_taps.data();
  const std::uint32_t* pair_columns = scratch.pair_columns.data();
  const TapPair* tp = scratch.pairs_x.data();
  const std::uint32_t* x_starts = plan_x.starts.data();
  const std::uint32_t* x_offsets = plan_x.offsets.data();
  const float* x_weights = plan_x.weights.data();
  std::uint8_t* out_data = out.data.data();
  const std::size_t out_stride = out.stride;

  parallel::for_uneven_rows(
      out.height,
      [&, W, first, span, columns, stride, pairs, wide, widest, bounded, windows, groups, patterns,
       tp, pair_weights, pair_taps, pair_columns, x_starts, x_offsets, x_weights, out_data,
       out_stride](std::size_t begin, std::size_t end) {
        std::vector<float>& row = scratch.rows.local();
        // A window may reach past the row's last pixel: the row has room for it, and for starting
        // on 64 bytes.
        constexpr std::size_t kLine = 64 / sizeof(float);
        const std::size_t floats = (span + kWindowPixels) * 4 + kLine;
        if (row.size() < floats) row.resize(floats);
        float* acc =
            row.data() +
            (kLine - reinterpret_cast<std::uintptr_t>(row.data()) / sizeof(float) % kLine) % kLine;
        for (std::size_t r = begin; r < end; ++r) {
          // Vertical pass: the weighted source rows of this output row, B G R and alpha alike.
          const std::uint32_t y0 = plan_y.offsets[r];
          const std::uint32_t y_taps = plan_y.offsets[r + 1] - y0;
          const std::uint8_t* top = columns + static_cast<std::size_t>(plan_y.starts[r]) * stride;
          const float* y_weights = plan_y.weights.data() + y0;
#if defined(__x86_64__)
          if (widest && y_taps == 2) {
            vertical_pair_widest(top, stride, y_weights[0], y_weights[1], span, acc);
          } else if (wide && y_taps == 2) {
            vertical_pair_wide(top, stride, y_weights[0], y_weights[1], span, acc);
          } else {
            vertical_pass(top, stride, y_weights, y_taps, span, acc);
          }
#else
          vertical_pass(top, stride, y_weights, y_taps, span, acc);
#endif
          // Horizontal pass over the float row.
          std::uint8_t* dst = out_data + r * out_stride;
#if defined(__x86_64__)
          if (windows) {
            if (bounded) {
              horizontal_windows_widest<true>(acc, groups, patterns, pair_columns, tp, pair_weights,
                                              W, dst);
            } else {
              horizontal_windows_widest<false>(acc, groups, patterns, pair_columns, tp,
                                               pair_weights, W, dst);
            }
            continue;
          }
          if (pairs && widest) {
            if (bounded) {
              horizontal_pairs_widest<true>(acc, pair_columns, tp, pair_taps, pair_weights, W, dst);
            } else {
              horizontal_pairs_widest<false>(acc, pair_columns, tp, pair_taps, pair_weights, W,
                                             dst);
            }
            continue;
          }
          if (pairs && wide) {
            if (bounded) {
              horizontal_pairs_wide<true>(acc, pair_columns, tp, pair_weights, W, dst);
            } else {
              horizontal_pairs_wide<false>(acc, pair_columns, tp, pair_weights, W, dst);
            }
            continue;
          }
#endif
          if (pairs) {
            std::size_t i = 0;
            for (; i + 4 <= W; i += 4) {
              Px v[4];
              for (int k = 0; k < 4; ++k) {
                const TapPair& q = tp[i + k];
                const float* px = acc + static_cast<std::size_t>(q.start - first) * 4;
                v[k] = splat(q.w0) * floats_at(px) + splat(q.w1) * floats_at(px + 4);
              }
              store4(dst + i * 4, v);
            }
            for (; i < W; ++i) {
              const float* px = acc + static_cast<std::size_t>(tp[i].start - first) * 4;
              store(dst + i * 4,
                    splat(tp[i].w0) * floats_at(px) + splat(tp[i].w1) * floats_at(px + 4));
            }
            continue;
          }
          for (std::size_t i = 0; i < W; ++i) {
            const float* px = acc + static_cast<std::size_t>(x_starts[i] - first) * 4;
            Px sum = splat(0.0f);
            for (std::uint32_t t = x_offsets[i]; t < x_offsets[i + 1]; ++t, px += 4) {
              sum += splat(x_weights[t]) * floats_at(px);
            }
            store(dst + i * 4, sum);
          }
        }
      },
      kResampleRows);
}

}  // namespace

void scale_general(const VideoFrame& source, const AxisPlan& plan_x, const AxisPlan& plan_y,
                   Scratch& scratch, VideoFrame& out) {
  if (out.width == 0 || out.height == 0) return;
  // The taps are made for these plans, not for the framing scale_frame last kept.
  scratch.framed.reset();
  const Scratch::Setup setup = set_up(plan_x, plan_y, out.width, out.height, scratch);
  resample(source, plan_x, plan_y, setup, scratch, out);
}

namespace {

// The top-left source pixel of a crop window that lands on whole pixels at the output size, or
// none when it must be resampled.
struct Origin {
  std::uint32_t x, y;
};
std::optional<Origin> whole_pixel_window(const VideoFrame& source, const CropRect& crop,
                                         std::uint32_t W, std::uint32_t H) {
  const float ox = std::round(crop.x);
  const float oy = std::round(crop.y);
  const bool integral = std::fabs(crop.width - static_cast<float>(W)) <= 0.001f &&
                        std::fabs(crop.height - static_cast<float>(H)) <= 0.001f &&
                        std::fabs(crop.x - ox) <= 0.001f && std::fabs(crop.y - oy) <= 0.001f &&
                        ox >= 0.0f && oy >= 0.0f && static_cast<double>(ox) + W <= source.width &&
                        static_cast<double>(oy) + H <= source.height;
  if (!integral) return std::nullopt;
  return Origin{saturate_cast<std::uint32_t>(ox), saturate_cast<std::uint32_t>(oy)};
}

}  // namespace

// The output's bytes are left unset when made: the row copy and the resampling each write every
// one of them, and a zero-fill first would be one thread's work.
VideoFrame scale_frame(const VideoFrame& source, const CropRect& crop, std::uint32_t W,
                       std::uint32_t H, bool mirror, Scratch& scratch) {
  W = std::min(W, VideoFrame::kMaxSide);
  H = std::min(H, VideoFrame::kMaxSide);
  if (W == 0 || H == 0 || !source.is_readable())
    return VideoFrame::new_bgra(W, H, source.timestamp);
  VideoFrame out = VideoFrame::new_bgra_unset(W, H, source.timestamp);
  // A window that lands on whole pixels at the output size is a plain row copy.
  if (const std::optional<Origin> origin = whole_pixel_window(source, crop, W, H)) {
    copy_window(source, origin->x, origin->y, mirror, out);
    return out;
  }
  // A framing that holds from frame to frame (a zoom and pan the user set) keeps its plans and
  // taps; they are made again only when the framing, the sizes or the vector paths change.
  const Scratch::Framed framed{source.width, source.height, W, H, crop, mirror};
  const bool wide = kHasWidePath && wide_vectors();
  if (!scratch.framed || !(*scratch.framed == framed) || scratch.setup.wide != wide ||
      scratch.setup.widest != (wide && widest_vectors())) {
    scratch.framed.reset();
    axis_plan_into(scratch.plan_x, W, source.width, mirror, crop.x, crop.width);
    axis_plan_into(scratch.plan_y, H, source.height, false, crop.y, crop.height);
    scratch.setup = set_up(scratch.plan_x, scratch.plan_y, W, H, scratch);
    scratch.framed = framed;
  }
  resample(source, scratch.plan_x, scratch.plan_y, scratch.setup, scratch, out);
  return out;
}

bool keeps_source(const VideoFrame& source, const CropRect& crop, std::uint32_t W, std::uint32_t H,
                  bool mirror) {
  if (mirror || W != source.width || H != source.height || W > VideoFrame::kMaxSide ||
      H > VideoFrame::kMaxSide || source.stride != std::size_t{W} * 4 || !source.is_readable())
    return false;
  const std::optional<Origin> origin = whole_pixel_window(source, crop, W, H);
  return origin && origin->x == 0 && origin->y == 0;
}

void allow_wide_vectors([[maybe_unused]] bool allowed) {
#if defined(__x86_64__)
  wide_switch.allow(allowed);
#endif
}

void allow_widest_vectors([[maybe_unused]] bool allowed) {
#if defined(__x86_64__)
  widest_switch.allow(allowed);
#endif
}

VideoFrame scale_frame(const VideoFrame& source, const CropRect& crop, std::uint32_t W,
                       std::uint32_t H, bool mirror) {
  Scratch scratch;
  return scale_frame(source, crop, W, H, mirror, scratch);
}

}  // namespace orvanta::engine::framing
