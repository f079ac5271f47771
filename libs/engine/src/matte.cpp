#include "orvanta/engine/matte.h"

#include <algorithm>
#include <cmath>

#include "frame_bounds.h"
#include "orvanta/core/numeric.h"
#include "orvanta/engine/parallel.h"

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

// Calls fn(index, window) for every cell of a width x height grid; rows in parallel.
template <typename Fn>
void for_each_window(std::size_t width, std::size_t height, std::size_t reach, Fn&& fn) {
  parallel::for_rows(
      height,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
          for (std::size_t x = 0; x < width; ++x)
            fn(y * width + x, Window{x > reach ? x - reach : 0, std::min(x + reach + 1, width),
                                     y > reach ? y - reach : 0, std::min(y + reach + 1, height)});
      },
      4);
}

// Sampling position of output coordinate i of `count` on a plane of `cells` values, centres
// aligned, bounded to the plane.
float centre_aligned(std::uint32_t i, std::uint32_t cells, std::uint32_t count) {
  const float s =
      (static_cast<float>(i) + 0.5f) * static_cast<float>(cells) / static_cast<float>(count) - 0.5f;
  return std::clamp(s, 0.0f, static_cast<float>(cells - 1));
}

// One axis of a bilinear lookup: the two neighbours and the share of the second.
struct Tap {
  std::uint32_t i0;
  std::uint32_t i1;
  float f;
};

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

// Sum of the first window of a row (samples -radius .. radius, edges repeated). A window wider
// than the row counts its repeated edge values instead of walking them.
double window_start(const float* row, std::uint32_t len, std::uint32_t radius) {
  double sum = 0.0;
  if (radius < len) {
    for (std::int64_t k = -std::int64_t{radius}; k <= std::int64_t{radius}; ++k)
      sum += row[k < 0 ? 0 : k];
    return sum;
  }
  if (len == 1) return (2.0 * radius + 1.0) * row[0];
  // Samples -radius .. 0 read the first value, len - 1 .. radius the last.
  for (std::uint32_t k = 1; k + 1 < len; ++k) sum += row[k];
  sum += (static_cast<double>(radius) + 1.0) * row[0];
  sum += (static_cast<double>(radius - (len - 1)) + 1.0) * row[len - 1];
  return sum;
}

// Running box mean along each of `rows` rows of `len` values of `src`, edges repeated, written
// transposed: value i of row y goes to dst[i x rows + y]. Two calls blur rows, then columns, and
// leave the plane the right way round. The running sum is kept in 64 bits so that it does not
// drift along a row.
void blur_rows_transposed(const float* src, float* dst, std::uint32_t rows, std::uint32_t len,
                          std::uint32_t radius) {
  const double span = 2.0 * radius + 1.0;
  const auto at = [len](std::int64_t i) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, std::int64_t{len} - 1));
  };
  parallel::for_rows(rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* row = src + y * len;
      double sum = window_start(row, len, radius);
      for (std::uint32_t i = 0; i < len; ++i) {
        dst[std::size_t{i} * rows + y] = static_cast<float>(sum / span);
        sum += row[at(std::int64_t{i} + radius + 1)];
        sum -= row[at(std::int64_t{i} - radius)];
      }
    }
  });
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
  const std::uint32_t gw = std::clamp(grid_width, 1u, kMaxGridSide);
  const std::uint32_t gh = std::clamp(grid_height, 1u, kMaxGridSide);
  LumaGrid grid{gw, gh, std::vector<float>(std::size_t{gw} * gh, 0.0f)};
  if (!detail::holds_rows(frame, false)) return grid;
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  parallel::for_rows(
      gh,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t cy = begin; cy < end; ++cy) {
          const std::uint64_t y0 = cy * h / gh;
          const std::uint64_t y1 = std::min(std::max((cy + 1) * h / gh, y0 + 1), h);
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
            grid.cells[cy * gw + cx] =
                static_cast<float>(sum) / static_cast<float>(std::max<std::uint64_t>(samples, 1));
          }
        }
      },
      4);
  return grid;
}

// ---- MotionGate ----

void MotionGate::update(const LumaGrid& grid, float elapsed_ms) {
  if (!well_formed(grid)) return;
  const std::uint32_t w = grid.width;
  const std::uint32_t h = grid.height;
  const std::size_t count = grid.cells.size();
  if (w != width_ || h != height_) {
    gate_.assign(count, 0.0f);
    spread_.assign(count, 0.0f);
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
  // How much the picture changed anywhere within two cells.
  for_each_window(w, h, 2, [&](std::size_t at, const Window& win) {
    float most = 0.0f;
    win.visit(
        w, [&](std::size_t i) { most = std::max(most, std::fabs(grid.cells[i] - previous_[i])); });
    spread_[at] = smoothstep(kMotionLow, kMotionHigh, most);
  });
  // Softened over one more cell, held with a fading memory of earlier motion.
  const float memory = std::exp(-step_ms(elapsed_ms) / kMotionMemoryMs);
  for_each_window(w, h, 1, [&](std::size_t at, const Window& win) {
    float sum = 0.0f;
    win.visit(w, [&](std::size_t i) { sum += spread_[i]; });
    gate_[at] = std::max(sum / static_cast<float>(win.cells()), gate_[at] * memory);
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
  parallel::for_rows(
      h,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          const std::uint8_t* raw = mask.data.data() + y * w;
          float* hist = history_.data() + y * w;
          for (std::uint32_t x = 0; x < w; ++x) {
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
          }
        }
      },
      8);
  return history_;
}

// ---- finish ----

void box_blur(std::span<float> plane, std::uint32_t width, std::uint32_t height,
              std::uint32_t radius) {
  const std::size_t count = std::size_t{width} * height;
  if (count == 0 || radius == 0 || plane.size() < count) return;
  std::vector<float> transposed(count);
  blur_rows_transposed(plane.data(), transposed.data(), height, width, radius);
  blur_rows_transposed(transposed.data(), plane.data(), width, height, radius);
}

Mask finish(std::span<const float> history, std::uint32_t mask_width, std::uint32_t mask_height,
            std::uint32_t frame_width, std::uint32_t frame_height, const MatteParams& params) {
  Mask out;
  out.width = frame_width;
  out.height = frame_height;
  const std::size_t count = std::size_t{frame_width} * frame_height;
  if (count == 0) return out;

  std::vector<float> plane(count, 1.0f);
  if (mask_width != 0 && mask_height != 0 &&
      history.size() >= std::uint64_t{mask_width} * mask_height) {
    std::vector<Tap> columns(frame_width);
    for (std::uint32_t x = 0; x < frame_width; ++x)
      columns[x] = tap(centre_aligned(x, mask_width, frame_width), mask_width);
    parallel::for_rows(frame_height, [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        const Tap ty = tap(centre_aligned(static_cast<std::uint32_t>(y), mask_height, frame_height),
                           mask_height);
        float* row = plane.data() + y * frame_width;
        for (std::uint32_t x = 0; x < frame_width; ++x)
          row[x] = bilinear(history.data(), mask_width, columns[x], ty);
      }
    });
  }

  const std::uint32_t r = core::round_saturate<std::uint32_t>(static_cast<float>(frame_width) *
                                                              params.radius / 1280.0f * 0.5f);
  if (r > 0) {
    box_blur(plane, frame_width, frame_height, r);
    box_blur(plane, frame_width, frame_height, r);
  }

  out.data.resize(count);
  parallel::for_rows(frame_height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin * frame_width; i < end * frame_width; ++i) {
      const float a = std::clamp(plane[i], 0.0f, 1.0f);
      const float curved =
          a + params.curve_mix * (smoothstep(params.curve_low, params.curve_high, a) - a);
      out.data[i] = core::to_byte(curved * 255.0f);
    }
  });
  return out;
}

}  // namespace orvanta::engine::matte
