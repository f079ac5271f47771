#include "orvanta/engine/orvanta_light.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame_bounds.h"
#include "orvanta/core/numeric.h"
#include "orvanta/engine/clock.h"
#include "orvanta/engine/parallel.h"
#include "orvanta_light_lanes.h"
#include "pack_bytes.h"
#include "wide_vectors.h"

namespace orvanta::engine::orvanta_light {
namespace {

using core::VideoFrame;
using segmentation::face::FaceBox;

constexpr float kFalloffSpan = kFalloffOuter - kFalloffInner;

bool finite(const FaceBox& f) {
  return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) &&
         std::isfinite(f.height);
}

bool finite(const Spot& s) {
  return std::isfinite(s.cx) && std::isfinite(s.cy) && std::isfinite(s.rx) && std::isfinite(s.ry);
}

// The share of the way a value eases towards its target in dt seconds.
float ease(double dt, double time_constant) {
  return static_cast<float>(1.0 - std::exp(-dt / time_constant));
}

// How far into the ring between the falloff radii a distance d (in radii) from the spot's
// centre lies: 0 inside the inner radius, 1 from the outer one on. It never falls as d grows.
float ring_share(float d) {
  return std::clamp((d - kFalloffInner) / kFalloffSpan, 0.0f, 1.0f);
}

// The light's weight at distance d: 1 within the inner falloff, 0 beyond the outer one, a
// smoothstep between.
float weight(float d) {
  const float t = ring_share(d);
  return 1.0f - t * t * (3.0f - 2.0f * t);
}

// What a colour byte becomes at weight k between the darkened and the lifted curve.
float lit_value(float inside, float outside, float k) {
  return outside + (inside - outside) * k;
}

// The frame's two curves, the lifted one inside the spot and the darkened one outside, both
// scaled by the presence; and, made from them with the same float steps as any other weight,
// the bytes at weight 0 (beyond the ring) and at weight 1 (the spot's core). The caller has
// bounded strength and presence to 0..1.
struct Tables {
  std::array<float, 256> inside;
  std::array<float, 256> outside;
  std::array<std::uint8_t, 256> dimmed;
  std::array<std::uint8_t, 256> lifted;
  // The curves' constants, for a pass that makes the entries itself.
  float keep, v, presence;

  Tables(float strength, float presence_share)
      : keep(1.0f - kDim * strength), v(1.0f + kLift * strength), presence(presence_share) {
    for (int i = 0; i < 256; ++i) {
      const float x = static_cast<float>(i) / 255.0f;
      const float dark = x * keep;
      const float bright = x * v / (x * (v - 1.0f) + 1.0f);
      inside[i] = 255.0f * (x + presence * (bright - x));
      outside[i] = 255.0f * (x + presence * (dark - x));
      dimmed[i] = core::to_byte(lit_value(inside[i], outside[i], 0.0f));
      lifted[i] = core::to_byte(lit_value(inside[i], outside[i], 1.0f));
    }
  }
};

// Whether apply has anything to draw; bounds strength and presence to at most 1 when it has.
bool draws(const VideoFrame& frame, const Spot& spot, float& strength, float& presence) {
  if (!(strength > kThreshold) || !(presence > kThreshold)) return false;
  if (!finite(spot) || !(spot.rx > 0.0f) || !(spot.ry > 0.0f)) return false;
  if (!engine::detail::holds_rows(frame, true)) return false;
  strength = std::min(strength, 1.0f);
  presence = std::min(presence, 1.0f);
  return true;
}

// Beyond kSureOutside radii from the spot's centre a pixel's weight is exactly 0, within
// kSureInside exactly 1: the margins are far wider than the float rounding of a distance.
constexpr double kSureOutside = 1.01 * kFalloffOuter;
constexpr double kSureInside = 0.99 * kFalloffInner;

// Columns [begin, end) of a row.
struct Band {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

std::uint32_t column(double c, std::uint32_t width) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(core::saturate_cast<std::int64_t>(c), 0, width));
}

// The columns of a row (w2 = its squared distance in radii from the centre) whose pixel
// centres lie within `reach` radii of the spot's centre: every such column and a pixel more on
// each side when `widen`, only columns a pixel inside that reach otherwise.
Band band(const Spot& spot, float w2, double reach, std::uint32_t width, bool widen) {
  const double room = reach * reach - static_cast<double>(w2);
  if (!(room > 0.0)) return widen ? Band{0, width} : Band{};
  const double half = static_cast<double>(spot.rx) * std::sqrt(room);
  const double cx = spot.cx;
  Band b;
  if (widen) {
    b.begin = column(std::floor(cx - half - 1.5), width);
    b.end = column(std::ceil(cx + half + 0.5), width);
  } else {
    b.begin = column(std::ceil(cx - half + 0.5), width);
    b.end = column(std::floor(cx + half - 1.5) + 1.0, width);
  }
  b.end = std::max(b.begin, b.end);
  return b;
}

void look_up(std::uint8_t* px, std::uint32_t count, const std::uint8_t* table) {
  for (std::uint32_t i = 0; i < count; ++i, px += 4) {
    px[0] = table[px[0]];
    px[1] = table[px[1]];
    px[2] = table[px[2]];
  }
}

// Pixels whose weights are computed together, four lanes at a time.
constexpr std::uint32_t kChunk = 64;

// Columns [begin, end) of row `px` (pointing at column begin) with each pixel's weight as the
// plain form computes it; whole weights take the byte tables, the others blend both curves.
void blend_pixels(std::uint8_t* px, std::uint32_t begin, std::uint32_t end, const Spot& spot,
                  float w2, const Tables& t) {
  using lanes::F4;
  using lanes::splat;
  alignas(16) float k[kChunk];
  for (std::uint32_t x = begin; x < end; x += kChunk) {
    const std::uint32_t n = std::min(kChunk, end - x);
    for (std::uint32_t j = 0; j < n; j += 4) {
      const F4 cols = {static_cast<float>(x + j), static_cast<float>(x + j + 1),
                       static_cast<float>(x + j + 2), static_cast<float>(x + j + 3)};
      const F4 u = (cols + splat(0.5f) - splat(spot.cx)) / splat(spot.rx);
      const F4 d = lanes::sqrt4(u * u + splat(w2));
      F4 r = (d - splat(kFalloffInner)) / splat(kFalloffSpan);
      r = r > splat(0.0f) ? r : splat(0.0f);
      r = r < splat(1.0f) ? r : splat(1.0f);
      const F4 weights = splat(1.0f) - r * r * (splat(3.0f) - splat(2.0f) * r);
      std::memcpy(k + j, &weights, sizeof weights);
    }
    for (std::uint32_t j = 0; j < n; ++j, px += 4) {
      if (k[j] == 0.0f) {
        look_up(px, 1, t.dimmed.data());
      } else if (k[j] == 1.0f) {
        look_up(px, 1, t.lifted.data());
      } else {
        const F4 outside = {t.outside[px[0]], t.outside[px[1]], t.outside[px[2]], 0.0f};
        const F4 inside = {t.inside[px[0]], t.inside[px[1]], t.inside[px[2]], 0.0f};
        lanes::I4 bytes = engine::detail::round_bytes(outside + (inside - outside) * splat(k[j]));
        bytes[3] = px[3];
        const std::uint32_t packed = engine::detail::pack_bytes(bytes);
        std::memcpy(px, &packed, sizeof packed);
      }
    }
  }
}

#if defined(__x86_64__)
// Where the processor has AVX2, the ring's pixels go eight at a time: the weights with the same
// IEEE steps as above, and each channel's two curve values made in the lanes from its byte with
// the very steps that fill the tables (gathering them from the tables is slower here than making
// them). A weight of exactly 0 or 1 gives the byte tables' answers through the same float steps,
// so no pixel needs a branch. The check runs once; tests may turn the wide path off.
engine::detail::WideVectors wide_switch;

#define ORVANTA_AVX2 __attribute__((target("avx2")))

// round_bytes on eight lanes: max and min answer their second operand for NaN, which gives 0
// as its comparisons do.
ORVANTA_AVX2 inline __m256i round_bytes8(__m256 v) {
  v = _mm256_max_ps(v, _mm256_setzero_ps());
  v = _mm256_min_ps(v, _mm256_set1_ps(255.0f));
  const __m256i whole = _mm256_cvttps_epi32(v);
  const __m256 frac = _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole));
  const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
  return _mm256_sub_epi32(whole, up);
}

// The curves' constants of one frame, as Tables uses them.
struct Curves {
  __m256 keep, v, v_less_one, presence;
};

// inside[i] + (outside[i] ... ): the lit value of byte lanes `index` at weights k, each table
// entry made as Tables makes it.
ORVANTA_AVX2 inline __m256 lit_lanes(__m256i index, __m256 k, const Curves& c) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 full = _mm256_set1_ps(255.0f);
  const __m256 x = _mm256_div_ps(_mm256_cvtepi32_ps(index), full);
  const __m256 dark = _mm256_mul_ps(x, c.keep);
  const __m256 bright =
      _mm256_div_ps(_mm256_mul_ps(x, c.v), _mm256_add_ps(_mm256_mul_ps(x, c.v_less_one), one));
  const __m256 inside =
      _mm256_mul_ps(full, _mm256_add_ps(x, _mm256_mul_ps(c.presence, _mm256_sub_ps(bright, x))));
  const __m256 outside =
      _mm256_mul_ps(full, _mm256_add_ps(x, _mm256_mul_ps(c.presence, _mm256_sub_ps(dark, x))));
  return _mm256_add_ps(outside, _mm256_mul_ps(_mm256_sub_ps(inside, outside), k));
}

ORVANTA_AVX2 void blend_pixels_wide(std::uint8_t* px, std::uint32_t begin, std::uint32_t end,
                                    const Spot& spot, float w2, const Tables& t) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 cx = _mm256_set1_ps(spot.cx);
  const __m256 rx = _mm256_set1_ps(spot.rx);
  const __m256 ww = _mm256_set1_ps(w2);
  const __m256 inner = _mm256_set1_ps(kFalloffInner);
  const __m256 span = _mm256_set1_ps(kFalloffSpan);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 three = _mm256_set1_ps(3.0f);
  const Curves curves{_mm256_set1_ps(t.keep), _mm256_set1_ps(t.v), _mm256_set1_ps(t.v - 1.0f),
                      _mm256_set1_ps(t.presence)};
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  std::uint32_t x = begin;
  for (; x + 8 <= end; x += 8, px += 32) {
    const __m256 cols =
        _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), steps));
    const __m256 u = _mm256_div_ps(_mm256_sub_ps(_mm256_add_ps(cols, half), cx), rx);
    const __m256 d = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(u, u), ww));
    __m256 r = _mm256_div_ps(_mm256_sub_ps(d, inner), span);
    r = _mm256_max_ps(r, zero);
    r = _mm256_min_ps(r, one);
    const __m256 k = _mm256_sub_ps(
        one, _mm256_mul_ps(_mm256_mul_ps(r, r), _mm256_sub_ps(three, _mm256_mul_ps(two, r))));
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px));
    __m256i result = _mm256_and_si256(pixels, alpha);
    for (int c = 0; c < 3; ++c) {
      const __m256i index = _mm256_and_si256(_mm256_srli_epi32(pixels, 8 * c), low);
      result = _mm256_or_si256(result,
                               _mm256_slli_epi32(round_bytes8(lit_lanes(index, k, curves)), 8 * c));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(px), result);
  }
  if (x < end) blend_pixels(px, x, end, spot, w2, t);
}

#undef ORVANTA_AVX2

bool wide_vectors() {
  return wide_switch.on();
}

void blend_ring(std::uint8_t* px, std::uint32_t begin, std::uint32_t end, const Spot& spot,
                float w2, const Tables& t) {
  if (wide_vectors()) {
    blend_pixels_wide(px, begin, end, spot, w2, t);
  } else {
    blend_pixels(px, begin, end, spot, w2, t);
  }
}
#else
void blend_ring(std::uint8_t* px, std::uint32_t begin, std::uint32_t end, const Spot& spot,
                float w2, const Tables& t) {
  blend_pixels(px, begin, end, spot, w2, t);
}
#endif

// Row y of the frame, byte for byte as the plain form lights it: the weight is worked out
// only where it can lie strictly between 0 and 1; elsewhere a byte table answers.
void light_row(std::uint8_t* row, std::uint32_t width, std::uint32_t y, const Spot& spot,
               const Tables& t) {
  const float w = (static_cast<float>(y) + 0.5f - spot.cy) / spot.ry;
  const float w2 = w * w;
  // Every pixel of the row is at least sqrt(w2) out (the float steps never shrink a
  // distance), so when that lies beyond the ring every weight is exactly 0.
  if (ring_share(std::sqrt(w2)) == 1.0f) {
    look_up(row, width, t.dimmed.data());
    return;
  }
  const Band outer = band(spot, w2, kSureOutside, width, true);
  Band inner = band(spot, w2, kSureInside, width, false);
  inner.begin = std::clamp(inner.begin, outer.begin, outer.end);
  inner.end = std::clamp(inner.end, inner.begin, outer.end);
  if (inner.begin == inner.end) inner = {outer.begin, outer.begin};

  const auto at = [row](std::uint32_t x) { return row + std::size_t{x} * 4; };
  look_up(row, outer.begin, t.dimmed.data());
  blend_ring(at(outer.begin), outer.begin, inner.begin, spot, w2, t);
  look_up(at(inner.begin), inner.end - inner.begin, t.lifted.data());
  blend_ring(at(inner.end), inner.end, outer.end, spot, w2, t);
  look_up(at(outer.end), width - outer.end, t.dimmed.data());
}

}  // namespace

std::optional<Spot> spot_for(std::span<const FaceBox> faces, float aspect) {
  float biggest = 0.0f;
  for (const FaceBox& f : faces)
    if (finite(f)) biggest = std::max(biggest, f.height);
  // An infinite aspect is a picture without height: nothing to light.
  if (!(aspect > 0.0f) || !std::isfinite(aspect) || !(biggest > 0.0f)) return std::nullopt;

  const float lowest = kMinFaceShare * biggest;
  float x0 = std::numeric_limits<float>::infinity();
  float x1 = -std::numeric_limits<float>::infinity();
  float centres = 0.0f;
  int kept = 0;
  for (const FaceBox& f : faces) {
    if (!finite(f) || !(f.height >= lowest)) continue;
    x0 = std::min(x0, f.x);
    x1 = std::max(x1, f.x + f.width);
    centres += f.y + f.height / 2.0f;
    ++kept;
  }
  // The biggest face is always kept, so kept is at least 1.
  const Spot spot{(x0 + x1) / 2.0f, centres / static_cast<float>(kept) + kDrop * biggest,
                  (x1 - x0) / 2.0f + kReachX * biggest / aspect, kReachY * biggest};
  // Extreme boxes can overflow; such a spot would light nothing sensible.
  if (!finite(spot)) return std::nullopt;
  return spot;
}

Spot spot_in_output(const Spot& spot, std::uint32_t camera_width, std::uint32_t camera_height,
                    const framing::CropRect& crop, std::uint32_t output_width,
                    std::uint32_t output_height, bool mirror) {
  const float cw = static_cast<float>(camera_width);
  const float ch = static_cast<float>(camera_height);
  const float ow = static_cast<float>(output_width);
  const float sx = ow / std::max(crop.width, 0.001f);
  const float sy = static_cast<float>(output_height) / std::max(crop.height, 0.001f);
  float cx = (spot.cx * cw - crop.x) * sx;
  if (mirror) cx = ow - cx;
  return {cx, (spot.cy * ch - crop.y) * sy, spot.rx * cw * sx, spot.ry * ch * sy};
}

void apply_plain(VideoFrame& frame, const Spot& spot, float strength, float presence) {
  if (!draws(frame, spot, strength, presence)) return;
  const Tables tables(strength, presence);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    std::uint8_t* px = frame.data.data() + std::size_t{y} * frame.stride;
    const float w = (static_cast<float>(y) + 0.5f - spot.cy) / spot.ry;
    for (std::uint32_t x = 0; x < frame.width; ++x, px += 4) {
      const float u = (static_cast<float>(x) + 0.5f - spot.cx) / spot.rx;
      const float k = weight(std::sqrt(u * u + w * w));
      for (int c = 0; c < 3; ++c)
        px[c] = core::to_byte(lit_value(tables.inside[px[c]], tables.outside[px[c]], k));
    }
  }
}

void apply(VideoFrame& frame, const Spot& spot, float strength, float presence) {
  if (!draws(frame, spot, strength, presence)) return;
  const Tables tables(strength, presence);
  std::uint8_t* const data = frame.data.data();
  const std::size_t stride = frame.stride;
  const std::uint32_t width = frame.width;
  // Rows beyond the ring cost a fraction of the rows through it, so tasks are small and taken
  // by whichever worker is free.
  parallel::for_uneven_rows(
      frame.height,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
          light_row(data + y * stride, width, static_cast<std::uint32_t>(y), spot, tables);
      },
      16);
}

void allow_wide_vectors([[maybe_unused]] bool allowed) {
#if defined(__x86_64__)
  wide_switch.allow(allowed);
#endif
}

void Follower::observe(std::span<const FaceBox> faces, float aspect, std::uint64_t time) {
  if (const std::optional<Spot> found = spot_for(faces, aspect)) {
    wanted = found;
    last_face = time;
  }
}

void Follower::step(VideoFrame& frame, float strength, std::uint64_t t, std::uint32_t camera_width,
                    std::uint32_t camera_height, const framing::CropRect& crop, bool mirror) {
  if (!(strength > kThreshold)) {
    *this = Follower{};
    return;
  }
  const double dt = clock::ease_step(last_step, t, kStepCap, 0.0);

  const bool seen = last_face && clock::seconds_between(*last_face, t) <= kLostSeconds;
  presence += ease(dt, kFadeSeconds) * ((seen ? 1.0f : 0.0f) - presence);

  // The spot eases in camera shares, so a change of zoom, pan or mirror moves it at once.
  if (wanted) {
    if (!spot) {
      spot = wanted;
    } else {
      const float a = ease(dt, kFollowSeconds);
      spot->cx += (wanted->cx - spot->cx) * a;
      spot->cy += (wanted->cy - spot->cy) * a;
      spot->rx += (wanted->rx - spot->rx) * a;
      spot->ry += (wanted->ry - spot->ry) * a;
    }
  }
  if (!spot) return;
  apply(frame,
        spot_in_output(*spot, camera_width, camera_height, crop, frame.width, frame.height, mirror),
        strength, presence);
}

}  // namespace orvanta::engine::orvanta_light
