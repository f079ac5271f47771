// Matte refinement: turns each raw, jittery person mask into a steady 8-bit matte at the output
// frame's size (temporal filter gated by picture motion, upsampling, edge softening, contrast).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/held_rows.h"
#include "orvanta/engine/parallel.h"
#include "orvanta/segmentation/mask.h"

namespace orvanta::engine::matte {

using core::VideoFrame;
using segmentation::Mask;

// The matte's shape, derived from the user's cutout sliders.
struct MatteParams {
  float curve_low = 0.22f;   // contrast curve: values below count as background
  float curve_high = 0.88f;  // and above as person
  float curve_mix = 0.85f;   // how much of the curve is applied
  float radius = 6.0f;       // edge softness in pixels of a 1280-pixel-wide frame
  float still_ms = 80.0f;    // time constant of still-region smoothing

  // Each parameter follows its slider through the anchors at 0, 0.5 and 1, joined linearly;
  // the cutout is clamped first (NaN 0.5).
  static MatteParams from_cutout(const core::Cutout& cutout);
  bool operator==(const MatteParams&) const = default;
};

// Milliseconds since the matte clock's time, or 33.333 when the clock is empty or `timestamp`
// (microseconds) did not advance; the clock then holds `timestamp`.
float advance_clock(std::optional<std::uint64_t>& clock, std::uint64_t timestamp);

// A coarse grey copy of a frame: mean grey level (0..255) per cell, row-major.
struct LumaGrid {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::vector<float> cells = std::vector<float>(1, 0.0f);
};

// The frame's grey levels on a grid_width x grid_height grid (each raised to at least 1),
// sampling every second row and column. An unreadable frame gives all 0.
LumaGrid luma_grid(const VideoFrame& frame, std::uint32_t grid_width, std::uint32_t grid_height);
// The same into a grid the caller keeps, reusing its storage.
void luma_grid_into(const VideoFrame& frame, std::uint32_t grid_width, std::uint32_t grid_height,
                    LumaGrid& grid);
// The plain form the fast one must match byte for byte: one cell at a time, one sample at a time.
LumaGrid luma_grid_plain(const VideoFrame& frame, std::uint32_t grid_width,
                         std::uint32_t grid_height);

// Where the picture moved recently, per grid cell (0..1), fading with a 50 ms time constant.
class MotionGate {
 public:
  // Compares the grid with the previous one and refreshes the gate. A grid whose cells do not
  // match its size is ignored.
  void update(const LumaGrid& grid, float elapsed_ms);
  // The next update starts over from its grid (gate 0).
  void forget_previous() { has_previous_ = false; }

  // The gate bilinearly sampled at pixel (x, y) of a mask_width x mask_height mask; 0 while
  // there is no gate.
  float sample(std::uint32_t x, std::uint32_t y, std::uint32_t mask_width,
               std::uint32_t mask_height) const;

  bool ready() const {
    return width_ > 0 && height_ > 0 && gate_.size() == std::size_t{width_} * height_;
  }
  const std::vector<float>& gate() const { return gate_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  std::vector<float> gate_;
  std::vector<float> spread_;
  std::vector<float> reach_;  // each cell's largest change along its row's reach
  std::vector<float> previous_;
  bool has_previous_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The temporal filter over raw masks: small confidence noise settles slowly, large changes
// follow at once where the picture moved and slowly where it stood still.
class MatteFilter {
 public:
  // Filters one raw mask into the history and answers it (mask width x mask height values,
  // 0..1). The first mask, or the first after a size change, is taken as it is, and so is a mask
  // holding fewer bytes than its size (missing values count as person). `grid` is the luma grid
  // of the frame the mask was made from, or null; a grid whose cells do not fill its size counts
  // as none. A NaN or sub-millisecond elapsed time counts as 1 ms.
  const std::vector<float>& apply(const Mask& mask, const LumaGrid* grid, float elapsed_ms,
                                  float still_ms);

  // Drops the history, so the next mask starts afresh.
  void forget();

  const std::vector<float>& history() const { return history_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const MotionGate& motion() const { return gate_; }

 private:
  void rebuild(const Mask& mask, std::uint32_t width, std::uint32_t height);

  std::vector<float> history_;
  MotionGate gate_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The filtered matte (mask_width x mask_height values) brought to frame_width x frame_height:
// bilinear upsampling, two box blurs by the softness radius, then the contrast curve into bytes.
// A history that does not hold its size gives a matte that is person everywhere.
Mask finish(std::span<const float> history, std::uint32_t mask_width, std::uint32_t mask_height,
            std::uint32_t frame_width, std::uint32_t frame_height, const MatteParams& params);

// One axis of a bilinear lookup: the two neighbours and the share of the second.
struct Tap {
  std::uint32_t i0;
  std::uint32_t i1;
  float f;
};

// Working storage of `finish`, kept by a caller that refines a mask every frame so that a steady
// frame allocates nothing. Only the column map carries from one call to the next, while the mask
// and frame widths it was made for hold.
struct FinishBuffers {
  std::vector<Tap> columns;   // per output column
  std::vector<float> shares;  // per output column, the share of its right neighbour
  // Per mask column, the first output column whose left neighbour it is (or a later one).
  std::vector<std::uint32_t> runs;
  // The widths the column map above was made for (0: none yet).
  std::uint32_t mapped_mask_width = 0;
  std::uint32_t mapped_frame_width = 0;
  // The rings of rows that the blurs stream through, and what each column pass carries from one
  // stretch of rows to the next: per column its running sum, per band of columns its flat step.
  std::vector<float> rows;
  std::vector<double> sums;
  std::vector<std::uint32_t> flat;
  std::vector<float> flat_rows;
  // Per worker: the two history rows its frame rows mix, interpolated to the frame width, kept
  // from one of its tasks to the next within a call (`call` tells the calls apart), the frame
  // row it upsamples into, and the rings and column carries of the bands of rows it streams on
  // its own.
  struct Across {
    detail::HeldRows<float> rows;
    std::vector<float> row;
    std::uint64_t call = 0;
    std::vector<float> rings;
    std::vector<double> sums;
    std::vector<std::uint32_t> flat;
    std::vector<float> flat_rows;
  };
  tbb::enumerable_thread_specific<Across> across;
  std::uint64_t call = 0;
  // What each frame row cost the bands of rows of the frames before.
  parallel::RowCosts band_costs;
};

// `finish` into `out`, reusing its bytes and `buffers`.
void finish_into(std::span<const float> history, std::uint32_t mask_width,
                 std::uint32_t mask_height, std::uint32_t frame_width, std::uint32_t frame_height,
                 const MatteParams& params, Mask& out, FinishBuffers& buffers);

// Running box mean over 2 x radius + 1 samples, rows then columns, edges repeated; in place.
// Radius 0, or a plane shorter than width x height, leaves the plane alone.
void box_blur(std::span<float> plane, std::uint32_t width, std::uint32_t height,
              std::uint32_t radius);
// The same with a caller-kept spare plane.
void box_blur(std::span<float> plane, std::uint32_t width, std::uint32_t height,
              std::uint32_t radius, std::vector<float>& spare);

// The plain, single-threaded forms the fast ones above must match byte for byte: each line's
// running mean written transposed and transposed back.
void box_blur_plain(std::span<float> plane, std::uint32_t width, std::uint32_t height,
                    std::uint32_t radius);
Mask finish_plain(std::span<const float> history, std::uint32_t mask_width,
                  std::uint32_t mask_height, std::uint32_t frame_width, std::uint32_t frame_height,
                  const MatteParams& params);

// Whether the blurs may use 256-bit vectors on a processor that has AVX2 (the default). Tests
// turn it off to run the 128-bit path; both give the same bytes.
void allow_wide_vectors(bool allowed);

}  // namespace orvanta::engine::matte
