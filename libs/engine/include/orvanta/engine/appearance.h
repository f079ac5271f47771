// The appearance look: the touch-up of the person on every output frame, in a fixed order: skin
// smoothing (a half-size guided filter limited to skin), a low-light lift of the tones, warmth.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/parallel.h"

namespace orvanta::engine::appearance {

// Smoothing above this is on, and so is warmth whose magnitude is above it.
inline constexpr float kThreshold = 0.001f;
// Mean brightness at and above which the low-light gain is 1; the gain's upper limit.
inline constexpr float kLightTarget = 0.45f;
inline constexpr float kLightMaxGain = 2.4f;
// Time constant, in seconds, with which the gain eases towards its target.
inline constexpr double kLightSeconds = 0.8;
// Warmth w gives red a gain of 1 + 0.12 w and blue 1 - 0.12 w.
inline constexpr float kWarmthShift = 0.12f;

// One frame's byte maps: the low-light curve with the warmth gains, per colour.
struct Tables {
  std::array<std::uint8_t, 256> r{}, g{}, b{};
};

// The gain a sampled mean brightness asks for: 1 from kLightTarget on, rising towards dark
// pictures, bounded to 1..kLightMaxGain. The mean is bounded to 0.02..1 first; NaN counts as 0.5.
float light_gain(float mean);
// The low-light curve x gain / (1 + (gain - 1) x): 0 and 1 stay, everything between is lifted
// when the gain is above 1.
float light_curve(float x, float gain);
// The three tables of one frame: each entry the curve times its colour's warmth gain, bounded
// to 0..1 and turned into a byte (rounded half away from zero).
Tables make_tables(float gain, float warmth);

// How smoothing works on a width x height frame: the half-size plane, the box radius there
// (0.6 % of the frame height, at least 1), the guided filter's epsilon and the share mixed in.
struct SmoothPlan {
  std::uint32_t half_width = 0;
  std::uint32_t half_height = 0;
  std::uint32_t radius = 1;
  float epsilon = 0.0f;
  float mix = 0.0f;
};
SmoothPlan smooth_plan(std::uint32_t width, std::uint32_t height, float smoothing);

// Mean brightness (0..1) of every 8th pixel of every 8th row, starting at the top-left; 0 for a
// frame without pixels or whose buffer does not hold its rows.
float mean_brightness(const core::VideoFrame& frame);

// How much a colour (R, G, B each 0..1) looks like skin, 0..1, from soft bands in Y, Cb and Cr.
// NaN channels give 0.
float skin_weight(float r, float g, float b);

// The box filter's running sums start afresh every kBoxRestart samples along each axis: their
// 32-bit rounding never gathers over more than a few dozen steps, and blocks of rows are
// filtered apart, so no value depends on how the rows are shared out.
inline constexpr std::uint32_t kBoxRestart = 16;

// Box mean over (2 radius + 1) x (2 radius + 1) samples of a width x height plane of `channels`
// interleaved channels, edges repeated, in place: running sums along rows into `scratch` (kept by
// the caller and resized as needed), then down columns back into the plane. Radius 0, or a plane
// shorter than its size, leaves the plane alone.
void box_filter(std::span<float> plane, std::vector<float>& scratch, std::uint32_t width,
                std::uint32_t height, std::uint32_t channels, std::uint32_t radius);
// The plain, single-threaded form that box_filter must match value for value.
void box_filter_plain(std::span<float> plane, std::uint32_t width, std::uint32_t height,
                      std::uint32_t channels, std::uint32_t radius);

// The guided filter's steps in their plain form. The moments of each half-size sample: the
// means of R, G, B and of their squares over its 2 x 2 block of the frame (the last column and
// row repeated), six values per sample, rows of ceil(width / 2) samples; empty for a frame whose
// buffer does not hold its rows.
std::vector<float> half_moments(const core::VideoFrame& frame);
// From box-filtered moments, seven values per sample: a for R, G, B (variance / (variance +
// epsilon)), the skin weight of the mean colour, b for R, G, B (mean - a x mean).
std::vector<float> guided_coefficients(std::span<const float> moments, float epsilon);

// Whether the smoothing may use eight lanes on a processor that has AVX2 (the default). Tests
// turn it off to run the four-lane path; both give the same bytes.
void allow_wide_vectors(bool allowed);
// Whether the eight-lane path may take sixteen lanes on a processor that has AVX-512 (the
// default). Tests turn it off to run the eight-lane path; all give the same bytes.
void allow_widest_vectors(bool allowed);

// Replaces every pixel's B, G and R bytes by their table entries (alpha and row padding kept),
// rows in parallel. A frame whose buffer does not hold its rows, or whose rows overlap, is left
// alone.
void apply_luts(core::VideoFrame& frame, const Tables& tables);

// One worker's rows of the smoothing, kept from frame to frame so that their storage is reused;
// their contents carry only from one block of rows to the next block on the same worker.
struct Workspace {
  std::vector<float> row;          // one half-size row of moments or coefficients
  std::vector<float> ring;         // the rows a window of the column sums reads, filtered along x
  std::vector<float> sums;         // the running column sums
  std::vector<float> rows;         // the last two rows out of the column sums
  std::vector<std::uint8_t> bare;  // their blocks of columns without skin
  // With a single worker: the rows of coefficients that a window of their column sums reads,
  // filtered along x, and those column sums.
  std::vector<float> coefficient_ring;
  std::vector<float> blend_sums;
  std::uint32_t made = 0;  // the rows before this one are in the ring
};

// The look's state: the eased low-light gain with its clock, and the half-size plane and working
// rows of the smoothing, kept between frames so that a steady frame size allocates nothing.
class Look {
 public:
  // Touches up B, G, R in place (alpha never); the frame's timestamp (microseconds) drives the
  // low-light easing. A frame without pixels, with too few bytes for its rows or with
  // overlapping rows is left alone and resets the low-light state, as a frame with the lift off
  // does.
  void apply(core::VideoFrame& frame, const core::Appearance& appearance);
  // The same touch-up as apply on a copy of `source`, made as its rows are blended rather than
  // copied first: a new packed frame of the source's size and timestamp. Only where the look
  // smooths the skin and the source's rows can be read; none otherwise, and the look's state is
  // then as it was.
  std::optional<core::VideoFrame> apply_from(const core::VideoFrame& source,
                                             const core::Appearance& appearance);
  // The same with every smoothing pass in its plain, single-threaded form: apply must give the
  // same bytes and the same state.
  void apply_plain(core::VideoFrame& frame, const core::Appearance& appearance);

  // Whether these settings have the look change frames at all: the lift, smoothing or warmth
  // on. Off, apply leaves every frame as it is and only resets the low-light state, which
  // `forget` does without a frame.
  static bool changes_frames(const core::Appearance& appearance);
  void forget() { reset_light(); }

  // 1 at start and whenever the lift is off.
  float gain() const { return gain_; }
  // Timestamp of the last low-light update; none at start and whenever the lift is off.
  const std::optional<std::uint64_t>& light_clock() const { return light_clock_; }

  // The guided filter's coefficients of the last frame smoothed over more than one worker,
  // box-filtered along the rows only: per half-size sample the seven of guided_coefficients and
  // a spare lane. A single worker streams them through a ring of rows instead and leaves this
  // as it was.
  const std::vector<float>& coefficients() const { return coefficients_; }

 private:
  // Decides what the frame gets and steps the low-light state; the tables when the frame is
  // to be changed.
  std::optional<Tables> step(const core::VideoFrame& frame, const core::Appearance& appearance);
  // The touch-up of `frame`, its pixels read from `from` (the frame itself, or a picture of its
  // size that it is made from); `a` is clamped.
  void touch_up(core::VideoFrame& frame, const core::VideoFrame& from, const core::Appearance& a);
  void reset_light();

  float gain_ = 1.0f;
  std::optional<std::uint64_t> light_clock_;
  std::vector<float> coefficients_;
  tbb::enumerable_thread_specific<Workspace> workspaces_;
  // Per block of the plane's rows, whether it is taken or made on this frame, and whether the
  // blend of its piece of rows is taken.
  parallel::OnceMarks block_marks_;
  parallel::OnceMarks piece_marks_;
  // Whether the frame's tables are made, on more than one worker.
  parallel::OnceMarks tables_mark_;
};

}  // namespace orvanta::engine::appearance
