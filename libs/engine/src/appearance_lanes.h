// The look's formulas and smoothing kernels, written once over the lane set `Lanes` that the
// including namespace defines; appearance.cpp includes this file twice, for four lanes and, in
// an AVX2 target region, for eight. No include guard: each inclusion is a namespace of its own.
//
// The scalar form of every formula is the same template as its lane form, so each lane sees
// exactly the IEEE operations of the plain scalar pass, and both lane sets give the same bytes.

template <typename V>
[[gnu::always_inline]] inline V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
[[gnu::always_inline]] inline void store(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

using F = Lanes::F;
using I = Lanes::I;
using U = Lanes::U;
constexpr std::size_t kLanes = Lanes::n;
// The vectors that the row box filter moves a working sample's lanes in (Lanes::S, as wide as F
// or, on sixteen lanes, half of it), and how many of them make a sample.
using S = Lanes::S;
constexpr std::size_t kPartLanes = sizeof(S) / sizeof(float);
constexpr std::size_t kSampleVectors = kSampleLanes / kPartLanes;

// ---- formulas ----

template <typename T>
[[gnu::always_inline]] inline T lerp(T a, T b, float f) {
  return a + (b - a) * f;
}

// 0..1; NaN 0. On lanes, max(t, 0) is t > 0 ? t : 0 and min(t, 1) is t < 1 ? t : 1, exactly.
template <typename T>
[[gnu::always_inline]] inline T unit_clamp(T t) {
  if constexpr (std::is_same_v<T, float>) {
    t = t > 0.0f ? t : 0.0f;
    return t < 1.0f ? t : 1.0f;
  } else {
    return Lanes::min(Lanes::max(t, F{}), F{} + 1.0f);
  }
}

// v < 0 ? 0 : v; on lanes max(0, v), which is the same.
template <typename T>
[[gnu::always_inline]] inline T at_least_zero(T v) {
  if constexpr (std::is_same_v<T, float>) {
    return v < 0.0f ? 0.0f : v;
  } else {
    return Lanes::max(F{}, v);
  }
}

// x / d for a divisor d > 0 known ahead: on lanes through Lanes::quotient, which rounds as the
// division does while x is zero or between 2^-100 and 2^100 in magnitude.
template <typename T>
[[gnu::always_inline]] inline T quotient(T x, float d) {
  if constexpr (std::is_same_v<T, float>) {
    return x / d;
  } else {
    return Lanes::quotient(x, d);
  }
}

// On lanes, v is a colour's Y, Cb or Cr, made from channels in 0..1 (bytes / 255, or box means
// of them), so |v| stays below 2^9 and is never NaN or infinite. a is a whole number from 20 to
// 235, so v - a is above 12 in magnitude where |v| < 8, and elsewhere 0 or a multiple of 2^-20:
// inside the quotient's range in every lane, whether or not the lane lies in the step.
template <typename T>
[[gnu::always_inline]] inline T smoothstep(float a, float b, T v) {
  if constexpr (!std::is_same_v<T, float> && kLanes < 16) {
    // With no lane strictly between a and b, t is exactly 0 (v at most a, or NaN) or exactly 1
    // (v at least b), and so is the step: the division is left out. Sixteen lanes are seldom
    // all outside, and there the test and its branch cost more than they save.
    if (Lanes::none((v > F{} + a) & (v < F{} + b)))
      return reinterpret_cast<F>((v >= F{} + b) & reinterpret_cast<I>(F{} + 1.0f));
  }
  const T t = unit_clamp(quotient(v - a, b - a));
  return t * t * (3.0f - 2.0f * t);
}

template <typename T>
[[gnu::always_inline]] inline T band(T v, float low, float high, float soft) {
  return smoothstep(low - soft, low + soft, v) * (1.0f - smoothstep(high - soft, high + soft, v));
}

// How much a colour (0..1 per channel) looks like skin: soft bands in Y, Cb and Cr.
template <typename T>
[[gnu::always_inline]] inline T skin_of(T r, T g, T b) {
  const T y = 255.0f * (0.299f * r + 0.587f * g + 0.114f * b);
  const T cb = 128.0f + 255.0f * (-0.168736f * r - 0.331264f * g + 0.5f * b);
  const T cr = 128.0f + 255.0f * (0.5f * r - 0.418688f * g - 0.081312f * b);
  return band(cb, 77.0f, 127.0f, 6.0f) * band(cr, 133.0f, 173.0f, 6.0f) *
         band(y, 35.0f, 250.0f, 15.0f);
}

// The mean of a 2 x 2 block.
template <typename T>
[[gnu::always_inline]] inline T block_mean(T v00, T v01, T v10, T v11) {
  return (v00 + v01 + v10 + v11) * 0.25f;
}

// The guided filter's line through one window: the colour is a x colour + b, where a weighs
// the window's variance against the edge-keeping epsilon.
template <typename T>
struct Guided {
  T a, b;
};

template <typename T>
[[gnu::always_inline]] inline Guided<T> guided(T mean, T square, float epsilon) {
  const T variance = at_least_zero(square - mean * mean);
  const T a = variance / (variance + epsilon);
  return {a, mean - a * mean};
}

// A colour moved by share k towards its guided value.
template <typename T>
[[gnu::always_inline]] inline T smoothed(T colour, T a, T b, T k) {
  return colour + k * (a * colour + b - colour);
}

// A byte as a colour value, 0..1.
[[gnu::always_inline]] inline float unit(std::uint8_t v) {
  return static_cast<float>(v) / 255.0f;
}

// Bytes (0..255 in each lane) as colour values, 0..1: whole numbers, in the quotient's range.
[[gnu::always_inline]] inline F unit_of(I bytes) {
  return Lanes::byte_unit(__builtin_convertvector(bytes, F));
}

// One colour byte of each pixel (shift 0 blue, 8 green, 16 red) as a colour value, 0..1.
[[gnu::always_inline]] inline F unit_lanes(U pixels, int shift) {
  return unit_of(reinterpret_cast<I>((pixels >> shift) & 0xFFu));
}

// The stored byte of a smoothed value: bounded to 0..1, times 255, rounded half away from zero.
[[gnu::always_inline]] inline std::uint8_t colour_byte(float v) {
  return core::to_byte(std::clamp(v, 0.0f, 1.0f) * 255.0f);
}

// The same on lanes. On a value in 0..255 the whole part is exact, and so is the remainder, so
// adding one where the remainder is at least one half rounds exactly as core::to_byte does.
[[gnu::always_inline]] inline I colour_bytes(F value) {
  const F v = unit_clamp(value) * 255.0f;
  const I whole = __builtin_convertvector(v, I);
  const F rest = v - __builtin_convertvector(whole, F);
  return whole - (rest >= F{} + 0.5f);
}

// ---- one pixel, one sample ----

// One pixel of the blend from its seven sampled coefficients: the pixel moves towards its
// guided colour by the sampled skin weight, its own skin weight and the mix, then each colour
// goes through its table.
inline void blend_pixel(std::uint8_t* px, const float (&s)[kCoefficients], float mix,
                        const Tables& tables) {
  const float colour[3] = {unit(px[2]), unit(px[1]), unit(px[0])};
  const float k = s[kSkin] * skin_of(colour[0], colour[1], colour[2]) * mix;
  std::uint8_t bytes[3];
  for (std::size_t c = 0; c < 3; ++c)
    bytes[c] = colour_byte(smoothed(colour[c], s[c], s[kOffsets + c], k));
  px[0] = tables.b[bytes[2]];
  px[1] = tables.g[bytes[1]];
  px[2] = tables.r[bytes[0]];
}

// The moments of half-size sample x of a block row into out[0 .. 6].
inline void moments_of(const BlockRows& b, std::size_t x, std::uint32_t width, float* out) {
  const std::uint8_t* p00 = b.top + 4 * block_column(x, width, 0);
  const std::uint8_t* p01 = b.top + 4 * block_column(x, width, 1);
  const std::uint8_t* p10 = b.bottom + 4 * block_column(x, width, 0);
  const std::uint8_t* p11 = b.bottom + 4 * block_column(x, width, 1);
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t byte = 2 - c;  // R, G, B are bytes 2, 1, 0
    const float v00 = unit(p00[byte]), v01 = unit(p01[byte]);
    const float v10 = unit(p10[byte]), v11 = unit(p11[byte]);
    out[c] = block_mean(v00, v01, v10, v11);
    out[3 + c] = block_mean(v00 * v00, v01 * v01, v10 * v10, v11 * v11);
  }
}

// ---- rows of the guided filter ----

// Half-size row y of the moments as working samples (six values and two spare lanes of 0): a
// lane per sample while both columns of their blocks lie inside the frame.
[[gnu::always_inline]] inline void moments_row(const VideoFrame& frame, std::uint32_t half_width,
                                               std::size_t y, float* row) {
  const std::size_t whole = frame.width / 2;  // samples whose block has two columns
  const BlockRows b = block_rows(frame, y);
  std::size_t x = 0;
  for (; x + kLanes <= whole; x += kLanes) {
    const std::uint8_t* top = b.top + 8 * x;
    const std::uint8_t* bottom = b.bottom + 8 * x;
    const U t0 = load<U>(top), t1 = load<U>(top + 4 * kLanes);
    const U b0 = load<U>(bottom), b1 = load<U>(bottom + 4 * kLanes);
    const U top_left = Lanes::evens(t0, t1), top_right = Lanes::odds(t0, t1);
    const U bottom_left = Lanes::evens(b0, b1), bottom_right = Lanes::odds(b0, b1);
    F values[kSampleLanes];
    values[kMoments] = values[kMoments + 1] = F{};
    // Unrolled, so that the shifts are constants and the channels overlap.
#pragma GCC unroll 3
    for (std::size_t c = 0; c < 3; ++c) {
      const int shift = 16 - 8 * static_cast<int>(c);
      const F v00 = unit_lanes(top_left, shift), v01 = unit_lanes(top_right, shift);
      const F v10 = unit_lanes(bottom_left, shift), v11 = unit_lanes(bottom_right, shift);
      values[c] = block_mean(v00, v01, v10, v11);
      values[3 + c] = block_mean(v00 * v00, v01 * v01, v10 * v10, v11 * v11);
    }
    Lanes::to_samples(values, row + x * kSampleLanes);
  }
  for (; x < half_width; ++x) {
    float* out = row + x * kSampleLanes;
    moments_of(b, x, frame.width, out);
    std::fill(out + kMoments, out + kSampleLanes, 0.0f);
  }
}

// The running sums moved down one row: the entering row added, then the leaving one taken off.
[[gnu::always_inline]] inline void slide_sums(float* sums, const float* enter, const float* leave,
                                              std::size_t values) {
  std::size_t j = 0;
  for (; j + kLanes <= values; j += kLanes)
    store(sums + j, load<F>(sums + j) + load<F>(enter + j) - load<F>(leave + j));
  if constexpr (kPartLanes < kLanes)
    for (; j + kPartLanes <= values; j += kPartLanes)
      store(sums + j, load<S>(sums + j) + load<S>(enter + j) - load<S>(leave + j));
  for (; j < values; ++j) {
    sums[j] += enter[j];
    sums[j] -= leave[j];
  }
}

// The rows by which a row of running sums still has to move down before it is read (slide_sums),
// or none: a pass that reads the sums moves each part of them just before, while it is at hand.
struct Move {
  const float* enter = nullptr;
  const float* leave = nullptr;
};

[[gnu::always_inline]] inline void move_part(float* sums, const Move& move, std::size_t first,
                                             std::size_t count) {
  if (move.enter) slide_sums(sums + first, move.enter + first, move.leave + first, count);
}

// One half-size row of coefficients as working samples (seven values and a spare 0), from the
// column sums of a row of moments (working samples too), each sum times `scale` being the box
// mean, once moved by `move`; a lane per sample.
[[gnu::always_inline]] inline void coefficient_row(float* sums, const Move& move, float* row,
                                                   std::uint32_t half_width, float epsilon,
                                                   float scale) {
  std::size_t x = 0;
  for (; x + kLanes <= half_width; x += kLanes) {
    move_part(sums, move, x * kSampleLanes, kLanes * kSampleLanes);
    F m[kSampleLanes];
    Lanes::to_channels(sums + x * kSampleLanes, m);
    for (std::size_t c = 0; c < kMoments; ++c) m[c] = m[c] * scale;
    F values[kSampleLanes];
    values[kCoefficients] = F{};
    for (std::size_t c = 0; c < 3; ++c) {
      const Guided<F> g = guided(m[c], m[3 + c], epsilon);
      values[c] = g.a;
      values[kOffsets + c] = g.b;
    }
    values[kSkin] = skin_of(m[0], m[1], m[2]);
    Lanes::to_samples(values, row + x * kSampleLanes);
  }
  for (; x < half_width; ++x) {
    move_part(sums, move, x * kSampleLanes, kSampleLanes);
    float m[kMoments];
    for (std::size_t c = 0; c < kMoments; ++c) m[c] = sums[x * kSampleLanes + c] * scale;
    float* out = row + x * kSampleLanes;
    for (std::size_t c = 0; c < 3; ++c) {
      const Guided<float> g = guided(m[c], m[3 + c], epsilon);
      out[c] = g.a;
      out[kOffsets + c] = g.b;
    }
    out[kSkin] = skin_of(m[0], m[1], m[2]);
    out[kCoefficients] = 0.0f;
  }
}

// A straight table's entries for bytes on lanes: the fixed-point product of fixed_product.
[[gnu::always_inline]] inline I fixed_line(I byte, std::int32_t times) {
  const I v = (byte * times + kFixedHalf) >> kFixedShift;
  return v > 255 ? I{} + 255 : v;
}

// A pixel (blue in the low byte) through the tables of `entries`, alpha kept.
[[gnu::always_inline]] inline std::uint32_t toned_pixel(std::uint32_t v, const Tone& tone) {
  return (static_cast<std::uint32_t>(tone.entries[v & 0xFFu]) & 0xFFu) |
         (static_cast<std::uint32_t>(tone.entries[(v >> 8) & 0xFFu]) & 0xFF00u) |
         (static_cast<std::uint32_t>(tone.entries[(v >> 16) & 0xFFu]) & 0xFF0000u) |
         (v & 0xFF000000u);
}

// The tables of one frame applied to colour bytes on lanes (a lane per pixel, each value 0..255):
// a table that maps every entry to itself is left out and a straight one is the fixed-point
// product that gives each of its entries; with any other, each pixel is looked up, which costs
// less than a gather's lookups lane by lane.
[[gnu::always_inline]] inline U toned(I r, I g, I b, U alpha, const Tone& tone) {
  const U kept = reinterpret_cast<U>(b | g << 8 | r << 16) | alpha;
  if (tone.identity) return kept;
  if (tone.bent) {
    alignas(32) std::uint32_t pixels[kLanes];
    store(pixels, kept);
    for (std::uint32_t& v : pixels) v = toned_pixel(v, tone);
    return load<U>(pixels);
  }
  const I red = tone.red_kept ? r : fixed_line(r, tone.red_times);
  const I green = tone.green_kept ? g : fixed_line(g, tone.green_times);
  const I blue = tone.blue_kept ? b : fixed_line(b, tone.blue_times);
  return reinterpret_cast<U>(blue | green << 8 | red << 16) | alpha;
}

// A lane per pixel (blue in the low byte) through the blend; sample(c) gives the sampled
// coefficient c, asked for only where the pixels need it: the skin weight first, the others
// once some pixel moves.
template <typename Sample>
[[gnu::always_inline]] inline U blend_lanes(U pixels, Sample&& sample, float mix,
                                            const Tone& tone) {
  const U alpha = pixels & 0xFF000000u;
  const auto byte = [&](int shift) __attribute__((always_inline)) {
    return reinterpret_cast<I>((pixels >> shift) & 0xFFu);
  };
  const F skin = sample(kSkin);
  if (Lanes::none(skin != F{})) {
    // No skin around: the colours stay and only the tables apply.
    return toned(byte(16), byte(8), byte(0), alpha, tone);
  }
  const F colour[3] = {unit_lanes(pixels, 16), unit_lanes(pixels, 8), unit_lanes(pixels, 0)};
  const F k = skin * skin_of(colour[0], colour[1], colour[2]) * mix;
  // Where k is 0, a colour moves by 0 times a finite step and stays byte / 255, which times 255
  // is the byte again, exactly, for every byte: the pixel keeps its colours.
  if (Lanes::none(k != F{})) return toned(byte(16), byte(8), byte(0), alpha, tone);
  I bytes[3];
  for (std::size_t c = 0; c < 3; ++c)
    bytes[c] = colour_bytes(smoothed(colour[c], sample(c), sample(kOffsets + c), k));
  return toned(bytes[0], bytes[1], bytes[2], alpha, tone);
}

// `count` pixels from px through the tables only, a lane set at a time; the pixels left over go
// through a copy, so that nothing past them is read or written.
[[gnu::always_inline]] inline void tone_run(std::uint8_t* px, std::size_t count, const Tone& tone) {
  if (tone.identity) return;
  if (tone.bent) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v;
      std::memcpy(&v, px + 4 * i, sizeof v);
      v = toned_pixel(v, tone);
      std::memcpy(px + 4 * i, &v, sizeof v);
    }
    return;
  }
  const auto lane_set = [&](std::uint8_t * p) __attribute__((always_inline)) {
    const U pixels = load<U>(p);
    const auto byte = [&](int shift) __attribute__((always_inline)) {
      return reinterpret_cast<I>((pixels >> shift) & 0xFFu);
    };
    store(p, toned(byte(16), byte(8), byte(0), pixels & 0xFF000000u, tone));
  };
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) lane_set(px + 4 * i);
  if (i < count) {
    const std::size_t bytes = 4 * (count - i);
    alignas(32) std::uint8_t part[4 * kLanes] = {};
    std::memcpy(part, px + 4 * i, bytes);
    lane_set(part);
    std::memcpy(px + 4 * i, part, bytes);
  }
}

// Half-size columns per block of the blend: their coefficients are mixed between the two rows
// once, into a small block on the stack.
constexpr std::size_t kChunk = 32;

// Blocks of columns of the blend along a row of half_width samples.
[[gnu::always_inline]] inline std::size_t chunks_of(std::uint32_t half_width) {
  return (std::size_t{half_width} - 1 + kChunk - 1) / kChunk;
}

// Per block of columns of the blend, whether a row's skin weights there (the block's columns
// and the next one's first) are all 0: a frame row between two rows that are both bare in a
// block mixes zeros, which gives 0, so the block is decided once per half-size row instead of
// once per frame row.
[[gnu::always_inline]] inline void mark_bare(const float* skin, std::uint32_t half_width,
                                             std::uint8_t* bare) {
  const std::size_t pairs = std::size_t{half_width} - 1;
  for (std::size_t k0 = 0; k0 < pairs; k0 += kChunk) {
    const std::size_t count = std::min(kChunk, pairs - k0) + 1;
    const float* p = skin + k0;
    bool zero = true;
    std::size_t j = 0;
    for (; zero && j + kLanes <= count; j += kLanes) zero = Lanes::none(load<F>(p + j) != F{});
    for (; zero && j < count; ++j) zero = p[j] == 0.0f;
    bare[k0 / kChunk] = zero;
  }
}

// Frame row y of the blend, between two rows of filtered coefficients (r0 and r1, each seven
// planes of `half_width` values) mixed by fy: the coefficients are mixed between the rows
// first, then between columns. Frame columns 2k + 1 and 2k + 2 both mix half-size columns k and
// k + 1 (by a quarter and by three quarters), so a lane set of such pairs goes through at once;
// column 0, the last column of an even width and the pairs left over take the one-pixel form.
// bare0 and bare1 mark the blocks of columns where r0 and r1 have no skin (mark_bare). The row's
// pixels come from the same row of `from` (the frame itself, or the picture it is made from,
// whose row is copied in first).
[[gnu::always_inline]] inline void blend_row(VideoFrame& frame, const VideoFrame& from,
                                             std::size_t y, const float* r0, const float* r1,
                                             const std::uint8_t* bare0, const std::uint8_t* bare1,
                                             float fy, const SmoothPlan& plan, const Tables& tables,
                                             const Tone& tone) {
  const std::uint32_t wh = plan.half_width;
  const std::size_t plane = wh;
  const std::uint32_t pairs = wh - 1;  // half-size columns k with a right neighbour
  std::uint8_t* row = frame.data.data() + y * frame.stride;
  if (&from != &frame)
    std::memcpy(row, from.data.data() + y * from.stride, std::size_t{frame.width} * 4);
  const auto one_pixel = [&](std::uint32_t x) {
    const Tap tx = half_tap(x, wh);
    float s[kCoefficients];
    for (std::size_t c = 0; c < kCoefficients; ++c) {
      const float* p0 = r0 + c * plane;
      const float* p1 = r1 + c * plane;
      s[c] = lerp(lerp(p0[tx.i0], p1[tx.i0], fy), lerp(p0[tx.i1], p1[tx.i1], fy), tx.f);
    }
    blend_pixel(row + std::size_t{x} * 4, s, plan.mix, tables);
  };
  one_pixel(0);
  for (std::size_t k0 = 0; k0 < pairs; k0 += kChunk) {
    const std::size_t count = std::min<std::size_t>(kChunk, pairs - k0);
    const std::size_t padded = (count + kLanes - 1) / kLanes * kLanes;
    // Columns k0 .. k0 + count of each plane, mixed between the two rows; a last lane set that
    // is not full repeats the last column in its spare lanes.
    alignas(32) float mixed[kCoefficients][kChunk + 8];
    // The skin weights first: where none of the chunk's is above 0, every pixel of the chunk
    // keeps its colours (as blend_lanes finds lane set by lane set) and only the tables apply,
    // so the other coefficients are neither mixed nor read.
    if (bare0[k0 / kChunk] && bare1[k0 / kChunk]) {
      tone_run(row + (2 * k0 + 1) * 4, 2 * count, tone);
      continue;
    }
    for (std::size_t c = 0; c < kCoefficients; ++c) {
      const float* p0 = r0 + c * plane + k0;
      const float* p1 = r1 + c * plane + k0;
      std::size_t j = 0;
      for (; j + kLanes <= count + 1; j += kLanes)
        store(mixed[c] + j, lerp(load<F>(p0 + j), load<F>(p1 + j), fy));
      for (; j <= count; ++j) mixed[c][j] = lerp(p0[j], p1[j], fy);
      std::fill(mixed[c] + count + 1, mixed[c] + padded + 1, mixed[c][count]);
    }
    // Columns 2k + 1 (a quarter of the way to k + 1), then 2k + 2 (three quarters), of the
    // lane set of pairs from k0 + j, through 2 x kLanes pixels at px. Every lane is worked out
    // on its own, so spare lanes never change the others.
    const auto pairs_at = [&](std::size_t j, std::uint8_t * px) __attribute__((always_inline)) {
      const U first = load<U>(px), second = load<U>(px + 4 * kLanes);
      const auto columns = [&](U pixels, float share) __attribute__((always_inline)) {
        const auto sample = [&](std::size_t c) __attribute__((always_inline)) {
          return lerp(load<F>(mixed[c] + j), load<F>(mixed[c] + j + 1), share);
        };
        return blend_lanes(pixels, sample, plan.mix, tone);
      };
      const U near = columns(Lanes::evens(first, second), 0.25f);
      const U far = columns(Lanes::odds(first, second), 0.75f);
      store(px, Lanes::weave_low(near, far));
      store(px + 4 * kLanes, Lanes::weave_high(near, far));
    };
    std::size_t j = 0;
    for (; j + kLanes <= count; j += kLanes) pairs_at(j, row + (2 * (k0 + j) + 1) * 4);
    if (j < count) {
      // The pairs left over go through a copy, so that nothing past them is read or written.
      const std::size_t bytes = 8 * (count - j);
      alignas(32) std::uint8_t part[8 * kLanes] = {};
      std::uint8_t* px = row + (2 * (k0 + j) + 1) * 4;
      std::memcpy(part, px, bytes);
      pairs_at(j, part);
      std::memcpy(px, part, bytes);
    }
  }
  // The last column of an even width has no pair.
  for (std::size_t x = 2 * std::size_t{pairs} + 1; x < frame.width; ++x)
    one_pixel(static_cast<std::uint32_t>(x));
}

// ---- the box filter's passes ----

// window_at for `values` columns at once: sums[j] is the window around row i of column j, with
// row(k) the values of row k, the rows added in window_at's order.
template <typename Row>
[[gnu::always_inline]] inline void window_rows(float* sums, std::size_t values, std::uint32_t i,
                                               std::uint32_t len, std::uint32_t radius, Row&& row) {
  const auto add = [&](const float* r, float times) __attribute__((always_inline)) {
    std::size_t j = 0;
    for (; j + kLanes <= values; j += kLanes)
      store(sums + j, load<F>(sums + j) + times * load<F>(r + j));
    if constexpr (kPartLanes < kLanes)
      for (; j + kPartLanes <= values; j += kPartLanes)
        store(sums + j, load<S>(sums + j) + times * load<S>(r + j));
    for (; j < values; ++j) sums[j] += times * r[j];
  };
  const std::int64_t lo = std::int64_t{i} - radius;
  const std::int64_t hi = std::int64_t{i} + radius;
  const std::int64_t last = std::int64_t{len} - 1;
  // A window of up to kHeldRows rows is summed in registers, a lane set at a time, instead of
  // through sums row by row: the same additions in the same order, from 0.
  constexpr std::uint32_t kHeldRows = 64;
  if (radius < len && 2 * std::uint64_t{radius} + 1 <= kHeldRows) {
    const float* rows[kHeldRows];
    const auto count = static_cast<std::size_t>(hi - lo + 1);
    for (std::size_t k = 0; k < count; ++k)
      rows[k] = row(static_cast<std::size_t>(
          std::clamp(lo + static_cast<std::int64_t>(k), std::int64_t{0}, last)));
    std::size_t j = 0;
    for (; j + kLanes <= values; j += kLanes) {
      F sum = F{};
      for (std::size_t k = 0; k < count; ++k) sum = sum + load<F>(rows[k] + j);
      store(sums + j, sum);
    }
    if constexpr (kPartLanes < kLanes)
      for (; j + kPartLanes <= values; j += kPartLanes) {
        S sum = S{};
        for (std::size_t k = 0; k < count; ++k) sum = sum + load<S>(rows[k] + j);
        store(sums + j, sum);
      }
    for (; j < values; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < count; ++k) sum += rows[k][j];
      sums[j] = sum;
    }
    return;
  }
  std::fill_n(sums, values, 0.0f);
  if (radius < len) {
    for (std::int64_t k = lo; k <= hi; ++k)
      add(row(static_cast<std::size_t>(std::clamp(k, std::int64_t{0}, last))), 1.0f);
    return;
  }
  if (len == 1) {
    const float* r = row(0);
    const float times = 2.0f * static_cast<float>(radius) + 1.0f;
    for (std::size_t j = 0; j < values; ++j) sums[j] = times * r[j];
    return;
  }
  for (std::int64_t k = std::max<std::int64_t>(lo, 1); k <= std::min(hi, last - 1); ++k)
    add(row(static_cast<std::size_t>(k)), 1.0f);
  add(row(0), static_cast<float>(std::min<std::int64_t>(hi, 0) - lo + 1));
  add(row(len - 1), static_cast<float>(hi - std::max(lo, last) + 1));
}

// Running box mean along a row of `len` working samples, src to dst: the sums of all the lanes of
// a sample advance together, started afresh every kBoxRestart samples, as line_mean does it.
[[gnu::always_inline]] inline void row_box(const float* src, float* dst, std::uint32_t len,
                                           std::uint32_t radius, float scale) {
  const auto sample = [&](std::size_t k) { return src + k * kSampleLanes; };
  // Output i, then the sums moved on past it.
  const auto step = [&](S(&sum)[kSampleVectors], std::uint32_t i) __attribute__((always_inline)) {
    const Slide s = slide(i, len, radius);
    const float* enter = sample(s.enter);
    const float* leave = sample(s.leave);
    for (std::size_t v = 0; v < kSampleVectors; ++v) {
      store(dst + std::size_t{i} * kSampleLanes + v * kPartLanes, sum[v] * scale);
      sum[v] = sum[v] + load<S>(enter + v * kPartLanes) - load<S>(leave + v * kPartLanes);
    }
  };
  const auto restart = [&](S(&sum)[kSampleVectors], std::uint32_t i)
      __attribute__((always_inline)) {
    alignas(32) float start[kSampleLanes];
    window_rows(start, kSampleLanes, i, len, radius, sample);
    for (std::size_t v = 0; v < kSampleVectors; ++v) sum[v] = load<S>(start + v * kPartLanes);
  };
  // The sums of the stretches between restarts do not depend on each other, so a few stretches
  // advance side by side and their additions overlap instead of waiting on one another.
  constexpr std::uint32_t kTogether = 4;
  constexpr std::uint32_t kGroup = kTogether * kBoxRestart;
  std::uint32_t i0 = 0;
  for (; len - i0 >= kGroup; i0 += kGroup) {
    S sums[kTogether][kSampleVectors];
    // Unrolled, so that the sums stay in registers instead of going through the stack.
    if (i0 > radius && std::uint64_t{i0} + kGroup + radius < len) {
      // Every window of the group lies inside the row. Each stretch's first window is summed
      // straight from its samples, from 0 in window_at's order, the stretches side by side; then
      // sample i + radius + 1 enters and i - radius leaves, as slide gives them there, without
      // its bounds.
      for (std::uint32_t g = 0; g < kTogether; ++g)
        for (std::size_t v = 0; v < kSampleVectors; ++v) sums[g][v] = S{};
      for (std::uint32_t k = 0; k <= 2 * radius; ++k) {
#pragma GCC unroll 4
        for (std::uint32_t g = 0; g < kTogether; ++g) {
          const float* p = sample(i0 + g * kBoxRestart - radius + k);
          for (std::size_t v = 0; v < kSampleVectors; ++v)
            sums[g][v] = sums[g][v] + load<S>(p + v * kPartLanes);
        }
      }
      for (std::uint32_t o = 0; o < kBoxRestart; ++o) {
#pragma GCC unroll 4
        for (std::uint32_t g = 0; g < kTogether; ++g) {
          const std::size_t i = i0 + g * kBoxRestart + o;
          const float* enter = sample(i + radius + 1);
          const float* leave = sample(i - radius);
          for (std::size_t v = 0; v < kSampleVectors; ++v) {
            store(dst + i * kSampleLanes + v * kPartLanes, sums[g][v] * scale);
            sums[g][v] =
                sums[g][v] + load<S>(enter + v * kPartLanes) - load<S>(leave + v * kPartLanes);
          }
        }
      }
      continue;
    }
    for (std::uint32_t g = 0; g < kTogether; ++g) restart(sums[g], i0 + g * kBoxRestart);
    for (std::uint32_t o = 0; o < kBoxRestart; ++o) {
#pragma GCC unroll 4
      for (std::uint32_t g = 0; g < kTogether; ++g) step(sums[g], i0 + g * kBoxRestart + o);
    }
  }
  S sum[kSampleVectors] = {};
  for (std::uint32_t i = i0; i < len; ++i) {
    if (i % kBoxRestart == 0) restart(sum, i);
    step(sum, i);
  }
}

// The means of a row of running sums (working samples), once moved by `move`, into `channels`
// planes of `half_width` values.
[[gnu::always_inline]] inline void emit_planes(float* sums, const Move& move, float* out,
                                               std::uint32_t half_width, std::size_t channels,
                                               float scale) {
  std::size_t k = 0;
  for (; k + kLanes <= half_width; k += kLanes) {
    move_part(sums, move, k * kSampleLanes, kLanes * kSampleLanes);
    F values[kSampleLanes];
    Lanes::to_channels(sums + k * kSampleLanes, values);
    for (std::size_t c = 0; c < channels; ++c) store(out + c * half_width + k, values[c] * scale);
  }
  for (; k < half_width; ++k) {
    move_part(sums, move, k * kSampleLanes, kSampleLanes);
    for (std::size_t c = 0; c < channels; ++c)
      out[c * half_width + k] = sums[k * kSampleLanes + c] * scale;
  }
}

// The last two rows out of the coefficients' column sums, each as seven planes and the marks of
// its bare blocks of columns.
struct RowsOut {
  Workspace& ws;
  std::uint32_t half_width;
  float scale;
  std::size_t planes = kCoefficients * std::size_t{half_width};
  std::size_t chunks = chunks_of(half_width);

  void size() {
    ws.rows.resize(2 * planes);
    ws.bare.resize(2 * chunks);
  }
  // Row i of column sums (working samples), once moved by `move`, as its means.
  void emit(std::uint32_t i, float* sums, const Move& move = {}) {
    float* out = ws.rows.data() + (i % 2) * planes;
    emit_planes(sums, move, out, half_width, kCoefficients, scale);
    mark_bare(out + kSkin * half_width, half_width, ws.bare.data() + (i % 2) * chunks);
  }
  // Frame row y from the rows out for its two half-size rows, its pixels from `from`'s row y.
  void blend(VideoFrame& frame, const VideoFrame& from, std::size_t y, const Tap& ty,
             const SmoothPlan& plan, const Tables& tables, const Tone& tone) const {
    blend_row(frame, from, y, ws.rows.data() + (ty.i0 % 2) * planes,
              ws.rows.data() + (ty.i1 % 2) * planes, ws.bare.data() + (ty.i0 % 2) * chunks,
              ws.bare.data() + (ty.i1 % 2) * chunks, ty.f, plan, tables, tone);
  }
};

// Column sums of the rows row(k) of a plane `height` rows tall at row i, given those at row
// i - 1: afresh where a block of kBoxRestart rows starts, else the move from row i - 1, which the
// pass that reads the sums makes (Move).
template <typename Row>
[[gnu::always_inline]] inline Move sums_at(float* sums, std::size_t values, std::uint32_t i,
                                           std::uint32_t height, std::uint32_t radius,
                                           const Row& row) {
  if (i % kBoxRestart == 0) {
    window_rows(sums, values, i, height, radius, row);
    return Move{};
  }
  const Slide s = slide(i - 1, height, radius);
  return Move{row(s.enter), row(s.leave)};
}

// One worker's moments for the first stage: rows of moments filtered along x, made on the spot
// into a ring of the 2 x radius + 2 rows that a window of their column sums and its next row
// read, and those column sums, from which each row of coefficients comes.
struct MomentRing {
  const VideoFrame& frame;
  const SmoothPlan& plan;
  Workspace& ws;
  std::uint32_t& made;  // the rows before this one are in the ring
  float scale = box_scale(plan.radius);
  std::size_t values = std::size_t{plan.half_width} * kSampleLanes;
  std::uint32_t slots = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(2 * std::uint64_t{plan.radius} + 2, plan.half_height));

  void size() {
    ws.ring.resize(std::size_t{slots} * values);
    ws.row.resize(values);
    ws.sums.resize(values);
  }
  float* row(std::size_t k) const { return ws.ring.data() + (k % slots) * values; }
  // Coefficient row j, filtered along x, into `out`: the rows of moments up to j + radius are made
  // first, then the column sums at row j start afresh at a block's start or move on from row
  // j - 1, so that within a block the rows come in order.
  void coefficients(std::uint32_t j, float* out) {
    const std::uint32_t radius = plan.radius;
    const auto last = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{j} + radius, plan.half_height - 1));
    for (; made <= last; ++made) {
      moments_row(frame, plan.half_width, made, ws.row.data());
      row_box(ws.row.data(), row(made), plan.half_width, radius, scale);
    }
    const Move move = sums_at(ws.sums.data(), values, j, plan.half_height, radius,
                              [this](std::size_t k) { return row(k); });
    coefficient_row(ws.sums.data(), move, ws.row.data(), plan.half_width, plan.epsilon, scale);
    row_box(ws.row.data(), out, plan.half_width, radius, scale);
  }
};

// ---- the two stages of the smoothing ----

// The first stage for one block of half-size rows: its coefficients, filtered along x, written
// into their plane. A block that follows the previous one on the same worker (`follows`) goes on
// with its ring of moments, which already holds every row this block's first window needs but
// its last.
inline void coefficient_block(const VideoFrame& frame, const SmoothPlan& plan, float* filtered,
                              Workspace& ws, std::uint32_t y0, std::uint32_t y1, bool follows) {
  if (!follows) ws.made = y0 > plan.radius ? y0 - plan.radius : 0;
  MomentRing moments{frame, plan, ws, ws.made};
  moments.size();
  for (std::uint32_t i = y0; i < y1; ++i) moments.coefficients(i, filtered + i * moments.values);
}

// The second stage for the frame rows whose lower half-size row lies in [y0, y1): the
// coefficients' column sums from row y0 - 1 on, each started afresh where its block of
// kBoxRestart rows starts and moved on from the row above, as in the plain pass, and the blend of
// those rows, their pixels from `from` (the frame itself or the picture it is made from). A band
// may start anywhere in a block: its first sums slide on from the block's start, and none for a
// band that starts a row below it.
inline void blend_band(VideoFrame& frame, const VideoFrame& from, const float* filtered,
                       const SmoothPlan& plan, const Tables& tables, const Tone& tone,
                       Workspace& ws, std::uint32_t y0, std::uint32_t y1) {
  const std::uint32_t hh = plan.half_height;
  const std::uint32_t radius = plan.radius;
  const std::size_t values = std::size_t{plan.half_width} * kSampleLanes;
  ws.sums.resize(values);
  RowsOut out{ws, plan.half_width, box_scale(radius)};
  out.size();
  float* sums = ws.sums.data();
  const auto row = [&](std::size_t k) { return filtered + k * values; };
  const auto slide_from = [&](std::uint32_t i) {
    const Slide s = slide(i, hh, radius);
    slide_sums(sums, row(s.enter), row(s.leave), values);
  };
  const std::uint32_t first = y0 == 0 ? 0 : y0 - 1;
  const std::uint32_t start = first - first % kBoxRestart;
  window_rows(sums, values, start, hh, radius, row);
  for (std::uint32_t i = start; i < first; ++i) slide_from(i);
  // Frame rows 2i - 1 and 2i have half-size row i below them, but rows 0 to 2 all have row 1.
  std::uint64_t y = y0 == 0 ? 0 : 2 * std::uint64_t{y0} - 1;
  const std::uint64_t y_end =
      y1 >= hh ? frame.height : std::min<std::uint64_t>(frame.height, 2 * std::uint64_t{y1} - 1);
  for (std::uint32_t i = first; i < y1; ++i) {
    // The sums at the band's first row are made above.
    const Move move = i > first ? sums_at(sums, values, i, hh, radius, row) : Move{};
    out.emit(i, sums, move);
    for (; y < y_end; ++y) {
      const Tap ty = half_tap(static_cast<std::uint32_t>(y), hh);
      if (ty.i1 > i) break;
      out.blend(frame, from, y, ty, plan, tables, tone);
    }
  }
}

// Both stages in one pass down the frame, for a pool of a single worker, where the plane buys no
// sharing out: each row of coefficients goes into a ring of the 2 x radius + 2 rows that a window
// of the coefficients' column sums and its next row read, and each frame row is blended as soon
// as the two rows of sums it mixes are out. Every column sum starts afresh where a block of
// kBoxRestart rows starts and otherwise moves on from the row above, as in the blocks of the two
// stages, so every value is theirs.
// The moments and the pixels come from `from`: the frame itself, or the picture it is made from.
inline void stream_frame(VideoFrame& frame, const VideoFrame& from, const SmoothPlan& plan,
                         const Tables& tables, const Tone& tone, Workspace& ws) {
  const std::uint32_t hh = plan.half_height;
  std::uint32_t moments_made = 0;
  MomentRing moments{from, plan, ws, moments_made};
  moments.size();
  const std::size_t values = moments.values;
  ws.coefficient_ring.resize(std::size_t{moments.slots} * values);
  ws.blend_sums.resize(values);
  RowsOut out{ws, plan.half_width, moments.scale};
  out.size();
  const auto filtered_row = [&](std::size_t k) {
    return ws.coefficient_ring.data() + (k % moments.slots) * values;
  };
  const auto last_needed = [&](std::uint32_t i) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{i} + plan.radius, hh - 1));
  };
  std::uint32_t coefficients_made = 0;
  const auto have_coefficients = [&](std::uint32_t k) {
    for (; coefficients_made <= k; ++coefficients_made)
      moments.coefficients(coefficients_made, filtered_row(coefficients_made));
  };
  // Frame rows 2i + 1 and 2i + 2 lie below half-size row i, and row 0 below row 0.
  std::uint32_t y = 0;
  for (std::uint32_t i = 0; i < hh; ++i) {
    have_coefficients(last_needed(i));
    const Move move = sums_at(ws.blend_sums.data(), values, i, hh, plan.radius, filtered_row);
    out.emit(i, ws.blend_sums.data(), move);
    for (; y < frame.height; ++y) {
      const Tap ty = half_tap(y, hh);
      if (ty.i1 > i) break;
      out.blend(frame, from, y, ty, plan, tables, tone);
    }
  }
}
