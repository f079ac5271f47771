// Eye contact: redraws the two eyes of the most prominent face so that a person looking at the
// screen seems to look into the camera, the gaze-warp network saying how, faded in over time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/frame.h"
#include "orvanta/engine/framing.h"
#include "orvanta/engine/gaze.h"
#include "orvanta/segmentation/face.h"

namespace orvanta::engine::eyecontact {

// Six (x, y) points of one eye in output pixels, in canonical order: 0 the left corner, 1 and 2
// the upper lid from left to right, 3 the right corner, 4 and 5 the lower lid from right to left.
using Outline = gaze::Points;

// The narrower eye must be this wide in output pixels, and this share of the wider one.
inline constexpr float kMinEyeWidth = 14.0f;
inline constexpr float kMinWidthRatio = 0.6f;
// Mean lid gap over the eye's width below which the eye counts as closed.
inline constexpr float kMinOpenness = 0.12f;
// Sightings older than this (seconds) are not used.
inline constexpr double kStaleAfter = 0.25;
// The correction eases in with this time constant (seconds), by steps of at most kMaxStep.
inline constexpr double kTimeConstant = 0.15;
inline constexpr double kMaxStep = 0.5;
// The network's condition for every eye the engine corrects.
inline constexpr std::array<float, 2> kCondition = {13.0f, 0.0f};

// One eye's correction: the network's warp over its crop, the crop in frame pixels and whether
// it was taken from the horizontally mirrored frame (then `left` counts in that frame).
struct EyePlan {
  gaze::EyeWarp warp;
  std::uint32_t top = 0, left = 0, height = 0, width = 0;
  bool mirrored = false;
};

// Buffers that planning and drawing reuse, kept by an owner that corrects every frame so that a
// steady frame allocates nothing. Their contents never carry from one call to the next.
struct Scratch {
  std::vector<float> crop;
  std::vector<float> image;
  gaze::Workspace workspace;
};

class EyeContact {
 public:
  // A sighting while eye contact is on: its pairs (even none) and its time replace the kept ones.
  void observe(std::span<const segmentation::face::EyePair> pairs, std::uint64_t time);
  // Corrects the eyes of the output frame made from a camera_width x camera_height picture
  // through `crop` (mirrored with `mirror`) at timestamp t, or leaves it alone and drops the
  // strength to 0 when there is no fresh, large, even and open pair whose crops fit.
  void apply(core::VideoFrame& frame, std::uint32_t camera_width, std::uint32_t camera_height,
             const framing::CropRect& crop, bool mirror, std::uint64_t t);
  // Empties the state (no times, no pairs, strength 0) and keeps its buffers.
  void reset();

  float strength() const { return strength_; }
  const std::optional<std::uint64_t>& seen_at() const { return seen_at_; }
  const std::optional<std::uint64_t>& painted_at() const { return painted_at_; }
  const std::vector<segmentation::face::EyePair>& pairs() const { return pairs_; }
  // The plans of the last frame that drew; stale once a frame fails.
  const std::array<EyePlan, 2>& plans() const { return plans_; }

 private:
  std::optional<std::uint64_t> seen_at_;
  std::vector<segmentation::face::EyePair> pairs_;
  std::optional<std::uint64_t> painted_at_;
  float strength_ = 0.0f;
  std::array<EyePlan, 2> plans_;
  std::array<Scratch, 2> scratch_;  // one per eye: the two networks run side by side
};

// One eye's points (shares of the camera picture) in pixels of the output frame that `crop` of
// the camera picture was scaled into, mirrored left to right with `mirror`; order unchanged.
Outline to_output(const segmentation::face::Eye& eye, std::uint32_t camera_width,
                  std::uint32_t camera_height, const framing::CropRect& crop,
                  std::uint32_t output_width, std::uint32_t output_height, bool mirror);

// The six points in canonical order, whatever order they came in.
Outline canonical(const Outline& points);

// The outlines of the pair whose first eye is widest (the later pair on a tie), the eye further
// left first; none without pairs. A still picture passes crop = the whole picture, output size =
// picture size and no mirror, so the outlines are in picture pixels.
std::optional<std::pair<Outline, Outline>> biggest_pair(
    std::span<const segmentation::face::EyePair> pairs, std::uint32_t camera_width,
    std::uint32_t camera_height, const framing::CropRect& crop, std::uint32_t output_width,
    std::uint32_t output_height, bool mirror);

// Width of an outline (right corner x minus left corner x) and how open it is (mean lid gap
// over the width).
float eye_width(const Outline& outline);
float openness(const Outline& outline);
// Whether a pair is worth correcting: the narrower eye wide enough and not much narrower than
// the other, both eyes open. NaN fails every gate.
bool passes_gates(const Outline& first, const Outline& second);

// Plans for the first outline as it is and the second in the mirrored frame, so the network
// always sees eyes of one orientation; none when either does not fit the frame.
std::optional<std::array<EyePlan, 2>> plan_pair(const core::VideoFrame& frame, const Outline& first,
                                                const Outline& second);
bool plan_pair(const core::VideoFrame& frame, const Outline& first, const Outline& second,
               Scratch& scratch, std::array<EyePlan, 2>& plans);
// The same with a scratch per eye: the two eyes are planned at once on the pool.
bool plan_pair(const core::VideoFrame& frame, const Outline& first, const Outline& second,
               std::array<Scratch, 2>& scratch, std::array<EyePlan, 2>& plans);

// One eye's plan: a 4:3 crop 1.5 eye widths wide around the corners' centre, in the frame or
// (mirrored) in its left-right mirror, and the network's warp for it. None when the outline has
// a point that is not finite, or the crop is under 4 x 4 pixels or reaches beyond the frame, or
// the frame does not hold its rows.
std::optional<EyePlan> plan(const core::VideoFrame& frame, const Outline& outline, bool mirrored);
bool plan(const core::VideoFrame& frame, const Outline& outline, bool mirrored, Scratch& scratch,
          EyePlan& out);

// The network's inputs for one crop of height x width pixels at (left, top): the crop resampled
// to the 64 x 48 map at the cells' centres (R, G, B per cell, row by row; all 0 for a crop that
// does not hold its size), and the outline's points in map coordinates.
void map_image(std::span<const float> crop, std::uint32_t height, std::uint32_t width,
               std::vector<float>& image);
gaze::Points map_points(const Outline& outline, std::uint32_t top, std::uint32_t left,
                        std::uint32_t height, std::uint32_t width);

// The crop's R, G, B as floats 0..1, row-major; mirrored, crop column j is frame column
// (frame width - 1 - left - j). Empty when the rectangle does not lie inside a frame that holds
// its rows.
std::vector<float> read_crop(const core::VideoFrame& frame, std::uint32_t top, std::uint32_t left,
                             std::uint32_t height, std::uint32_t width, bool mirrored);
void read_crop(const core::VideoFrame& frame, std::uint32_t top, std::uint32_t left,
               std::uint32_t height, std::uint32_t width, bool mirrored, std::vector<float>& out);

// The crop bilinearly at (x, y), each clamped to the crop (NaN to 0); (0, 0, 0) for a crop that
// does not hold height x width x 3 values.
std::array<float, 3> sample(std::span<const float> crop, std::uint32_t height, std::uint32_t width,
                            float x, float y);

// Redraws the plan's crop of the frame through its warp, faded by `strength` towards the crop's
// border, where nothing changes; alpha is untouched. Nothing when the crop does not fit a frame
// that holds its rows. The second form keeps the crop copy in the caller's buffer.
void draw(core::VideoFrame& frame, const EyePlan& plan, float strength);
void draw(core::VideoFrame& frame, const EyePlan& plan, float strength, std::vector<float>& crop);

}  // namespace orvanta::engine::eyecontact
