// Show-and-tell: notices hands held still up to the camera and sets a focus rectangle around
// them for the auto-framer to zoom onto; releases it a moment after the hands go down.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvanta/engine/autoframe.h"
#include "orvanta/segmentation/face.h"

namespace orvanta::engine::showtell {

// With a face: a hand's larger side is at least this share of the face height.
inline constexpr float kMinHand = 0.5f;
// With a face: the hand's centre lies at most this many face heights below the face's bottom.
inline constexpr float kReachDown = 1.6f;
// Without a face: the smallest hand height, and the line (from the top) a hand's centre must be
// above; lower hands rest on the desk.
inline constexpr float kMinHandAlone = 0.12f;
inline constexpr float kDeskLine = 0.72f;
// How long the hands must rest before the focus is set.
inline constexpr double kHoldSeconds = 0.7;
// Resting is moving less than this share of the face height, or this share of the picture
// without a face.
inline constexpr float kStill = 0.35f;
inline constexpr float kStillAlone = 0.07f;
// The focus is dropped this long after the last sighting with held-up hands.
inline constexpr double kReleaseSeconds = 0.8;
// The focus is this many times the hands' box, its centre raised by kLift of its height so the
// object held above the hands shows.
inline constexpr float kSpread = 2.6f;
inline constexpr float kLift = 0.15f;
// The focus follows the hands only when its centre moves by more than this share of its width
// (height), or its height changes by more than kResizeZone of itself.
inline constexpr float kDeadZone = 0.12f;
inline constexpr float kResizeZone = 0.24f;

// Where held hands came to rest: the centre of their box, as shares of the picture.
struct Anchor {
  float cx = 0, cy = 0;
  bool operator==(const Anchor&) const = default;
};

// ShowTell{} is the empty detector.
struct ShowTell {
  std::optional<std::uint64_t> since;      // when the held hands came to rest at the anchor
  std::optional<std::uint64_t> last_seen;  // last sighting with held hands while focused
  std::optional<Anchor> anchor;
  std::optional<autoframe::Focus> focus;

  // Takes one sighting's hands and faces (shares of the captured picture) at `now`
  // (microseconds).
  void observe(std::span<const segmentation::face::HandBox> hands,
               std::span<const segmentation::face::FaceBox> faces, std::uint64_t now);
};

}  // namespace orvanta::engine::showtell
