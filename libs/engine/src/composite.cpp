#include "orvanta/engine/composite.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include <tbb/task_arena.h>

#include "frame_bounds.h"
#include "orvanta/core/numeric.h"
#include "orvanta/engine/parallel.h"
#include "pack_bytes.h"
#include "wide_vectors.h"

namespace orvanta::engine::composite {
namespace {

constexpr std::uint32_t kMaxRadius = 64;
// From this blur radius on the tables use 2 x 2-pixel cells.
constexpr std::uint32_t kHalfFromRadius = 8;
// Alpha up to this is pure background; above it the edge blend starts.
constexpr std::uint8_t kPureBackground = 9;
// Half the side, in pixels, of the neighbourhood whose sure background cleans an edge pixel.
constexpr std::uint32_t kCleanReach = 8;

std::size_t worker_count() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// The windowed passes cut the cell rows into one band per worker, as even as the rows allow:
// each band's start costs its windows summed afresh and its first blurred cell rows, which two
// bands per worker, taken by whichever worker is free, paid more for than they won in balance.
// In place, each band goes to the same worker on every frame, so that the rows are mostly still
// in its cache from the frame's earlier passes. A frame made from another is read only from the
// source, which no band changes, so its bands need no stash and are shared: they are cut to
// the costs their rows took on the frames before (rows of person are skipped, edges cost most),
// and a worker done with its own takes over the rest of another's. A single worker sweeps the
// grid as one band and needs no stash.
constexpr std::size_t kBandsPerWorker = 1;
// Cell rows a worker takes at a time from a shared band.
constexpr std::size_t kSharedStep = 2;

std::size_t band_rows(std::uint32_t grid_height) {
  const std::size_t workers = worker_count();
  if (workers == 1) return std::max<std::size_t>(grid_height, 1);
  const std::size_t bands = kBandsPerWorker * workers;
  return std::max<std::size_t>((std::size_t{grid_height} + bands - 1) / bands, 1);
}

// The blur's edge share per step of alpha: blur_share(a) is a x this, in one float product.
constexpr float kBlurShareStep = 0.003921569f;

std::uint32_t bounded_radius(std::uint32_t radius) {
  return std::clamp(radius, 1u, kMaxRadius);
}

bool all_person(std::span<const std::uint8_t> alpha) {
  return std::all_of(alpha.begin(), alpha.end(), [](std::uint8_t a) { return a == 255; });
}

// Four float channels side by side (B, G, R and a fourth lane that is never stored); each lane
// sees exactly the IEEE operations the plain per-channel form below uses.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

Float4 load_floats(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The stored bytes of a blended pixel: each lane rounded half up and bounded to 0..255 (NaN 0),
// as core::saturate_cast does it; B, G, R written.
static_assert(std::endian::native == std::endian::little);
[[gnu::always_inline]] inline void store_pixel(std::uint8_t* px, Float4 value) {
  // Bounded before the conversion, so no lane converts a value outside the integer range.
  Float4 t = value + 0.5f;
  t = t >= 255.0f ? Float4{255, 255, 255, 255} : t;
  t = t > 0.0f ? t : Float4{0, 0, 0, 0};
  const Int4 bytes = __builtin_convertvector(t, Int4);
  // One four-byte store with the pixel's own alpha kept (little-endian: alpha is the top byte).
  const std::uint32_t packed =
      (detail::pack_bytes(bytes) & 0x00ffffffu) | (std::uint32_t{px[3]} << 24);
  std::memcpy(px, &packed, sizeof packed);
}

// Puts `back` (B, G, R) behind pixel `px` of alpha `a` (below 255). Near-background pixels take
// the new background; softer edge pixels first lose the old background's colour (`bg`, when the
// neighbourhood had sure background), so no halo of it stays around the person. `k` is a / 255:
// blur computes it as a x 0.003921569, replace as the division, and the two differ by one float
// step for about half the alphas.
[[gnu::always_inline]] inline void blend_pixel(std::uint8_t* px, Float4 back, std::uint8_t a,
                                               float k, const Colour* bg) {
  if (a <= kPureBackground) {
    store_pixel(px, back);
    return;
  }
  const float keep = 1.0f - k;
  const Float4 p = {static_cast<float>(px[0]), static_cast<float>(px[1]), static_cast<float>(px[2]),
                    0.0f};
  Float4 fg = p;
  if (bg) {
    const Float4 old = {(*bg)[0], (*bg)[1], (*bg)[2], 0.0f};
    const Float4 cleaned = (p - keep * old) / k;
    // std::max(v, 0) then std::min(v, 255), lane by lane (NaN passes through both).
    const Float4 above = cleaned < 0.0f ? Float4{0, 0, 0, 0} : cleaned;
    fg = 255.0f < above ? Float4{255, 255, 255, 255} : above;
  }
  store_pixel(px, back * keep + fg * k);
}

// Whether the blend takes its eight-pixel path.
detail::WideVectors wide_switch;

// Whether all eight alpha bytes are at most kPureBackground: a byte up to 9 plus 0x76 stays
// below 0x80 and carries nothing into its neighbour; any larger byte sets its top bit or its
// own (a carry from it only flags its neighbour too, which is safe).
bool pure_background(std::uint64_t alphas) {
  static_assert(kPureBackground == 9);
  return (((alphas + 0x7676767676767676u) | alphas) & 0x8080808080808080u) == 0;
}

// A row's interpolated cells, cells0 + (cells1 - cells0) x share per float as blend_row makes
// them, laid out as four planes (B, G, R, weight) of `plane_len` floats: eight cells a step, their
// four-float cells turned into one vector per plane.
__attribute__((target("avx2"))) void interpolate_planes(const float* cells0, const float* cells1,
                                                        float share, std::uint32_t cells,
                                                        float* planes, std::size_t plane_len) {
  const __m256 f = _mm256_set1_ps(share);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint32_t c = 0;
  for (; c + 8 <= cells; c += 8) {
    __m256 v[4];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = (std::size_t{c} + 2 * k) * 4;
      const __m256 a = _mm256_loadu_ps(cells0 + at);
      v[k] = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(cells1 + at), a), f));
    }
    // Cells 0|1, 2|3, 4|5, 6|7 (four floats each) into planes: the lane-wise transposes give the
    // order 0, 2, 4, 6 | 1, 3, 5, 7, which the permutation puts back.
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
    const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 lanes[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                             _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k)
      _mm256_storeu_ps(planes + k * plane_len + c, _mm256_permutevar8x32_ps(lanes[k], order));
  }
  for (; c < cells; ++c)
    for (std::size_t k = 0; k < 4; ++k) {
      const float a = cells0[std::size_t{c} * 4 + k];
      planes[k * plane_len + c] = a + (cells1[std::size_t{c} * 4 + k] - a) * share;
    }
}

// One row's blocks of eight pixels whose cells lie within eight of the block's two bases, their
// blurred colours from the planes: per lane the operations of blend_row's one-pixel form (the
// cells interpolated across, the sums divided by the weight). A block of pure background is
// stored with store_pixel's rounding and bounds, alpha kept; a block of person is left; any other
// block's B, G and R go to `lanes` (three rows of eight floats from block x 24). The blocks left
// to go on pixel by pixel, those with edge pixels and those whose cells do not fit (unless all
// person), are listed in `edge_blocks` from left to right; answers how many.
template <typename Block>
__attribute__((target("avx2"))) std::size_t blur_blocks(const float* planes, std::size_t plane_len,
                                                        const Block* blocks, std::size_t count,
                                                        const float* share,
                                                        const std::uint8_t* alpha,
                                                        std::uint8_t* row, float* lanes,
                                                        std::uint32_t* edge_blocks) {
  // t >= 255 ? 255 : t, then t > 0 ? t : 0 (NaN 0), as min and max with these operand orders.
  const __m256 top = _mm256_set1_ps(255.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                              0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i alpha_bits = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const float* const pb = planes;
  const float* const pg = planes + plane_len;
  const float* const pr = planes + 2 * plane_len;
  const float* const pw = planes + 3 * plane_len;
  std::size_t edges = 0;
  for (std::size_t b = 0; b < count; ++b) {
    const Block& k = blocks[b];
    std::uint64_t eight;
    std::memcpy(&eight, alpha + b * 8, sizeof eight);
    if (eight == ~std::uint64_t{0}) continue;
    if (!k.fits) {
      edge_blocks[edges++] = static_cast<std::uint32_t>(b);
      continue;
    }
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.first));
    const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.second));
    const __m256 f = _mm256_loadu_ps(share + b * 8);
    const auto mix = [&](const float* plane) __attribute__((target("avx2"))) {
      const __m256 s0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(plane + k.base0), i0);
      const __m256 s1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(plane + k.base1), i1);
      return _mm256_add_ps(s0, _mm256_mul_ps(_mm256_sub_ps(s1, s0), f));
    };
    const __m256 vw = mix(pw);
    const __m256 qb = _mm256_div_ps(mix(pb), vw);
    const __m256 qg = _mm256_div_ps(mix(pg), vw);
    const __m256 qr = _mm256_div_ps(mix(pr), vw);
    if (!pure_background(eight)) {
      float* out = lanes + b * 24;
      _mm256_storeu_ps(out, qb);
      _mm256_storeu_ps(out + 8, qg);
      _mm256_storeu_ps(out + 16, qr);
      edge_blocks[edges++] = static_cast<std::uint32_t>(b);
      continue;
    }
    const auto whole = [&](__m256 q) __attribute__((target("avx2"))) {
      return _mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(top, _mm256_add_ps(q, half)), zero));
    };
    // Per 128-bit half: B of four pixels, G, R, zero as bytes, then interleaved pixel by pixel.
    const __m256i planar =
        _mm256_packus_epi16(_mm256_packus_epi32(whole(qb), whole(qg)),
                            _mm256_packus_epi32(whole(qr), _mm256_setzero_si256()));
    const __m256i colours = _mm256_shuffle_epi8(planar, interleave);
    std::uint8_t* px = row + b * 32;
    const __m256i own = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(px),
                        _mm256_or_si256(colours, _mm256_and_si256(own, alpha_bits)));
  }
  return edges;
}

// The cleaning colours of a block's edge pixels (neither pure background nor person) as
// blend_block takes them: `old` three rows of eight, `found` -1 where `kept(i)` has one for lane i.
template <typename Kept>
void kept_block(const std::uint8_t* alpha, float (&old)[24], std::int32_t (&found)[8],
                const Kept& kept) {
  for (std::uint32_t i = 0; i < 8; ++i) {
    found[i] = 0;
    if (alpha[i] <= kPureBackground || alpha[i] == 255) continue;
    if (const Colour* bg = kept(i)) {
      found[i] = -1;
      for (std::size_t c = 0; c < 3; ++c) old[c * 8 + i] = (*bg)[c];
    }
  }
}

// Eight pixels of a block that mixes person, edge and pure background, each lane as blend_pixel
// answers it: `back` the new background (three rows of eight floats, B, G, R), `share` each
// pixel's k, `old` the cleaning colours (three rows of eight) where `found` is -1. Person pixels
// (alpha 255) keep their bytes; every other pixel keeps its alpha.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void blend_lanes(
    std::uint8_t* px, const std::uint8_t* alpha, const __m256* back, __m256 k, const float* old,
    const std::int32_t* found) {
  const __m256 top = _mm256_set1_ps(255.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256i low_byte = _mm256_set1_epi32(0xff);
  const __m256i own = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
  const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha)));
  const __m256 pure =
      _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(kPureBackground + 1), a));
  const __m256i person = _mm256_cmpeq_epi32(a, low_byte);
  const __m256 with_old =
      _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(found)));
  const __m256 keep = _mm256_sub_ps(_mm256_set1_ps(1.0f), k);
  __m256i whole[3];
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    const __m256 p = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(own, 8 * c), low_byte));
    const __m256 b = back[c];
    const __m256 cleaned =
        _mm256_div_ps(_mm256_sub_ps(p, _mm256_mul_ps(keep, _mm256_loadu_ps(old + 8 * c))), k);
    // cleaned < 0 ? 0 : cleaned, then 255 < that ? 255 : that (NaN passes through both).
    const __m256 above = _mm256_blendv_ps(cleaned, zero, _mm256_cmp_ps(cleaned, zero, _CMP_LT_OQ));
    const __m256 bounded = _mm256_blendv_ps(above, top, _mm256_cmp_ps(top, above, _CMP_LT_OQ));
    const __m256 fg = _mm256_blendv_ps(p, bounded, with_old);
    const __m256 mixed = _mm256_add_ps(_mm256_mul_ps(b, keep), _mm256_mul_ps(fg, k));
    const __m256 v = _mm256_blendv_ps(mixed, b, pure);
    whole[c] = _mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(top, _mm256_add_ps(v, half)), zero));
  }
  const __m256i planar = _mm256_packus_epi16(_mm256_packus_epi32(whole[0], whole[1]),
                                             _mm256_packus_epi32(whole[2], _mm256_setzero_si256()));
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                              0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i colours =
      _mm256_or_si256(_mm256_shuffle_epi8(planar, interleave),
                      _mm256_and_si256(own, _mm256_set1_epi32(static_cast<int>(0xff000000u))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(px), _mm256_blendv_epi8(colours, own, person));
}

// Each pixel's k is blur_share of its alpha, lane by lane the same product.
__attribute__((target("avx2"))) void blend_block(std::uint8_t* px, const std::uint8_t* alpha,
                                                 const float* back, const float* old,
                                                 const std::int32_t* found) {
  const __m256 lanes[3] = {_mm256_loadu_ps(back), _mm256_loadu_ps(back + 8),
                           _mm256_loadu_ps(back + 16)};
  const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha)));
  blend_lanes(px, alpha, lanes,
              _mm256_mul_ps(_mm256_cvtepi32_ps(a), _mm256_set1_ps(kBlurShareStep)), old, found);
}

// blend_block for replace: the new background is the picture's eight pixels (`picture`) as
// floats, and each pixel's k its alpha divided by 255, lane by lane the one-pixel form's values.
__attribute__((target("avx2"))) void blend_picture_block(std::uint8_t* px,
                                                         const std::uint8_t* alpha,
                                                         const std::uint8_t* picture,
                                                         const float* old,
                                                         const std::int32_t* found) {
  const __m256i low_byte = _mm256_set1_epi32(0xff);
  const __m256i pic = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(picture));
  __m256 back[3];
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c)
    back[c] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pic, 8 * c), low_byte));
  const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha)));
  blend_lanes(px, alpha, back, _mm256_div_ps(_mm256_cvtepi32_ps(a), _mm256_set1_ps(255.0f)), old,
              found);
}

// A replace row's whole blocks of eight pure background pixels take the picture's B, G and R as
// they are (what the one-pixel form stores for them), each its own alpha kept; other blocks are
// left.
__attribute__((target("avx2"))) void take_blocks(std::uint8_t* row, const std::uint8_t* picture,
                                                 const std::uint8_t* alpha, std::size_t count) {
  const __m256i alpha_bits = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  for (std::size_t b = 0; b < count; ++b) {
    std::uint64_t eight;
    std::memcpy(&eight, alpha + b * 8, sizeof eight);
    if (!pure_background(eight)) continue;
    auto* px = reinterpret_cast<__m256i*>(row + b * 32);
    const __m256i own = _mm256_loadu_si256(px);
    const __m256i back = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(picture + b * 32));
    _mm256_storeu_si256(px, _mm256_or_si256(_mm256_andnot_si256(alpha_bits, back),
                                            _mm256_and_si256(own, alpha_bits)));
  }
}

float blur_share(std::uint8_t a) {
  return static_cast<float>(a) * kBlurShareStep;
}
float replace_share(std::uint8_t a) {
  return static_cast<float>(a) / 255.0f;
}

}  // namespace

const std::array<std::uint8_t, 256>& background_weights() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double share = static_cast<double>(255 - i) / 255.0;
      t[static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>(std::min(std::round(255.0 * std::pow(share, 12.0)), 255.0));
    }
    return t;
  }();
  return table;
}

std::vector<std::uint8_t> fit_alpha(const Mask& mask, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> alpha;
  fit_alpha_into(mask, width, height, alpha);
  return alpha;
}

void fit_alpha_into(const Mask& mask, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& alpha) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  const std::uint64_t mask_count = static_cast<std::uint64_t>(mask.width) * mask.height;
  if (mask.width == 0 || mask.height == 0 || mask.data.size() < mask_count) {
    alpha.assign(count, 255);
    return;
  }
  alpha.resize(count);
  if (count == 0) return;
  if (mask.width == width && mask.height == height) {
    std::copy_n(mask.data.begin(), count, alpha.begin());
    return;
  }
  const std::uint32_t mw = mask.width;
  const std::uint32_t mh = mask.height;
  parallel::for_rows(height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      const std::uint64_t sy = std::min<std::uint64_t>(std::uint64_t{mh} * j / height, mh - 1);
      const std::uint8_t* src = mask.data.data() + sy * mw;
      std::uint8_t* dst = alpha.data() + j * width;
      // floor(i x mw / width) stepped exactly as quotient and remainder, without a division per
      // pixel.
      std::uint64_t q = 0, rem = 0;
      const std::uint64_t step_q = mw / width, step_rem = mw % width;
      for (std::uint32_t i = 0; i < width; ++i) {
        dst[i] = src[std::min<std::uint64_t>(q, mw - 1)];
        q += step_q;
        rem += step_rem;
        if (rem >= width) {
          rem -= width;
          ++q;
        }
      }
    }
  });
}

std::vector<CellBlend> cell_blend_map(std::uint32_t count, std::uint32_t cell_size,
                                      std::uint32_t cells) {
  std::vector<CellBlend> map;
  cell_blend_map_into(count, cell_size, cells, map);
  return map;
}

void cell_blend_map_into(std::uint32_t count, std::uint32_t cell_size, std::uint32_t cells,
                         std::vector<CellBlend>& map) {
  if (count == 0 || cell_size == 0 || cells == 0) {
    map.clear();
    return;
  }
  map.resize(count);
  const float s = static_cast<float>(cell_size);
  const float last = static_cast<float>(cells - 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    const float t = std::clamp((static_cast<float>(i) + 0.5f) / s - 0.5f, 0.0f, last);
    const float base = std::floor(t);
    const std::uint32_t c0 = std::min(core::saturate_cast<std::uint32_t>(base), cells - 1);
    map[i] = {c0, std::min(c0 + 1, cells - 1), t - base};
  }
}

// ---- SummedAreas ----

void SummedAreas::resize(std::uint32_t grid_width, std::uint32_t grid_height) {
  if (grid_width == grid_width_ && grid_height == grid_height_) return;
  grid_width_ = grid_width;
  grid_height_ = grid_height;
  sums_.assign((static_cast<std::size_t>(grid_height) + 1) * (grid_width + 1) * 4, 0);
  carry_.assign(static_cast<std::size_t>(grid_height) + 1, 0);
}

void SummedAreas::build(const VideoFrame& frame, std::span<const std::uint8_t> alpha, bool half) {
  SummedAreas* const tables[] = {this};
  build_all(tables, frame, alpha, half, true);
}

void SummedAreas::build_pair(SummedAreas& weighted, SummedAreas& plain, const VideoFrame& frame,
                             std::span<const std::uint8_t> alpha, bool half) {
  SummedAreas* const tables[] = {&weighted, &plain};
  build_all(tables, frame, alpha, half, true);
}

void SummedAreas::build_all(std::span<SummedAreas* const> tables, const VideoFrame& frame,
                            std::span<const std::uint8_t> alpha, bool half, bool finish) {
  const bool readable = detail::holds_rows(frame, true);
  for (SummedAreas* t : tables) {
    t->shift_ = half ? 1 : 0;
    const std::uint64_t cell = t->cell_size();
    if (readable)
      t->resize(static_cast<std::uint32_t>((frame.width + cell - 1) >> t->shift_),
                static_cast<std::uint32_t>((frame.height + cell - 1) >> t->shift_));
    else
      t->resize(0, 0);
  }
  if (readable) sum_rows(tables, frame, alpha, finish);
}

namespace {

// Four 32-bit sums (B, G, R, weight) side by side; they wrap modulo 2^32 like the table.
using Sums4 = std::uint32_t __attribute__((vector_size(16)));
using Bytes4 = std::uint8_t __attribute__((vector_size(4)));

Sums4 load_sums(const std::uint32_t* p) {
  Sums4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store_sums(std::uint32_t* p, Sums4 v) {
  std::memcpy(p, &v, sizeof v);
}

// Pixel (B, G, R, A) with its alpha lane replaced by 1, so that a product by the weight gives
// (B, G, R, 1) x weight.
Sums4 pixel_sums(const std::uint8_t* px) {
  Bytes4 b;
  std::memcpy(&b, px, sizeof b);
  Sums4 v = __builtin_convertvector(b, Sums4);
  v[3] = 1;
  return v;
}

// Two neighbouring pixels as eight 16-bit lanes, alpha lanes replaced by 1.
using Wide8 = std::uint16_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));

Wide8 pixel_pair(const std::uint8_t* px) {
  Bytes8 b;
  std::memcpy(&b, px, sizeof b);
  const Wide8 v = __builtin_convertvector(b, Wide8);
  return (v & Wide8{0xffff, 0xffff, 0xffff, 0, 0xffff, 0xffff, 0xffff, 0}) |
         Wide8{0, 0, 0, 1, 0, 0, 0, 1};
}

// Four alphas' background weights as four bytes: all sure background and all person need no
// lookup.
inline std::uint32_t four_weights(const std::array<std::uint8_t, 256>& weights,
                                  const std::uint8_t* a) {
  std::uint32_t four;
  std::memcpy(&four, a, sizeof four);
  if (four == 0) return ~std::uint32_t{0};
  if (four == ~std::uint32_t{0}) return std::uint32_t{0};
  return std::uint32_t{weights[a[0]]} | std::uint32_t{weights[a[1]]} << 8 |
         std::uint32_t{weights[a[2]]} << 16 | std::uint32_t{weights[a[3]]} << 24;
}

// Whole 2 x 2 cells of a cell row, two cells (four pixels across, two rows) to a step with AVX2:
// each row's pixels (alpha lane 1) widened to 16 bits, the two rows' products by their weights
// (1 for the plain table) added in 32 bits by one multiply-add, then the cells' running sums
// along the row as sum_cell_row makes them. The sums are modular integers, so the order of the
// additions changes nothing. Answers how many cells it did (an even count); `acc` goes on.
// `FromZero`: `above` is the zero row, whose adds are left out.
template <bool Weighted, bool FromZero>
__attribute__((target("avx2"))) std::uint32_t sum_cells_wide(
    const std::uint8_t* const* rows, const std::uint8_t* const* alphas, std::uint32_t whole,
    std::uint32_t* out, const std::uint32_t* above, Sums4& acc) {
  const auto& weights = background_weights();
  const __m128i colour = _mm_set1_epi32(0x00ffffff);
  const __m128i one = _mm_set1_epi32(0x01000000);
  const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m256i ones = _mm256_set1_epi16(1);
  __m128i sum;
  std::memcpy(&sum, &acc, sizeof sum);
  // The rows in registers: the vector stores below may alias anything, so read through `rows`
  // and `alphas` the pointers would be loaded again at every step.
  const std::uint8_t* const row_of[2] = {rows[0], rows[1]};
  const std::uint8_t* const alpha_of[2] = {alphas[0], alphas[1]};
  std::uint32_t c = 0;
  for (; c + 2 <= whole; c += 2) {
    const std::size_t x0 = std::size_t{c} * 2;
    __m256i px[2], wt[2];
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row_of[k] + x0 * 4));
      px[k] = _mm256_cvtepu8_epi16(_mm_or_si128(_mm_and_si128(bytes, colour), one));
      if constexpr (Weighted) {
        const auto four = static_cast<int>(four_weights(weights, alpha_of[k] + x0));
        wt[k] = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128(four), spread));
      }
    }
    // Per pixel the two rows' channels side by side: pixels 0 and 2 in `low`, 1 and 3 in `high`.
    const __m256i low = _mm256_unpacklo_epi16(px[0], px[1]);
    const __m256i high = _mm256_unpackhi_epi16(px[0], px[1]);
    __m256i cells;
    if constexpr (Weighted) {
      cells = _mm256_add_epi32(_mm256_madd_epi16(low, _mm256_unpacklo_epi16(wt[0], wt[1])),
                               _mm256_madd_epi16(high, _mm256_unpackhi_epi16(wt[0], wt[1])));
    } else {
      cells = _mm256_add_epi32(_mm256_madd_epi16(low, ones), _mm256_madd_epi16(high, ones));
    }
    const std::size_t at = (std::size_t{c} + 1) * 4;
    const auto over = [&](std::size_t i) __attribute__((target("avx2"))) {
      if constexpr (FromZero) return sum;
      return _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i)));
    };
    sum = _mm_add_epi32(sum, _mm256_castsi256_si128(cells));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), over(at));
    sum = _mm_add_epi32(sum, _mm256_extracti128_si256(cells, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 4), over(at + 4));
  }
  std::memcpy(&acc, &sum, sizeof sum);
  return c;
}

// The same for both tables of the blur at once, each pixel loaded and widened once: weighted
// sums into `wout` (on `wacc`), plain ones into `pout` (on `pacc`). `FromZero`: both rows above
// are the zero row, whose adds are left out.
template <bool FromZero>
__attribute__((target("avx2"))) std::uint32_t sum_cells_pair_wide(
    const std::uint8_t* const* rows, const std::uint8_t* const* alphas, std::uint32_t whole,
    std::uint32_t* wout, const std::uint32_t* wabove, Sums4& wacc, std::uint32_t* pout,
    const std::uint32_t* pabove, Sums4& pacc) {
  const auto& weights = background_weights();
  const __m128i colour = _mm_set1_epi32(0x00ffffff);
  const __m128i one = _mm_set1_epi32(0x01000000);
  const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m256i ones = _mm256_set1_epi16(1);
  __m128i wsum, psum;
  std::memcpy(&wsum, &wacc, sizeof wsum);
  std::memcpy(&psum, &pacc, sizeof psum);
  // The rows in registers, as sum_cells_wide keeps them.
  const std::uint8_t* const row0 = rows[0];
  const std::uint8_t* const row1 = rows[1];
  const std::uint8_t* const alpha0 = alphas[0];
  const std::uint8_t* const alpha1 = alphas[1];
  std::uint32_t c = 0;
  for (; c + 2 <= whole; c += 2) {
    const std::size_t x0 = std::size_t{c} * 2;
    const __m128i bytes0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + x0 * 4));
    const __m128i bytes1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + x0 * 4));
    const __m256i px0 = _mm256_cvtepu8_epi16(_mm_or_si128(_mm_and_si128(bytes0, colour), one));
    const __m256i px1 = _mm256_cvtepu8_epi16(_mm_or_si128(_mm_and_si128(bytes1, colour), one));
    const auto four0 = static_cast<int>(four_weights(weights, alpha0 + x0));
    const auto four1 = static_cast<int>(four_weights(weights, alpha1 + x0));
    const __m256i wt0 = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128(four0), spread));
    const __m256i wt1 = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128(four1), spread));
    const __m256i low = _mm256_unpacklo_epi16(px0, px1);
    const __m256i high = _mm256_unpackhi_epi16(px0, px1);
    const __m256i wcells =
        _mm256_add_epi32(_mm256_madd_epi16(low, _mm256_unpacklo_epi16(wt0, wt1)),
                         _mm256_madd_epi16(high, _mm256_unpackhi_epi16(wt0, wt1)));
    const __m256i pcells =
        _mm256_add_epi32(_mm256_madd_epi16(low, ones), _mm256_madd_epi16(high, ones));
    const std::size_t at = (std::size_t{c} + 1) * 4;
    const auto over = [&](__m128i sum, const std::uint32_t* above, std::size_t i)
        __attribute__((target("avx2"))) {
      if constexpr (FromZero) return sum;
      return _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i)));
    };
    wsum = _mm_add_epi32(wsum, _mm256_castsi256_si128(wcells));
    psum = _mm_add_epi32(psum, _mm256_castsi256_si128(pcells));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wout + at), over(wsum, wabove, at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pout + at), over(psum, pabove, at));
    wsum = _mm_add_epi32(wsum, _mm256_extracti128_si256(wcells, 1));
    psum = _mm_add_epi32(psum, _mm256_extracti128_si256(pcells, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wout + at + 4), over(wsum, wabove, at + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pout + at + 4), over(psum, pabove, at + 4));
  }
  std::memcpy(&wacc, &wsum, sizeof wsum);
  std::memcpy(&pacc, &psum, sizeof psum);
  return c;
}

// One cell row's running sums along the row, plus the finished table row above it (`above`,
// the zero row 0 for the first row of a block), into table row `out`. Sums are modular, so
// adding each cell's pixels first gives the same corners as any other order. Alpha bytes missing
// from a short plane count as person (weight 0). `from_zero`: `above` is the zero row.
template <bool Weighted, unsigned Shift>
void sum_cell_row(const VideoFrame& frame, std::span<const std::uint8_t> alpha, std::size_t cy,
                  std::uint32_t* out, const std::uint32_t* above, std::uint32_t c = 0,
                  Sums4 acc = Sums4{0, 0, 0, 0}, bool from_zero = false) {
  constexpr std::uint32_t cell = 1u << Shift;
  const std::uint32_t w = frame.width;
  const std::size_t y0 = cy << Shift;
  const std::size_t y1 = std::min<std::size_t>(y0 + cell, frame.height);
  const auto& weights = background_weights();
  const std::uint8_t* rows[cell] = {};
  const std::uint8_t* alphas[cell] = {};
  const std::size_t row_count = y1 - y0;
  bool short_alpha = false;
  for (std::size_t k = 0; k < row_count; ++k) {
    rows[k] = frame.data.data() + (y0 + k) * frame.stride;
    alphas[k] = alpha.data() + (y0 + k) * w;
    short_alpha = short_alpha || alpha.size() < (y0 + k + 1) * w;
  }
  const auto weight = [&](std::size_t k, std::uint32_t x) -> std::uint32_t {
    if constexpr (!Weighted) return 1;
    if (short_alpha) {
      const std::size_t i = (y0 + k) * w + x;
      return weights[i < alpha.size() ? alpha[i] : 255];
    }
    return weights[alphas[k][x]];
  };
  const std::uint32_t cells = (w + cell - 1) >> Shift;
  if (c == 0 && Shift == 1 && !short_alpha && row_count == cell && wide_switch.on())
    c = from_zero ? sum_cells_wide<Weighted, true>(rows, alphas, w >> Shift, out, above, acc)
                  : sum_cells_wide<Weighted, false>(rows, alphas, w >> Shift, out, above, acc);
  if (Weighted && Shift == 1 && !short_alpha && row_count == cell) {
    // Whole 2 x 2 cells: a row's two pixels at once, multiplied in 16 bits (255 x 255 fits).
    for (; c < (w >> Shift); ++c) {
      const std::uint32_t x0 = c << Shift;
      for (std::size_t k = 0; k < cell; ++k) {
        const Wide8 wt = {weights[alphas[k][x0]],     weights[alphas[k][x0]],
                          weights[alphas[k][x0]],     weights[alphas[k][x0]],
                          weights[alphas[k][x0 + 1]], weights[alphas[k][x0 + 1]],
                          weights[alphas[k][x0 + 1]], weights[alphas[k][x0 + 1]]};
        const Wide8 product = pixel_pair(rows[k] + std::size_t{x0} * 4) * wt;
        acc +=
            __builtin_convertvector(__builtin_shufflevector(product, product, 0, 1, 2, 3), Sums4) +
            __builtin_convertvector(__builtin_shufflevector(product, product, 4, 5, 6, 7), Sums4);
      }
      const std::size_t at = (std::size_t{c} + 1) * 4;
      store_sums(out + at, acc + load_sums(above + at));
    }
  } else if (!Weighted && Shift == 1 && row_count == cell) {
    // Whole plain 2 x 2 cells: four pixels add up in 16 bits (at most 4 x 255).
    using Wide4 = std::uint16_t __attribute__((vector_size(8)));
    for (; c < (w >> Shift); ++c) {
      const std::size_t at_px = std::size_t{c} * 8;
      const Wide8 two_rows = pixel_pair(rows[0] + at_px) + pixel_pair(rows[1] + at_px);
      const Wide4 cell_sum = __builtin_shufflevector(two_rows, two_rows, 0, 1, 2, 3) +
                             __builtin_shufflevector(two_rows, two_rows, 4, 5, 6, 7);
      acc += __builtin_convertvector(cell_sum, Sums4);
      const std::size_t at = (std::size_t{c} + 1) * 4;
      store_sums(out + at, acc + load_sums(above + at));
    }
  } else if (!short_alpha && row_count == cell) {
    // Whole cells with every alpha byte present: fixed loops the compiler unrolls.
    for (; c < (w >> Shift); ++c) {
      const std::uint32_t x0 = c << Shift;
      for (std::size_t k = 0; k < cell; ++k)
        for (std::uint32_t j = 0; j < cell; ++j) {
          const Sums4 px = pixel_sums(rows[k] + std::size_t{x0 + j} * 4);
          if constexpr (Weighted)
            acc += px * std::uint32_t{weights[alphas[k][x0 + j]]};
          else
            acc += px;
        }
      const std::size_t at = (std::size_t{c} + 1) * 4;
      store_sums(out + at, acc + load_sums(above + at));
    }
  }
  for (; c < cells; ++c) {
    const std::uint32_t x0 = c << Shift;
    const std::uint32_t x1 = std::min(x0 + cell, w);
    for (std::size_t k = 0; k < row_count; ++k)
      for (std::uint32_t x = x0; x < x1; ++x)
        acc += pixel_sums(rows[k] + std::size_t{x} * 4) * weight(k, x);
    const std::size_t at = (std::size_t{c} + 1) * 4;
    store_sums(out + at, acc + load_sums(above + at));
  }
}

// Both tables' cell row of 2 x 2 cells: whole cells of two full rows with every alpha byte
// present go through the pair path, the rest as sum_cell_row makes each table's.
// `from_zero`: both rows above are the zero row.
void sum_pair_row(const VideoFrame& frame, std::span<const std::uint8_t> alpha, std::size_t cy,
                  std::uint32_t* wout, const std::uint32_t* wabove, std::uint32_t* pout,
                  const std::uint32_t* pabove, bool from_zero = false) {
  const std::uint32_t w = frame.width;
  const std::size_t y0 = cy * 2;
  Sums4 wacc = {0, 0, 0, 0}, pacc = {0, 0, 0, 0};
  std::uint32_t c = 0;
  if (y0 + 2 <= frame.height && alpha.size() >= (y0 + 2) * w && wide_switch.on()) {
    const std::uint8_t* rows[2] = {frame.data.data() + y0 * frame.stride,
                                   frame.data.data() + (y0 + 1) * frame.stride};
    const std::uint8_t* alphas[2] = {alpha.data() + y0 * w, alpha.data() + (y0 + 1) * w};
    c = from_zero ? sum_cells_pair_wide<true>(rows, alphas, w >> 1, wout, wabove, wacc, pout,
                                              pabove, pacc)
                  : sum_cells_pair_wide<false>(rows, alphas, w >> 1, wout, wabove, wacc, pout,
                                               pabove, pacc);
  }
  sum_cell_row<true, 1>(frame, alpha, cy, wout, wabove, c, wacc);
  sum_cell_row<false, 1>(frame, alpha, cy, pout, pabove, c, pacc);
}

}  // namespace

// Rows are summed along in blocks of max(ceil(rows / (2 x workers)), 4) cell rows, each block
// summing down within itself while its rows are still in cache; the block ends are then carried
// down one after another (few rows), and every other row of a block takes the finished end of
// the block above it. Modular sums make the answer independent of the split.
// Several tables of one grid over the same frame are summed side by side, each cell row into
// every table while its pixels are in cache.
void SummedAreas::sum_rows(std::span<SummedAreas* const> tables, const VideoFrame& frame,
                           std::span<const std::uint8_t> alpha, bool finish) {
  const SummedAreas& first = *tables.front();
  const std::size_t rows = first.grid_height_;
  const std::size_t row_len = (static_cast<std::size_t>(first.grid_width_) + 1) * 4;
  const std::uint32_t shift = first.shift_;
  const std::size_t workers = 2 * worker_count();
  const std::size_t block = std::max<std::size_t>((rows + workers - 1) / workers, 4);
  const std::size_t blocks = (rows + block - 1) / block;
  auto row = [&](SummedAreas* table, std::size_t t) { return table->sums_.data() + t * row_len; };
  // Table rows 1 .. rows; block b covers 1 + b x block up to its end (exclusive).
  auto first_row = [&](std::size_t b) { return 1 + b * block; };
  auto end_row = [&](std::size_t b) { return std::min(1 + (b + 1) * block, rows + 1); };
  auto sum_row = [&](SummedAreas* table, std::size_t t, const std::uint32_t* above) {
    const bool weighted = table->kind_ == Kind::Weighted;
    std::uint32_t* out = row(table, t);
    if (weighted && shift == 0) sum_cell_row<true, 0>(frame, alpha, t - 1, out, above);
    if (weighted && shift == 1) sum_cell_row<true, 1>(frame, alpha, t - 1, out, above);
    if (!weighted && shift == 0) sum_cell_row<false, 0>(frame, alpha, t - 1, out, above);
    if (!weighted && shift == 1) sum_cell_row<false, 1>(frame, alpha, t - 1, out, above);
  };
  // The blur's weighted and plain tables of 2 x 2 cells are summed side by side.
  const bool pair = tables.size() == 2 && shift == 1 && tables[0]->kind_ == Kind::Weighted &&
                    tables[1]->kind_ == Kind::Plain;
  auto add_row = [&](std::uint32_t* dst, const std::uint32_t* from) {
    for (std::size_t i = 0; i < row_len; i += 4)
      store_sums(dst + i, load_sums(dst + i) + load_sums(from + i));
  };
  parallel::for_rows(
      blocks,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
          for (std::size_t t = first_row(b); t < end_row(b); ++t) {
            const auto above = [&](SummedAreas* table) {
              return t == first_row(b) ? row(table, 0) : row(table, t - 1);
            };
            if (pair) {
              sum_pair_row(frame, alpha, t - 1, row(tables[0], t), above(tables[0]),
                           row(tables[1], t), above(tables[1]));
              continue;
            }
            for (SummedAreas* table : tables) sum_row(table, t, above(table));
          }
      },
      1);
  for (SummedAreas* table : tables)
    for (std::size_t b = 1; b < blocks; ++b)
      add_row(row(table, end_row(b) - 1), row(table, end_row(b - 1) - 1));
  for (SummedAreas* table : tables) {
    std::fill(table->carry_.begin(), table->carry_.end(), 0u);
    if (finish) continue;
    for (std::size_t b = 1; b < blocks; ++b)
      for (std::size_t t = first_row(b); t + 1 < end_row(b); ++t)
        table->carry_[t] = static_cast<std::uint32_t>(end_row(b - 1) - 1);
  }
  if (!finish) return;
  parallel::for_rows(
      blocks,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = std::max<std::size_t>(begin, 1); b < end; ++b)
          for (std::size_t t = first_row(b); t + 1 < end_row(b); ++t)
            for (SummedAreas* table : tables)
              add_row(row(table, t), row(table, end_row(b - 1) - 1));
      },
      1);
}

std::optional<Colour> SummedAreas::background_colour(std::uint32_t x, std::uint32_t y) const {
  const std::uint32_t cx = x >> shift_;
  const std::uint32_t cy = y >> shift_;
  if (cx >= grid_width_ || cy >= grid_height_) return std::nullopt;
  const std::uint32_t reach = (kCleanReach + cell_size() - 1) >> shift_;
  const BoxSums s =
      box(cx > reach ? cx - reach : 0, cy > reach ? cy - reach : 0,
          std::min(cx + reach + 1, grid_width_), std::min(cy + reach + 1, grid_height_));
  if (s[3] == 0) return std::nullopt;
  const float weight = static_cast<float>(s[3]);
  return Colour{static_cast<float>(s[0]) / weight, static_cast<float>(s[1]) / weight,
                static_cast<float>(s[2]) / weight};
}

// ---- Compositor ----

// The blend reads each blurred cell row it needs as it goes, so the tables are left open (their
// block carries added as they are read) and no full grid of blurred cells is made: two passes
// over the frame in all, where the staged form below takes four.
VideoFrame Compositor::blur_background(VideoFrame frame, const Mask& mask, std::uint32_t radius) {
  blur_into(frame, frame, mask, radius);
  return frame;
}

namespace {
// A new packed frame with the source's size and timestamp, its rows made by into(frame); none
// for an unreadable source, or where `into` answers that it changed nothing.
template <typename Into>
std::optional<VideoFrame> made_from(const VideoFrame& source, Into&& into) {
  if (!detail::holds_rows(source, true)) return std::nullopt;
  VideoFrame frame = VideoFrame::new_bgra_unset(source.width, source.height, source.timestamp);
  if (!into(frame)) return std::nullopt;
  return frame;
}
}  // namespace

std::optional<VideoFrame> Compositor::blur_background_from(const VideoFrame& source,
                                                           const Mask& mask, std::uint32_t radius) {
  return made_from(source,
                   [&](VideoFrame& frame) { return blur_into(source, frame, mask, radius); });
}

bool Compositor::blur_into(const VideoFrame& source, VideoFrame& frame, const Mask& mask,
                           std::uint32_t radius) {
  if (!detail::holds_rows(source, true)) return false;
  const std::uint32_t r = bounded_radius(radius);
  const std::span<const std::uint8_t> alpha = frame_alpha(mask, source.width, source.height);
  // Every row would be skipped: nothing to build.
  if (all_person(alpha)) return false;
  const bool half = r >= kHalfFromRadius;
  // Only the weighted table's grid is set: the workers' window rows give every box sum.
  weighted_.shift_ = half ? 1 : 0;
  const std::uint32_t shift = weighted_.shift();
  const std::uint32_t cell = weighted_.cell_size();
  weighted_.resize((source.width + cell - 1) >> shift, (source.height + cell - 1) >> shift);
  map_cells(source.width, source.height, cell);
  blend_windowed(source, frame, alpha, std::max((r + cell / 2) >> shift, 1u));
  return true;
}

VideoFrame Compositor::blur_background_staged(VideoFrame frame, const Mask& mask,
                                              std::uint32_t radius) {
  if (!detail::holds_rows(frame, true)) return frame;
  const std::uint32_t r = bounded_radius(radius);
  const std::span<const std::uint8_t> alpha = frame_alpha(mask, frame.width, frame.height);
  if (all_person(alpha)) return frame;
  const bool half = r >= kHalfFromRadius;
  SummedAreas::build_pair(weighted_, plain_, frame, alpha, half);
  const std::uint32_t shift = weighted_.shift();
  const std::uint32_t cell = weighted_.cell_size();
  blur_cells(std::max((r + cell / 2) >> shift, 1u));
  map_cells(frame.width, frame.height, cell);
  blend_blurred_rows(frame, alpha);
  return frame;
}

// The alpha plane of this frame: a mask of the frame's size is read where it is (no copy);
// any other mask is fitted into the kept plane.
std::span<const std::uint8_t> Compositor::frame_alpha(const Mask& mask, std::uint32_t width,
                                                      std::uint32_t height) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  if (mask.width == width && mask.height == height && mask.data.size() >= count)
    return std::span<const std::uint8_t>(mask.data.data(), count);
  fit_alpha_into(mask, width, height, alpha_);
  return alpha_;
}

namespace {

// Blurred cell x of a row from the column sums of both tables (B, G, R and weight side by side),
// each lane as (float)w / 255 + (float)p / 1024.
void blur_cell(std::uint32_t x, const std::uint32_t* wcol, const std::uint32_t* pcol,
               std::uint32_t gw, std::uint32_t cell_radius, float* out) {
  const std::size_t a0 = std::size_t{x > cell_radius ? x - cell_radius : 0} * 4;
  const std::size_t a1 = std::size_t{std::min(x + cell_radius + 1, gw)} * 4;
  const Float4 weighted =
      __builtin_convertvector(load_sums(wcol + a1) - load_sums(wcol + a0), Float4);
  const Float4 plain = __builtin_convertvector(load_sums(pcol + a1) - load_sums(pcol + a0), Float4);
  const Float4 cell = weighted / 255.0f + plain / 1024.0f;
  std::memcpy(out + std::size_t{x} * 4, &cell, sizeof cell);
}

// Cells [x, end) of a row, all inside it, two to a 256-bit vector with blur_cell's values: a
// box sum below 2^31 converts the same signed or unsigned (every box of the blur is, at most
// 65 x 65 cells of four pixels of 255 x 255), so a pair with any larger sum is left to
// blur_cell; and a quotient by 1024 is the product by its exact reciprocal. Answers the first
// cell not done.
__attribute__((target("avx2"))) std::uint32_t blur_cells_wide(std::uint32_t x, std::uint32_t end,
                                                              std::uint32_t cell_radius,
                                                              const std::uint32_t* wcol,
                                                              const std::uint32_t* pcol,
                                                              float* out) {
  const __m256 weight_scale = _mm256_set1_ps(255.0f);
  const __m256 plain_scale = _mm256_set1_ps(1.0f / 1024.0f);
  for (; x + 2 <= end; x += 2) {
    const std::size_t a0 = std::size_t{x - cell_radius} * 4;
    const std::size_t a1 = std::size_t{x + cell_radius + 1} * 4;
    const __m256i w =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wcol + a1)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wcol + a0)));
    const __m256i p =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pcol + a1)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pcol + a0)));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(w, p))) != 0) break;
    const __m256 cell = _mm256_add_ps(_mm256_div_ps(_mm256_cvtepi32_ps(w), weight_scale),
                                      _mm256_mul_ps(_mm256_cvtepi32_ps(p), plain_scale));
    _mm256_storeu_ps(out + std::size_t{x} * 4, cell);
  }
  return x;
}

// The column sums of one table between its stored rows `r0` and `r1` with their carries, as the
// modular (r1 + c1) - (r0 + c0) the four-lane loop takes, eight sums a step. Answers how many
// it did (a multiple of eight).
__attribute__((target("avx2"))) std::size_t column_sums_wide(const std::uint32_t* r0,
                                                             const std::uint32_t* r1,
                                                             const std::uint32_t* c0,
                                                             const std::uint32_t* c1,
                                                             std::size_t len, std::uint32_t* out) {
  const auto* a0 = reinterpret_cast<const __m256i*>(r0);
  const auto* a1 = reinterpret_cast<const __m256i*>(r1);
  const auto* b0 = reinterpret_cast<const __m256i*>(c0);
  const auto* b1 = reinterpret_cast<const __m256i*>(c1);
  std::size_t i = 0;
  if (c0 == c1) {
    // Both rows lack the same carry, and modular sums cancel it: (r1 + c) - (r0 + c) = r1 - r0.
    for (; i + 8 <= len; i += 8) {
      const std::size_t v = i / 8;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_sub_epi32(_mm256_loadu_si256(a1 + v), _mm256_loadu_si256(a0 + v)));
    }
    return i;
  }
  for (; i + 8 <= len; i += 8) {
    const std::size_t v = i / 8;
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + i),
        _mm256_sub_epi32(_mm256_add_epi32(_mm256_loadu_si256(a1 + v), _mm256_loadu_si256(b1 + v)),
                         _mm256_add_epi32(_mm256_loadu_si256(a0 + v), _mm256_loadu_si256(b0 + v))));
  }
  return i;
}

// A row of blurred cells from both tables' column sums over the box's rows.
void blur_columns(const std::uint32_t* wcol, const std::uint32_t* pcol, std::uint32_t gw,
                  std::uint32_t cell_radius, float* out, bool wide) {
  std::uint32_t x = 0;
  if (wide) {
    // Cells whose box lies inside the row (x - R and x + R + 1 both in it) go two at a time.
    const std::uint32_t end = gw > cell_radius ? gw - cell_radius : 0;
    for (; x < std::min(cell_radius, gw); ++x) blur_cell(x, wcol, pcol, gw, cell_radius, out);
    x = blur_cells_wide(x, end, cell_radius, wcol, pcol, out);
  }
  for (; x < gw; ++x) blur_cell(x, wcol, pcol, gw, cell_radius, out);
}

// columns += add - take over `len` sums (modular); either may be null (nothing to add or take).
__attribute__((target("avx2"))) void slide_columns_wide(std::uint32_t* columns,
                                                        const std::uint32_t* add,
                                                        const std::uint32_t* take,
                                                        std::size_t len) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    auto* c = reinterpret_cast<__m256i*>(columns + i);
    __m256i v = _mm256_loadu_si256(c);
    if (add != nullptr)
      v = _mm256_add_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(add + i)));
    if (take != nullptr)
      v = _mm256_sub_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(take + i)));
    _mm256_storeu_si256(c, v);
  }
  for (; i < len; ++i) {
    if (add != nullptr) columns[i] += add[i];
    if (take != nullptr) columns[i] -= take[i];
  }
}

void slide_columns(std::uint32_t* columns, const std::uint32_t* add, const std::uint32_t* take,
                   std::size_t len) {
  if (wide_switch.on()) {
    slide_columns_wide(columns, add, take, len);
    return;
  }
  // Rows hold whole corners of four sums.
  for (std::size_t i = 0; i < len; i += 4) {
    Sums4 v = load_sums(columns + i);
    if (add != nullptr) v += load_sums(add + i);
    if (take != nullptr) v -= load_sums(take + i);
    store_sums(columns + i, v);
  }
}

// Both tables' sums along cell row `cy` (weighted into `wout`, plain into `pout`), from zero:
// a window's sum of these rows over some cell rows is the tables' box sums over them. Without
// `pout` only the weighted sums are made.
void sum_window_row(const VideoFrame& frame, std::span<const std::uint8_t> alpha, std::size_t cy,
                    std::uint32_t shift, const std::uint32_t* zero, std::uint32_t* wout,
                    std::uint32_t* pout) {
  // The sums along a row start from the zero row and never write column 0.
  std::fill_n(wout, 4, 0u);
  if (pout == nullptr) {
    if (shift == 1)
      sum_cell_row<true, 1>(frame, alpha, cy, wout, zero, 0, Sums4{0, 0, 0, 0}, true);
    else
      sum_cell_row<true, 0>(frame, alpha, cy, wout, zero);
    return;
  }
  std::fill_n(pout, 4, 0u);
  if (shift == 1) {
    sum_pair_row(frame, alpha, cy, wout, zero, pout, zero, true);
  } else {
    sum_cell_row<true, 0>(frame, alpha, cy, wout, zero);
    sum_cell_row<false, 0>(frame, alpha, cy, pout, zero);
  }
}

}  // namespace

// Each cell: the box mean's sums of the sure background (weights up to 255, so / 255) plus a
// faint share (1/1024 per pixel) of everything, which keeps a box without any background
// defined: it then blurs what is there. Cell row y into `out` (grid_width cells of four floats);
// the tables may be open, their carries are added as the rows are read.
void Compositor::blur_cell_row(std::uint32_t y, std::uint32_t cell_radius, float* out, bool wide) {
  const std::uint32_t gw = weighted_.grid_width();
  const std::uint32_t gh = weighted_.grid_height();
  const std::size_t row_len = (std::size_t{gw} + 1) * 4;
  // Sums over the box's rows per table column, so that each box is a difference of two
  // columns: the same modular sums as four corners, at half the reads.
  std::vector<std::uint32_t>& columns = column_sums_.local();
  columns.resize(2 * row_len);
  std::uint32_t* wcol = columns.data();
  std::uint32_t* pcol = columns.data() + row_len;
  const std::uint32_t y0 = y > cell_radius ? y - cell_radius : 0;
  const std::uint32_t y1 = std::min(y + cell_radius + 1, gh);
  const std::uint32_t* w0 = weighted_.corner_row(y0);
  const std::uint32_t* w1 = weighted_.corner_row(y1);
  const std::uint32_t* wc0 = weighted_.corner_row(weighted_.carry_row(y0));
  const std::uint32_t* wc1 = weighted_.corner_row(weighted_.carry_row(y1));
  const std::uint32_t* p0 = plain_.corner_row(y0);
  const std::uint32_t* p1 = plain_.corner_row(y1);
  const std::uint32_t* pc0 = plain_.corner_row(plain_.carry_row(y0));
  const std::uint32_t* pc1 = plain_.corner_row(plain_.carry_row(y1));
  std::size_t i = 0;
  if (wide) {
    i = column_sums_wide(w0, w1, wc0, wc1, row_len, wcol);
    column_sums_wide(p0, p1, pc0, pc1, row_len, pcol);
  }
  for (; i < row_len; i += 4) {
    store_sums(wcol + i,
               (load_sums(w1 + i) + load_sums(wc1 + i)) - (load_sums(w0 + i) + load_sums(wc0 + i)));
    store_sums(pcol + i,
               (load_sums(p1 + i) + load_sums(pc1 + i)) - (load_sums(p0 + i) + load_sums(pc0 + i)));
  }
  blur_columns(wcol, pcol, gw, cell_radius, out, wide);
}

void Compositor::blur_cells(std::uint32_t cell_radius) {
  const std::uint32_t gw = weighted_.grid_width();
  const std::uint32_t gh = weighted_.grid_height();
  cells_.resize(static_cast<std::size_t>(gw) * gh * 4);
  parallel::for_rows(
      gh,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
          blur_cell_row(static_cast<std::uint32_t>(y), cell_radius,
                        cells_.data() + y * std::size_t{gw} * 4, false);
      },
      1);
}

// Frame row y (not all person) from the blurred cell rows c0 and c1 of its row map.
void Compositor::blend_row(VideoFrame& frame, std::span<const std::uint8_t> alpha_plane,
                           std::size_t y, const float* c0, const float* c1, float* scratch,
                           CleanColours* kept) const {
  const std::uint32_t w = frame.width;
  const std::size_t row_cells = std::size_t{weighted_.grid_width()} * 4;
  const std::uint8_t* alpha = alpha_plane.data() + y * w;
  const float share = row_map_[y].weight;
  for (std::size_t i = 0; i < row_cells; i += 4) {
    const Float4 v0 = load_floats(c0 + i);
    const Float4 v = v0 + (load_floats(c1 + i) - v0) * share;
    std::memcpy(scratch + i, &v, sizeof v);
  }
  std::uint8_t* row = frame.data.data() + y * frame.stride;
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint8_t a = alpha[x];
    if (a == 255) continue;
    const CellBlend& cm = column_map_[x];
    const Float4 s0 = load_floats(scratch + std::size_t{cm.cell0} * 4);
    const Float4 v = s0 + (load_floats(scratch + std::size_t{cm.cell1} * 4) - s0) * cm.weight;
    // Sums first, then one division by the interpolated weight.
    const Float4 blurred = v / v[3];
    std::optional<Colour> asked;
    const Colour* bg = nullptr;
    if (a > kPureBackground) {
      if (kept != nullptr)
        bg = kept_colour(*kept, x, static_cast<std::uint32_t>(y));
      else if ((asked = weighted_.background_colour(x, static_cast<std::uint32_t>(y))))
        bg = &*asked;
    }
    blend_pixel(row + std::size_t{x} * 4, blurred, a, blur_share(a), bg);
  }
}

void Compositor::ask_background(CleanColours& kept, std::uint32_t x, std::uint32_t y) const {
  const std::optional<Colour> bg = kept.window != nullptr ? window_background(*kept.window, x, y)
                                                          : weighted_.background_colour(x, y);
  CleanColour& c = kept.cells[x >> weighted_.shift()];
  c.row = y >> weighted_.shift();
  c.found = bg.has_value();
  if (bg) c.colour = *bg;
}

// Blocks of eight pixels whose cells lie within eight of two bases take their blurred colours
// eight at a time; all pure background is stored at once, a block with edge or person pixels
// goes on pixel by pixel with those colours. The rest of the row takes the one-pixel form from
// the planes.
void Compositor::blend_row_planes(VideoFrame& frame, std::span<const std::uint8_t> alpha_plane,
                                  std::size_t y, const float* c0, const float* c1, float* planes,
                                  std::size_t plane_len, CleanColours& kept,
                                  std::uint32_t* edge_blocks) const {
  const std::uint32_t w = frame.width;
  const std::uint8_t* alpha = alpha_plane.data() + y * w;
  interpolate_planes(c0, c1, row_map_[y].weight, weighted_.grid_width(), planes, plane_len);
  std::uint8_t* row = frame.data.data() + y * frame.stride;
  const auto edge = [&](std::uint32_t x, std::uint8_t a, Float4 blurred) {
    const Colour* bg =
        a > kPureBackground ? kept_colour(kept, x, static_cast<std::uint32_t>(y)) : nullptr;
    blend_pixel(row + std::size_t{x} * 4, blurred, a, blur_share(a), bg);
  };
  const auto one_pixel = [&](std::uint32_t x) {
    const std::uint8_t a = alpha[x];
    if (a == 255) return;
    const CellBlend& cm = column_map_[x];
    const auto cell = [&](std::uint32_t c) {
      return Float4{planes[c], planes[plane_len + c], planes[2 * plane_len + c],
                    planes[3 * plane_len + c]};
    };
    const Float4 s0 = cell(cm.cell0);
    const Float4 v = s0 + (cell(cm.cell1) - s0) * cm.weight;
    edge(x, a, v / v[3]);
  };
  float* lanes = planes + 4 * plane_len;
  const std::size_t edges =
      blur_blocks(planes, plane_len, column_blocks_.data(), column_blocks_.size(),
                  column_share_.data(), alpha, row, lanes, edge_blocks);
  // Only the listed blocks are visited again, left to right as before; an all-person block
  // whose cells do not fit, left out of the list, has no pixel to blend.
  for (std::size_t e = 0; e < edges; ++e) {
    const std::uint32_t x = edge_blocks[e] * 8;
    if (!column_blocks_[edge_blocks[e]].fits) {
      for (std::uint32_t i = 0; i < 8; ++i) one_pixel(x + i);
      continue;
    }
    float old[24] = {};
    std::int32_t found[8];
    kept_block(alpha + x, old, found, [&](std::uint32_t i) {
      return kept_colour(kept, x + i, static_cast<std::uint32_t>(y));
    });
    blend_block(row + std::size_t{x} * 4, alpha + x, lanes + std::size_t{x} * 3, old, found);
  }
  for (auto x = static_cast<std::uint32_t>(column_blocks_.size() * 8); x < w; ++x) one_pixel(x);
}

void Compositor::blend_blurred_rows(VideoFrame& frame, std::span<const std::uint8_t> alpha_plane) {
  const std::uint32_t w = frame.width;
  const std::size_t row_cells = std::size_t{weighted_.grid_width()} * 4;
  parallel::for_rows(
      frame.height,
      [&](std::size_t begin, std::size_t end) {
        std::vector<float>& scratch = scratch_.local();
        scratch.resize(row_cells);
        for (std::size_t y = begin; y < end; ++y) {
          if (all_person(alpha_plane.subspan(y * w, w))) continue;
          const CellBlend& rm = row_map_[y];
          blend_row(frame, alpha_plane, y, cells_.data() + rm.cell0 * row_cells,
                    cells_.data() + rm.cell1 * row_cells, scratch.data(), nullptr);
        }
      },
      8);
}

// Frame row y from the source's, when the two differ: a frame composed from another has each
// row made just before it is blended, while the source's row is still in the cache from the
// windows' sums.
namespace {
void take_row(const VideoFrame& source, VideoFrame& frame, std::size_t y) {
  if (&source == &frame) return;
  std::memcpy(frame.data.data() + y * frame.stride, source.data.data() + y * source.stride,
              std::size_t{frame.width} * 4);
}
}  // namespace

// Each worker takes a band of cell rows and sweeps it once: the cell rows' sums go into its ring
// as its windows reach them, and each frame row is blended as soon as its blurred cells and its
// cells' cleaning colours are there. In place, the rows near a band's ends, which the
// neighbouring bands' windows read too, are summed once, by the first band to ask, and always
// before their own band blends them; within a band the windows only move down a row at a time,
// so a row is taken from the ring while it is still held, never summed again from pixels the
// band has blended.
void Compositor::blend_windowed(const VideoFrame& source, VideoFrame& frame,
                                std::span<const std::uint8_t> alpha_plane,
                                std::uint32_t cell_radius) {
  const std::uint32_t w = frame.width;
  const std::uint32_t gw = weighted_.grid_width();
  const std::uint32_t gh = weighted_.grid_height();
  const std::uint32_t shift = weighted_.shift();
  const std::size_t row_cells = std::size_t{gw} * 4;
  const bool wide = wide_switch.on();
  if (wide && !mapped_.split) {
    split_column_map();
    mapped_.split = true;
  }
  // Eight floats are read from any cell of a plane on.
  const std::size_t plane_len = std::size_t{gw} + 8;
  const std::uint32_t reach = (kCleanReach + weighted_.cell_size() - 1) >> shift;
  // A band's windows read up to this many cell rows beyond either of its ends.
  const std::uint32_t margin = std::max(cell_radius + 1, reach);
  sweep_bands(
      &source != &frame, margin, [&](std::size_t first, std::size_t end, parallel::BandRows* more) {
        std::vector<float>& scratch = scratch_.local();
        scratch.resize(wide ? 4 * plane_len + column_blocks_.size() * 24 : row_cells);
        detail::HeldRows<float>& held = cell_rows_.local();
        WindowRows& rows = window_rows_.local();
        CleanColours& kept = clean_colours_.local();
        std::vector<std::uint32_t>& edge_blocks = edge_blocks_.local();
        if (wide) edge_blocks.resize(column_blocks_.size());
        const auto make = [&](std::uint32_t cell, float* out) {
          window_cell_row(rows, cell, cell_radius, out, wide);
        };
        start_window(rows, source, alpha_plane, cell_radius, 2);
        held.reset(row_cells);
        kept.cells.assign(gw, CleanColour{});
        kept.window = &rows;
        std::size_t y = first << shift;
        for (;;) {
          const std::size_t y_end = std::min(end << shift, std::size_t{frame.height});
          for (; y < y_end; ++y) {
            const CellBlend& rm = row_map_[y];
            const auto cy = static_cast<std::uint32_t>(y >> shift);
            if (all_person(alpha_plane.subspan(y * w, w))) {
              // Nothing to blend, but the windows keep their step down the band.
              move_window(rows, rows.blur_begin, rows.blur_end,
                          rm.cell1 > cell_radius ? rm.cell1 - cell_radius : 0,
                          std::min(rm.cell1 + cell_radius + 1, gh), rows.blur_columns.data(), 2);
              move_clean_window(rows, cy);
              take_row(source, frame, y);
              continue;
            }
            const float* c0 = held.get(rm.cell0, rm.cell1, make);
            const float* c1 = held.get(rm.cell1, rm.cell0, make);
            move_clean_window(rows, cy);
            // Taken after the windows' sums, which would push it out of the nearest cache.
            take_row(source, frame, y);
            if (wide)
              blend_row_planes(frame, alpha_plane, y, c0, c1, scratch.data(), plane_len, kept,
                               edge_blocks.data());
            else
              blend_row(frame, alpha_plane, y, c0, c1, scratch.data(), &kept);
          }
          if (more == nullptr) return;
          const parallel::BandRows::Rows next = more->next(kSharedStep);
          if (next.empty()) return;
          end = next.end;
        }
      });
}

template <typename Sweep>
void Compositor::sweep_bands(bool shared, std::uint32_t margin, Sweep&& sweep) {
  const std::uint32_t gh = weighted_.grid_height();
  const std::size_t band = band_rows(gh);
  const std::size_t bands = (gh + band - 1) / band;
  if (shared) {
    // As one band: nothing is stashed. A piece taken over starts its windows afresh, about
    // twice the margin of cell rows summed, so pieces are at least that tall.
    plan_margins(gh, margin);
    parallel::for_shared_bands(
        gh, bands, 2 * std::size_t{margin},
        [&](parallel::BandRows& rows) {
          const parallel::BandRows::Rows got = rows.next(kSharedStep);
          if (!got.empty()) sweep(got.first, got.end, &rows);
        },
        &band_costs_);
    return;
  }
  plan_margins(band, margin);
  parallel::for_rows(
      bands,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
          sweep(b * band, std::min(b * band + band, std::size_t{gh}), nullptr);
      },
      1);
}

void Compositor::plan_margins(std::size_t band, std::uint32_t margin) {
  const std::uint32_t gh = weighted_.grid_height();
  const std::size_t row_len = (std::size_t{weighted_.grid_width()} + 1) * 4;
  const std::size_t bands = (gh + band - 1) / band;
  zero_row_.assign(row_len, 0);
  stash_slots_.assign(gh, ~0u);
  // A row is read by another band when it lies within `margin` of its own band's top (the band
  // above reads it) or bottom (the band below does); nearer neighbours reach farther than any
  // other band, so those two ends decide. Its own band then reads it from the stash too, and no
  // row is summed twice.
  std::uint32_t stashed = 0;
  for (std::uint32_t cy = 0; cy < gh && bands > 1; ++cy) {
    const std::size_t b = cy / band;
    const std::size_t top = b * band;
    const bool above = b > 0 && cy - top < margin;
    const bool below = b + 1 < bands && top + band - cy <= margin;
    if (above || below) stash_slots_[cy] = stashed++;
  }
  stash_.resize(std::max<std::size_t>(stash_.size(), std::size_t{stashed} * 2 * row_len));
  // Every place starts the frame unsummed; marks for all of the grid's rows keep them from
  // growing again as the bands move.
  stash_marks_.start(gh);
}

const std::uint32_t* Compositor::stashed_row(WindowRows& rows, std::uint32_t cy,
                                             std::uint32_t slot) const {
  std::uint32_t* out = rows.stash + std::size_t{slot} * 2 * rows.row_len;
  rows.stash_marks->await(slot, [&] {
    sum_window_row(*rows.source, rows.alpha, cy, weighted_.shift(), zero_row_.data(), out,
                   rows.tables == 2 ? out + rows.row_len : nullptr);
  });
  return out;
}

void Compositor::start_window(WindowRows& rows, const VideoFrame& frame,
                              std::span<const std::uint8_t> alpha, std::uint32_t cell_radius,
                              std::size_t tables) {
  const std::size_t row_len = (std::size_t{weighted_.grid_width()} + 1) * 4;
  const std::uint32_t reach = (kCleanReach + weighted_.cell_size() - 1) >> weighted_.shift();
  // The rows in use at once span both windows around a frame row's cell rows (which lie within
  // one of its own): a few more slots than that keep every row held until it is taken.
  const std::uint32_t slots = 2 * std::max(cell_radius, reach) + 6;
  rows.source = &frame;
  rows.alpha = alpha;
  rows.tables = tables;
  rows.stash = stash_.data();
  rows.stash_slots = stash_slots_.data();
  rows.stash_marks = &stash_marks_;
  if (rows.row_len != row_len || rows.slots != slots) {
    rows.row_len = row_len;
    rows.slots = slots;
    rows.ring.resize(std::size_t{slots} * 2 * row_len);
    rows.held.resize(slots);
    rows.blur_columns.resize(2 * row_len);
    rows.clean_columns.resize(row_len);
  }
  std::fill(rows.held.begin(), rows.held.end(), ~0u);
  rows.blur_begin = rows.blur_end = rows.clean_begin = rows.clean_end = 0;
}

void Compositor::move_clean_window(WindowRows& rows, std::uint32_t cy) const {
  const std::uint32_t gh = weighted_.grid_height();
  const std::uint32_t reach = (kCleanReach + weighted_.cell_size() - 1) >> weighted_.shift();
  move_window(rows, rows.clean_begin, rows.clean_end, cy > reach ? cy - reach : 0,
              std::min(cy + reach + 1, gh), rows.clean_columns.data(), 1);
}

const std::uint32_t* Compositor::window_row(WindowRows& rows, std::uint32_t cy) const {
  // Rows near the bands' ends are read by two bands: summed once, by the first to ask.
  if (const std::uint32_t stashed = rows.stash_slots[cy]; stashed != ~0u)
    return stashed_row(rows, cy, stashed);
  const std::uint32_t slot = cy % rows.slots;
  std::uint32_t* out = rows.ring.data() + std::size_t{slot} * 2 * rows.row_len;
  if (rows.held[slot] == cy) return out;
  rows.held[slot] = cy;
  sum_window_row(*rows.source, rows.alpha, cy, weighted_.shift(), zero_row_.data(), out,
                 rows.tables == 2 ? out + rows.row_len : nullptr);
  return out;
}

void Compositor::move_window(WindowRows& rows, std::uint32_t& begin, std::uint32_t& end,
                             std::uint32_t to_begin, std::uint32_t to_end, std::uint32_t* columns,
                             std::size_t tables) const {
  const std::size_t len = rows.row_len;
  const auto slide = [&](std::uint32_t add, std::uint32_t take) {
    const std::uint32_t* a = add != ~0u ? window_row(rows, add) : nullptr;
    // The row taken lies a window's height above the one added: another slot of the ring.
    const std::uint32_t* t = take != ~0u ? window_row(rows, take) : nullptr;
    // The tables' rows lie side by side in the ring and in the column sums alike.
    slide_columns(columns, a, t, tables * len);
  };
  // Down the grid and overlapping, with fewer rows to take and add than to sum afresh.
  const bool onward = to_begin >= begin && to_end >= end && to_begin < end &&
                      (to_begin - begin) + (to_end - end) < to_end - to_begin;
  if (!onward) {
    std::fill(columns, columns + tables * len, 0u);
    begin = end = to_begin;
  }
  while (begin < to_begin && end < to_end) slide(end++, begin++);
  while (begin < to_begin) slide(~0u, begin++);
  while (end < to_end) slide(end++, ~0u);
}

void Compositor::window_cell_row(WindowRows& rows, std::uint32_t y, std::uint32_t cell_radius,
                                 float* out, bool wide) const {
  const std::uint32_t gw = weighted_.grid_width();
  const std::uint32_t gh = weighted_.grid_height();
  move_window(rows, rows.blur_begin, rows.blur_end, y > cell_radius ? y - cell_radius : 0,
              std::min(y + cell_radius + 1, gh), rows.blur_columns.data(), 2);
  blur_columns(rows.blur_columns.data(), rows.blur_columns.data() + rows.row_len, gw, cell_radius,
               out, wide);
}

std::optional<Colour> Compositor::window_background(WindowRows& rows, std::uint32_t x,
                                                    std::uint32_t y) const {
  const std::uint32_t gw = weighted_.grid_width();
  const std::uint32_t gh = weighted_.grid_height();
  const std::uint32_t cx = x >> weighted_.shift();
  const std::uint32_t cy = y >> weighted_.shift();
  if (cx >= gw || cy >= gh) return std::nullopt;
  const std::uint32_t reach = (kCleanReach + weighted_.cell_size() - 1) >> weighted_.shift();
  move_clean_window(rows, cy);
  const std::uint32_t* at0 =
      rows.clean_columns.data() + std::size_t{cx > reach ? cx - reach : 0} * 4;
  const std::uint32_t* at1 =
      rows.clean_columns.data() + std::size_t{std::min(cx + reach + 1, gw)} * 4;
  const Sums4 s = load_sums(at1) - load_sums(at0);
  if (s[3] == 0) return std::nullopt;
  // The three quotients by the weight in one four-lane division (the weight's lane gives 1),
  // each lane converted and divided as the table's background_colour does it.
  const Float4 sums = __builtin_convertvector(s, Float4);
  const Float4 mean = sums / sums[3];
  return Colour{mean[0], mean[1], mean[2]};
}

void Compositor::map_cells(std::uint32_t width, std::uint32_t height, std::uint32_t cell) {
  if (mapped_.width == width && mapped_.height == height && mapped_.cell == cell) return;
  cell_blend_map_into(width, cell, weighted_.grid_width(), column_map_);
  cell_blend_map_into(height, cell, weighted_.grid_height(), row_map_);
  mapped_ = {width, height, cell, false};
}

void Compositor::split_column_map() {
  const std::size_t n = column_map_.size();
  column_share_.resize(n);
  for (std::size_t x = 0; x < n; ++x) column_share_[x] = column_map_[x].weight;
  column_blocks_.resize(n / 8);
  for (std::size_t b = 0; b < n / 8; ++b) {
    ColumnBlock& block = column_blocks_[b];
    block.base0 = static_cast<std::int32_t>(column_map_[b * 8].cell0);
    block.base1 = static_cast<std::int32_t>(column_map_[b * 8].cell1);
    block.fits = true;
    for (std::size_t i = 0; i < 8; ++i) {
      block.first[i] = static_cast<std::int32_t>(column_map_[b * 8 + i].cell0) - block.base0;
      block.second[i] = static_cast<std::int32_t>(column_map_[b * 8 + i].cell1) - block.base1;
      block.fits = block.fits && block.first[i] >= 0 && block.first[i] < 8 &&
                   block.second[i] >= 0 && block.second[i] < 8;
    }
  }
}

void allow_wide_vectors(bool allowed) {
  wide_switch.allow(allowed);
}

std::span<const std::uint8_t> Compositor::replace_alpha(const VideoFrame& frame,
                                                        const VideoFrame& picture,
                                                        const Mask& mask) {
  if (!detail::holds_rows(frame, true) || !detail::holds_rows(picture, true) ||
      picture.width != frame.width || picture.height != frame.height)
    return {};
  const std::span<const std::uint8_t> alpha_plane = frame_alpha(mask, frame.width, frame.height);
  if (all_person(alpha_plane)) return {};
  return alpha_plane;
}

// The cleaning colours come from a moving window of weighted cell rows per worker band, as the
// blur's do: no table is built, and each row's sums are made once while its pixels are still
// unchanged.
VideoFrame Compositor::replace_background(VideoFrame frame, const VideoFrame& picture,
                                          const Mask& mask) {
  replace_into(frame, frame, picture, mask);
  return frame;
}

std::optional<VideoFrame> Compositor::replace_background_from(const VideoFrame& source,
                                                              const VideoFrame& picture,
                                                              const Mask& mask) {
  return made_from(source,
                   [&](VideoFrame& frame) { return replace_into(source, frame, picture, mask); });
}

bool Compositor::replace_into(const VideoFrame& source, VideoFrame& frame,
                              const VideoFrame& picture, const Mask& mask) {
  const std::span<const std::uint8_t> alpha_plane = replace_alpha(source, picture, mask);
  if (alpha_plane.empty()) return false;
  // Only the weighted table's grid is set: the workers' window rows give every box sum.
  weighted_.shift_ = 1;
  weighted_.resize((source.width + 1) >> 1, (source.height + 1) >> 1);
  const std::uint32_t w = source.width;
  const std::uint32_t gw = weighted_.grid_width();
  const std::uint32_t reach = (kCleanReach + 1) >> 1;
  const bool wide = wide_switch.on();
  sweep_bands(&source != &frame, reach,
              [&](std::size_t first, std::size_t end, parallel::BandRows* more) {
                WindowRows& rows = window_rows_.local();
                CleanColours& kept = clean_colours_.local();
                start_window(rows, source, alpha_plane, 0, 1);
                kept.cells.assign(gw, CleanColour{});
                kept.window = &rows;
                std::size_t y = first * 2;
                for (;;) {
                  const std::size_t y_end = std::min(end * 2, std::size_t{source.height});
                  for (; y < y_end; ++y) {
                    const auto cy = static_cast<std::uint32_t>(y >> 1);
                    // The window steps down every cell row, blended or not, so that no row is
                    // summed after the band has changed its pixels.
                    move_clean_window(rows, cy);
                    take_row(source, frame, y);
                    if (all_person(alpha_plane.subspan(y * w, w))) continue;
                    replace_row(frame, picture, alpha_plane, y, kept, wide);
                  }
                  if (more == nullptr) return;
                  const parallel::BandRows::Rows next = more->next(kSharedStep);
                  if (next.empty()) return;
                  end = next.end;
                }
              });
  return true;
}

VideoFrame Compositor::replace_background_staged(VideoFrame frame, const VideoFrame& picture,
                                                 const Mask& mask) {
  const std::span<const std::uint8_t> alpha_plane = replace_alpha(frame, picture, mask);
  if (alpha_plane.empty()) return frame;
  weighted_.build(frame, alpha_plane, true);
  const bool wide = wide_switch.on();
  parallel::for_rows(
      frame.height,
      [&](std::size_t begin, std::size_t end) {
        CleanColours& kept = clean_colours_.local();
        kept.cells.assign(weighted_.grid_width(), CleanColour{});
        kept.window = nullptr;
        for (std::size_t y = begin; y < end; ++y)
          replace_row(frame, picture, alpha_plane, y, kept, wide);
      },
      8);
  return frame;
}

void Compositor::replace_row(VideoFrame& frame, const VideoFrame& picture,
                             std::span<const std::uint8_t> alpha_plane, std::size_t y,
                             CleanColours& kept, bool wide) const {
  const std::uint32_t w = frame.width;
  const std::uint8_t* alpha = alpha_plane.data() + y * w;
  std::uint8_t* row = frame.data.data() + y * frame.stride;
  const std::uint8_t* pic = picture.data.data() + y * picture.stride;
  if (wide) take_blocks(row, pic, alpha, w / 8);
  for (std::uint32_t x = 0; x < w; ++x) {
    if (wide && (x & 7) == 0 && x + 8 <= w) {
      std::uint64_t eight;
      std::memcpy(&eight, alpha + x, sizeof eight);
      if (eight == ~std::uint64_t{0} || pure_background(eight)) {
        x += 7;
        continue;
      }
      float old[24] = {};
      std::int32_t found[8];
      kept_block(alpha + x, old, found, [&](std::uint32_t i) {
        return kept_colour(kept, x + i, static_cast<std::uint32_t>(y));
      });
      blend_picture_block(row + std::size_t{x} * 4, alpha + x, pic + std::size_t{x} * 4, old,
                          found);
      x += 7;
      continue;
    }
    const std::uint8_t a = alpha[x];
    if (a == 255) continue;
    const std::uint8_t* p = pic + std::size_t{x} * 4;
    if (a <= kPureBackground) {
      // store_pixel of a whole byte value gives that byte back (v + 0.5 truncated), so a pure
      // background pixel takes the picture's B, G and R as they are, its own alpha kept
      // (little-endian: alpha is the top byte).
      std::uint32_t own, new_back;
      std::memcpy(&own, row + std::size_t{x} * 4, sizeof own);
      std::memcpy(&new_back, p, sizeof new_back);
      const std::uint32_t packed = (new_back & 0x00ffffffu) | (own & 0xff000000u);
      std::memcpy(row + std::size_t{x} * 4, &packed, sizeof packed);
      continue;
    }
    const Float4 back = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                         static_cast<float>(p[2]), 0.0f};
    blend_pixel(row + std::size_t{x} * 4, back, a, replace_share(a),
                kept_colour(kept, x, static_cast<std::uint32_t>(y)));
  }
}

// ---- box blur ----

VideoFrame box_blur(const VideoFrame& frame, std::uint32_t radius) {
  const std::uint32_t r = bounded_radius(radius);
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  const std::size_t row_bytes = std::size_t{w} * 4;
  if (!detail::holds_rows(frame, false)) return VideoFrame::new_bgra(w, h, frame.timestamp);

  VideoFrame out;
  out.width = w;
  out.height = h;
  out.stride = row_bytes;
  out.timestamp = frame.timestamp;
  out.data.assign(row_bytes * h, 0);

  const std::uint32_t span = 2 * r + 1;
  const auto clamp_index = [](std::int64_t i, std::uint32_t n) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, std::int64_t{n} - 1));
  };
  std::vector<std::uint8_t> across(row_bytes * h);
  parallel::for_rows(h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::uint8_t* src = frame.data.data() + y * frame.stride;
      std::uint8_t* dst = across.data() + y * row_bytes;
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::int64_t k = -std::int64_t{r}; k <= std::int64_t{r}; ++k)
        for (int c = 0; c < 4; ++c) sum[c] += src[clamp_index(k, w) * 4 + c];
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t enter = clamp_index(std::int64_t{x} + r + 1, w) * 4;
        const std::size_t leave = clamp_index(std::int64_t{x} - r, w) * 4;
        for (int c = 0; c < 4; ++c) {
          dst[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>((sum[c] + r) / span);
          sum[c] += src[enter + c];
          sum[c] -= src[leave + c];
        }
      }
    }
  });

  const std::size_t band = std::max<std::size_t>((h + worker_count() - 1) / worker_count(), 16);
  const std::size_t bands = (h + band - 1) / band;
  parallel::for_rows(
      bands,
      [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> sum(row_bytes);
        for (std::size_t b = begin; b < end; ++b) {
          const std::size_t y0 = b * band;
          const std::size_t y1 = std::min<std::size_t>(y0 + band, h);
          std::fill(sum.begin(), sum.end(), 0u);
          for (std::int64_t k = std::int64_t(y0) - r; k <= std::int64_t(y0) + r; ++k) {
            const std::uint8_t* src = across.data() + clamp_index(k, h) * row_bytes;
            for (std::size_t i = 0; i < row_bytes; ++i) sum[i] += src[i];
          }
          for (std::size_t y = y0; y < y1; ++y) {
            std::uint8_t* dst = out.data.data() + y * row_bytes;
            const std::uint8_t* enter =
                across.data() + clamp_index(std::int64_t(y) + r + 1, h) * row_bytes;
            const std::uint8_t* leave =
                across.data() + clamp_index(std::int64_t(y) - r, h) * row_bytes;
            for (std::size_t i = 0; i < row_bytes; ++i) {
              dst[i] = static_cast<std::uint8_t>((sum[i] + r) / span);
              sum[i] += enter[i];
              sum[i] -= leave[i];
            }
          }
        }
      },
      1);
  return out;
}

}  // namespace orvanta::engine::composite
