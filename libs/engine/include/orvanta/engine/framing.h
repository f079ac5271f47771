// Framing and scaling: which window of the captured picture the output shows (zoom, pan) and
// the resampling that turns that window into a frame of the output size, mirrored on request.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"

namespace orvanta::engine::framing {

// A window of a source picture in its pixels, x to the right and y down from the top-left
// corner; edges may be fractional.
struct CropRect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool operator==(const CropRect&) const = default;
};

// The window of an sw x sh source that `framing` shows in a W x H output: zoom 1 is the largest
// window of the output's aspect, pans move it across the free margin (-1 left or top edge, 0
// centred, 1 right or bottom edge). A source without area gives (0, 0, sw, sh).
CropRect crop(std::uint32_t sw, std::uint32_t sh, std::uint32_t W, std::uint32_t H,
              const core::Framing& framing);

// The resampling taps of one axis: output i reads weights[offsets[i] .. offsets[i + 1]) for the
// consecutive source indices from starts[i] on. Every output has at least one tap.
struct AxisPlan {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> offsets;
  std::vector<float> weights;
};

// The plan for n outputs over the window [offset, offset + length) of a source axis of `size`
// pixels (size at least 1): area weights when shrinking, linear taps otherwise. With mirror,
// output i takes the place of output n - 1 - i.
AxisPlan axis_plan(std::uint32_t n, std::uint32_t size, bool mirror, double offset, double length);
// The same into an existing plan, keeping its storage.
void axis_plan_into(AxisPlan& plan, std::uint32_t n, std::uint32_t size, bool mirror, double offset,
                    double length);

// One output's two taps: source indices start and start + 1.
struct TapPair {
  std::uint32_t start = 0;
  float w0 = 0.0f;
  float w1 = 0.0f;
};

// Four consecutive outputs whose tap pairs all lie in one window of eight pixels of the float
// row, for the 512-bit path: their four first and four second taps, the window's first float
// and which lane pattern of `WindowLanes` gathers them.
struct alignas(16) WindowGroup {
  float taps[8] = {};
  std::uint32_t column = 0;
  std::uint32_t pattern = 0;
};

// For each result lane (lane 4c + j is channel c of output j of a group), the window lane of
// its first and of its second tap. A row has only a few distinct ones.
struct alignas(64) WindowLanes {
  std::int32_t first[16] = {};
  std::int32_t second[16] = {};
};

// Buffers that `scale_frame` reuses from call to call: the two axis plans, the column taps and one
// float row per worker, and while the framing holds, the plans and taps as they are. An owner
// that scales every frame keeps one so that a steady frame allocates nothing but its output.
class Scratch {
 public:
  AxisPlan plan_x;
  AxisPlan plan_y;
  std::vector<TapPair> pairs_x;
  // Each output's two taps as one 8-float row (w0 four times, w1 four times) for the 256-bit path.
  std::vector<float> pair_weights;
  // Each output's two taps as two floats, for the 512-bit path.
  std::vector<float> pair_taps;
  // Where each output's first tap starts in the float row, in floats, for the same path.
  std::vector<std::uint32_t> pair_columns;
  // The windows of each row's leading outputs, sixteen at a time, for the same path; empty when
  // some four outputs' taps do not fit one window.
  std::vector<WindowGroup> windows;
  std::vector<WindowLanes> window_lanes;
  // Which entry of window_lanes each arrangement of a group's four taps has, while they are made.
  std::vector<std::uint16_t> window_keys;
  tbb::enumerable_thread_specific<std::vector<float>> rows;
  // What the resampling derived from the plans: the source columns a row reads (first to last)
  // and which path runs.
  struct Setup {
    std::uint32_t first = 0, last = 0;
    bool pairs = false, wide = false, widest = false, bounded = true, windows = false;
  };
  Setup setup;
  // The framing scale_frame made the plans, taps and setup above for, if they still hold.
  struct Framed {
    std::uint32_t source_width = 0, source_height = 0, width = 0, height = 0;
    CropRect crop;
    bool mirror = false;
    bool operator==(const Framed&) const = default;
  };
  std::optional<Framed> framed;
};

// Output row r is source row oy + r from column ox on, W pixels, reversed with mirror. The
// caller has checked that the window lies inside the readable source.
void copy_window(const core::VideoFrame& source, std::uint32_t ox, std::uint32_t oy, bool mirror,
                 core::VideoFrame& out);

// Resamples the source into `out` through the plans (vertical pass into a float row, then the
// horizontal pass), rows in parallel. The scratch's taps are then these plans', not those of the
// framing scale_frame kept.
void scale_general(const core::VideoFrame& source, const AxisPlan& plan_x, const AxisPlan& plan_y,
                   Scratch& scratch, core::VideoFrame& out);

// A new W x H BGRA frame (stride W x 4) of the source's crop window, carrying the source's
// timestamp. A source without area, with a stride below its width x 4 or with too few bytes
// gives an all-zero frame.
core::VideoFrame scale_frame(const core::VideoFrame& source, const CropRect& crop, std::uint32_t W,
                             std::uint32_t H, bool mirror);
core::VideoFrame scale_frame(const core::VideoFrame& source, const CropRect& crop, std::uint32_t W,
                             std::uint32_t H, bool mirror, Scratch& scratch);

// Whether scale_frame would answer the source's own bytes: a packed, readable source of the
// output's size, framed whole and not mirrored. A caller that leaves the framed picture as it
// is may then read the source in its place.
bool keeps_source(const core::VideoFrame& source, const CropRect& crop, std::uint32_t W,
                  std::uint32_t H, bool mirror);

// Whether the resampling may use 256-bit vectors on a processor that has AVX2 (the default).
// Tests turn it off to run the 128-bit path; both give the same bytes.
void allow_wide_vectors(bool allowed);
// Whether the resampling may also use 512-bit vectors on a processor that has AVX-512 (the
// default; it needs the 256-bit path allowed too). Tests turn it off to run the 256-bit path.
void allow_widest_vectors(bool allowed);

}  // namespace orvanta::engine::framing
