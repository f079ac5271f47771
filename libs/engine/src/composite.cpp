#include "orvanta/engine/composite.h"

#include <algorithm>
#include <cmath>

#include <tbb/task_arena.h>

#include "frame_bounds.h"
#include "orvanta/core/numeric.h"
#include "orvanta/engine/parallel.h"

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

std::uint32_t bounded_radius(std::uint32_t radius) {
  return std::clamp(radius, 1u, kMaxRadius);
}

// The stored byte of a blended channel: rounded half up, bounded to 0..255 (NaN 0).
std::uint8_t store(float value) {
  return core::saturate_cast<std::uint8_t>(value + 0.5f);
}

bool all_person(std::span<const std::uint8_t> alpha) {
  return std::all_of(alpha.begin(), alpha.end(), [](std::uint8_t a) { return a == 255; });
}

// Puts `back` (B, G, R) behind pixel `px` of alpha `a` (below 255). Near-background pixels take
// the new background; softer edge pixels first lose the old background's colour (`bg`, when the
// neighbourhood had sure background), so no halo of it stays around the person.
void blend_pixel(std::uint8_t* px, const float* back, std::uint8_t a,
                 const std::optional<Colour>& bg) {
  if (a <= kPureBackground) {
    for (int c = 0; c < 3; ++c) px[c] = store(back[c]);
    return;
  }
  const float k = static_cast<float>(a) * 0.003921569f;
  const float keep = 1.0f - k;
  for (int c = 0; c < 3; ++c) {
    const float p = static_cast<float>(px[c]);
    // min/max rather than a clamp: no branch to mispredict on noisy pictures.
    const float fg = bg ? std::min(std::max((p - keep * (*bg)[c]) / k, 0.0f), 255.0f) : p;
    px[c] = store(back[c] * keep + fg * k);
  }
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
}

void SummedAreas::build(const VideoFrame& frame, std::span<const std::uint8_t> alpha, bool half) {
  shift_ = half ? 1 : 0;
  if (!detail::holds_rows(frame, true)) {
    resize(0, 0);
    return;
  }
  const std::uint64_t cell = cell_size();
  resize(static_cast<std::uint32_t>((frame.width + cell - 1) >> shift_),
         static_cast<std::uint32_t>((frame.height + cell - 1) >> shift_));
  sum_rows(frame, alpha);
}

namespace {

// One cell row's running sums along the row, plus the finished table row above it when there is
// one, into table row `out`. Walking the pixels of the cell row column by column gives the same
// corners as summing each cell first.
template <bool Weighted, unsigned Shift>
void sum_cell_row(const VideoFrame& frame, std::span<const std::uint8_t> alpha, std::size_t cy,
                  std::uint32_t* out, const std::uint32_t* above) {
  constexpr std::uint32_t cell = 1u << Shift;
  const std::uint32_t w = frame.width;
  const std::size_t y0 = cy << Shift;
  const std::size_t y1 = std::min<std::size_t>(y0 + cell, frame.height);
  const auto& weights = background_weights();
  std::uint32_t acc[4] = {0, 0, 0, 0};
  for (std::uint32_t x = 0; x < w; ++x) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* px = frame.data.data() + y * frame.stride + std::size_t{x} * 4;
      std::uint32_t wt = 1;
      if constexpr (Weighted) {
        const std::size_t i = y * w + x;
        wt = weights[i < alpha.size() ? alpha[i] : 255];
      }
      acc[0] += px[0] * wt;
      acc[1] += px[1] * wt;
      acc[2] += px[2] * wt;
      acc[3] += wt;
    }
    if (((x + 1) & (cell - 1)) == 0 || x + 1 == w) {
      const std::size_t at = (std::size_t{x >> Shift} + 1) * 4;
      for (int c = 0; c < 4; ++c) out[at + c] = acc[c] + (above ? above[at + c] : 0u);
    }
  }
}

}  // namespace

// Rows are summed along in blocks of max(ceil(rows / (2 x workers)), 4) cell rows, each block
// summing down within itself while its rows are still in cache; the block ends are then carried
// down one after another (few rows), and every other row of a block takes the finished end of
// the block above it. Modular sums make the answer independent of the split.
void SummedAreas::sum_rows(const VideoFrame& frame, std::span<const std::uint8_t> alpha) {
  const std::size_t rows = grid_height_;
  const std::size_t row_len = (static_cast<std::size_t>(grid_width_) + 1) * 4;
  const std::size_t workers = 2 * worker_count();
  const std::size_t block = std::max<std::size_t>((rows + workers - 1) / workers, 4);
  const std::size_t blocks = (rows + block - 1) / block;
  std::uint32_t* base = sums_.data();
  auto row = [&](std::size_t t) { return base + t * row_len; };
  // Table rows 1 .. rows; block b covers 1 + b x block up to its end (exclusive).
  auto first_row = [&](std::size_t b) { return 1 + b * block; };
  auto end_row = [&](std::size_t b) { return std::min(1 + (b + 1) * block, rows + 1); };
  auto sum_row = [&](std::size_t t, const std::uint32_t* above) {
    const bool weighted = kind_ == Kind::Weighted;
    if (weighted && shift_ == 0) sum_cell_row<true, 0>(frame, alpha, t - 1, row(t), above);
    if (weighted && shift_ == 1) sum_cell_row<true, 1>(frame, alpha, t - 1, row(t), above);
    if (!weighted && shift_ == 0) sum_cell_row<false, 0>(frame, alpha, t - 1, row(t), above);
    if (!weighted && shift_ == 1) sum_cell_row<false, 1>(frame, alpha, t - 1, row(t), above);
  };
  auto add_row = [&](std::size_t to, const std::uint32_t* from) {
    std::uint32_t* dst = row(to);
    for (std::size_t i = 0; i < row_len; ++i) dst[i] += from[i];
  };
  parallel::for_rows(
      blocks,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
          for (std::size_t t = first_row(b); t < end_row(b); ++t)
            sum_row(t, t == first_row(b) ? nullptr : row(t - 1));
      },
      1);
  for (std::size_t b = 1; b < blocks; ++b) add_row(end_row(b) - 1, row(end_row(b - 1) - 1));
  parallel::for_rows(
      blocks,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = std::max<std::size_t>(begin, 1); b < end; ++b)
          for (std::size_t t = first_row(b); t + 1 < end_row(b); ++t)
            add_row(t, row(end_row(b - 1) - 1));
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

VideoFrame Compositor::blur_background(VideoFrame frame, const Mask& mask, std::uint32_t radius) {
  if (!detail::holds_rows(frame, true)) return frame;
  const std::uint32_t r = bounded_radius(radius);
  fit_alpha_into(mask, frame.width, frame.height, alpha_);
  // Every row would be skipped: nothing to build.
  if (all_person(alpha_)) return frame;
  const bool half = r >= kHalfFromRadius;
  weighted_.build(frame, alpha_, half);
  plain_.build(frame, alpha_, half);
  const std::uint32_t shift = weighted_.shift();
  const std::uint32_t cell = weighted_.cell_size();
  blur_cells(std::max((r + cell / 2) >> shift, 1u));
  cell_blend_map_into(frame.width, cell, weighted_.grid_width(), column_map_);
  cell_blend_map_into(frame.height, cell, weighted_.grid_height(), row_map_);
  blend_blurred_rows(frame);
  return frame;
}

// Each cell: the box mean's sums of the sure background (weights up to 255, so / 255) plus a
// faint share (1/1024 per pixel) of everything, which keeps a box without any background
// defined: it then blurs what is there.
void Compositor::blur_cells(std::uint32_t cell_radius) {
  const std::uint32_t gw = weighted_.grid_width();
  const std::uint32_t gh = weighted_.grid_height();
  const std::size_t row_len = (std::size_t{gw} + 1) * 4;
  cells_.resize(static_cast<std::size_t>(gw) * gh * 4);
  parallel::for_rows(
      gh,
      [&](std::size_t begin, std::size_t end) {
        // Sums over the box's rows per table column, so that each box is a difference of two
        // columns: the same modular sums as four corners, at half the reads.
        std::vector<std::uint32_t>& columns = column_sums_.local();
        columns.resize(2 * row_len);
        std::uint32_t* wcol = columns.data();
        std::uint32_t* pcol = columns.data() + row_len;
        for (std::size_t yy = begin; yy < end; ++yy) {
          const auto y = static_cast<std::uint32_t>(yy);
          const std::uint32_t y0 = y > cell_radius ? y - cell_radius : 0;
          const std::uint32_t y1 = std::min(y + cell_radius + 1, gh);
          const std::uint32_t* w0 = weighted_.corner_row(y0);
          const std::uint32_t* w1 = weighted_.corner_row(y1);
          const std::uint32_t* p0 = plain_.corner_row(y0);
          const std::uint32_t* p1 = plain_.corner_row(y1);
          for (std::size_t i = 0; i < row_len; ++i) {
            wcol[i] = w1[i] - w0[i];
            pcol[i] = p1[i] - p0[i];
          }
          float* out = cells_.data() + yy * gw * 4;
          for (std::uint32_t x = 0; x < gw; ++x) {
            const std::size_t a0 = std::size_t{x > cell_radius ? x - cell_radius : 0} * 4;
            const std::size_t a1 = std::size_t{std::min(x + cell_radius + 1, gw)} * 4;
            for (int c = 0; c < 4; ++c)
              out[std::size_t{x} * 4 + c] =
                  static_cast<float>(wcol[a1 + c] - wcol[a0 + c]) / 255.0f +
                  static_cast<float>(pcol[a1 + c] - pcol[a0 + c]) / 1024.0f;
          }
        }
      },
      1);
}

void Compositor::blend_blurred_rows(VideoFrame& frame) {
  const std::uint32_t w = frame.width;
  const std::size_t row_cells = std::size_t{weighted_.grid_width()} * 4;
  parallel::for_rows(
      frame.height,
      [&](std::size_t begin, std::size_t end) {
        std::vector<float>& scratch = scratch_.local();
        scratch.resize(row_cells);
        for (std::size_t y = begin; y < end; ++y) {
          const std::span<const std::uint8_t> alpha(alpha_.data() + y * w, w);
          if (all_person(alpha)) continue;
          const CellBlend& rm = row_map_[y];
          const float* c0 = cells_.data() + rm.cell0 * row_cells;
          const float* c1 = cells_.data() + rm.cell1 * row_cells;
          for (std::size_t i = 0; i < row_cells; ++i)
            scratch[i] = c0[i] + (c1[i] - c0[i]) * rm.weight;
          std::uint8_t* row = frame.data.data() + y * frame.stride;
          for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t a = alpha[x];
            if (a == 255) continue;
            const CellBlend& cm = column_map_[x];
            const float* s0 = scratch.data() + std::size_t{cm.cell0} * 4;
            const float* s1 = scratch.data() + std::size_t{cm.cell1} * 4;
            float v[4];
            for (int c = 0; c < 4; ++c) v[c] = s0[c] + (s1[c] - s0[c]) * cm.weight;
            const float blurred[3] = {v[0] / v[3], v[1] / v[3], v[2] / v[3]};
            const auto bg = a > kPureBackground
                                ? weighted_.background_colour(x, static_cast<std::uint32_t>(y))
                                : std::nullopt;
            blend_pixel(row + std::size_t{x} * 4, blurred, a, bg);
          }
        }
      },
      8);
}

VideoFrame Compositor::replace_background(VideoFrame frame, const VideoFrame& picture,
                                          const Mask& mask) {
  if (!detail::holds_rows(frame, true) || !detail::holds_rows(picture, true) ||
      picture.width != frame.width || picture.height != frame.height)
    return frame;
  fit_alpha_into(mask, frame.width, frame.height, alpha_);
  if (all_person(alpha_)) return frame;
  weighted_.build(frame, alpha_, true);
  const std::uint32_t w = frame.width;
  parallel::for_rows(
      frame.height,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          const std::uint8_t* alpha = alpha_.data() + y * w;
          std::uint8_t* row = frame.data.data() + y * frame.stride;
          const std::uint8_t* pic = picture.data.data() + y * picture.stride;
          for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t a = alpha[x];
            if (a == 255) continue;
            const std::uint8_t* p = pic + std::size_t{x} * 4;
            const float back[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                                   static_cast<float>(p[2])};
            const auto bg = a > kPureBackground
                                ? weighted_.background_colour(x, static_cast<std::uint32_t>(y))
                                : std::nullopt;
            blend_pixel(row + std::size_t{x} * 4, back, a, bg);
          }
        }
      },
      8);
  return frame;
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
