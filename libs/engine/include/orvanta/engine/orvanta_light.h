// The lighting effect ("Orvanta Light"): a soft key light that follows the faces, lifting them
// and dimming the room around them, eased in and out over the frames' timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvanta/core/frame.h"
#include "orvanta/engine/framing.h"
#include "orvanta/segmentation/face.h"

namespace orvanta::engine::orvanta_light {

// Outside the spot the picture is multiplied by 1 - kDim x strength.
inline constexpr float kDim = 0.45f;
// Inside, x becomes x (1 + l) / (1 + l x) with l = kLift x strength: black and white stay.
inline constexpr float kLift = 0.7f;
// rx adds kReachX face heights (in width shares); ry is kReachY face heights.
inline constexpr float kReachX = 1.0f;
inline constexpr float kReachY = 2.0f;
// The spot's centre sits this many face heights below the faces' centres.
inline constexpr float kDrop = 0.35f;
// Full effect within kFalloffInner of the ellipse's radius, none beyond kFalloffOuter.
inline constexpr float kFalloffInner = 0.55f;
inline constexpr float kFalloffOuter = 1.35f;
// Time constants of the spot's and the presence's easing, in seconds.
inline constexpr double kFollowSeconds = 0.25;
inline constexpr double kFadeSeconds = 0.5;
// A face seen longer ago than this no longer counts.
inline constexpr double kLostSeconds = 1.0;
// The longest step the easing takes, however long the gap between frames.
inline constexpr double kStepCap = 0.5;
// Faces lower than this share of the biggest face's height do not widen the spot.
inline constexpr float kMinFaceShare = 0.45f;
// A strength (or presence) at or below this is off.
inline constexpr float kThreshold = 0.001f;

// An ellipse's centre (cx, cy) and radii (rx, ry): in shares of the camera picture from
// `spot_for`, in output pixels for `apply`.
struct Spot {
  float cx = 0, cy = 0, rx = 0, ry = 0;
  bool operator==(const Spot&) const = default;
};

// The one spot that lights the faces of a sighting (aspect = camera width / height): it spans
// every face at least kMinFaceShare of the biggest one's height. None without a usable face or
// a positive, finite aspect; faces with a non-finite number are not usable.
std::optional<Spot> spot_for(std::span<const segmentation::face::FaceBox> faces, float aspect);

// A spot in camera shares to output pixels, through the crop window (camera pixels) shown at
// the output size, mirrored left-right on request.
Spot spot_in_output(const Spot& spot, std::uint32_t camera_width, std::uint32_t camera_height,
                    const framing::CropRect& crop, std::uint32_t output_width,
                    std::uint32_t output_height, bool mirror);

// Lights the B, G and R bytes of the frame in place around the spot (output pixels); alpha and
// row padding are untouched. Nothing happens when strength or presence is at or below
// kThreshold (NaN included), when a spot value is not finite or a radius is not positive, or when
// the frame does not hold the rows its size and stride promise. Strength and presence above 1
// count as 1. Rows are spread over the data-parallel pool.
void apply(core::VideoFrame& frame, const Spot& spot, float strength, float presence);

// The same, pixel by pixel on the caller's thread: the plain form `apply` must match byte for
// byte.
void apply_plain(core::VideoFrame& frame, const Spot& spot, float strength, float presence);

// Whether apply may use 256-bit vectors on a processor that has AVX2 (the default). Tests turn
// it off to run the 128-bit path; both give the same bytes.
void allow_wide_vectors(bool allowed);

// The lighting follower: eases the spot towards the last sighting's and the effect's presence
// towards whether a face was seen lately. Plain state; Follower{} is the cleared follower.
struct Follower {
  std::optional<std::uint64_t> last_face, last_step;  // microseconds
  std::optional<Spot> spot, wanted;                   // camera shares
  float presence = 0.0f;

  // A sighting's faces (aspect = camera width / height): when they give a spot it becomes
  // `wanted` and `last_face` becomes `time`; otherwise nothing changes.
  void observe(std::span<const segmentation::face::FaceBox> faces, float aspect,
               std::uint64_t time);

  // One live frame at timestamp t (the frame's size is the output size): a strength at or below
  // kThreshold clears the follower and leaves the frame; otherwise the presence and the spot
  // ease, and the spot, mapped through the crop window of the camera picture, lights the frame.
  void step(core::VideoFrame& frame, float strength, std::uint64_t t, std::uint32_t camera_width,
            std::uint32_t camera_height, const framing::CropRect& crop, bool mirror);

  bool operator==(const Follower&) const = default;
};

}  // namespace orvanta::engine::orvanta_light
