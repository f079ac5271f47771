// Auto-frame: keeps the user's faces well placed by choosing a window of the captured picture
// and moving the shown window toward it with a critically damped spring, frame by frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvanta/core/settings.h"
#include "orvanta/segmentation/face.h"

namespace orvanta::engine::autoframe {

// The closest zoom; a view is never smaller than 1 / kMaxZoom of the largest window.
inline constexpr float kMaxZoom = 2.2f;
inline constexpr float kMinSize = 1.0f / kMaxZoom;
static_assert(kMinSize == 0.45454544f, "the smallest size is 1 / 2.2 divided in 32 bits");
// The window is this many face heights tall.
inline constexpr float kFaceHeightsTall = 3.6f;
// Room beside the faces, in face heights, on each side.
inline constexpr float kSideSpace = 0.9f;
// Faces shorter than this share of the tallest are passers-by, not people in the meeting.
inline constexpr float kMinFaceShare = 0.45f;
// The faces' centre sits at this share of the window's height from the top.
inline constexpr float kFaceLine = 0.40f;
// A wanted centre that moved by less than this share of the window leaves the target alone,
// so the picture stays still while the user talks and nods.
inline constexpr float kDeadZone = 0.08f;
// Likewise for a wanted size that changed by less than this share of the size.
inline constexpr float kResizeZone = 0.12f;
// After this long without faces the target becomes the whole picture.
inline constexpr double kLostSeconds = 2.0;
// Spring rate: acceleration is kSpring^2 x offset - 2 kSpring x velocity (critical damping).
inline constexpr float kSpring = 4.0f;
// The longest integration step, and the longest time one call to `step` integrates: a stalled
// camera does not fling the picture when frames come back.
inline constexpr float kStep = 1.0f / 60.0f;
inline constexpr std::uint64_t kDtCapMicros = 250'000;

// A window of the captured picture: its centre as shares of the picture's width and height from
// the top-left, and its height as a share of the largest window's height (1 the whole largest
// window, kMinSize the closest zoom).
struct View {
  float cx = 0.5f, cy = 0.5f, size = 1.0f;
  bool operator==(const View&) const = default;
};

// A region to zoom onto, centre and extent as shares of the captured picture.
struct Focus {
  float cx = 0, cy = 0, width = 0, height = 0;
  bool operator==(const Focus&) const = default;
};

// The captured picture's size in pixels and the largest window of the output aspect that fits
// in it (the crop at zoom 1).
struct Geometry {
  float iw = 0, ih = 0, max_w = 0, max_h = 0;

  // For an fw x fh capture shown at W x H.
  static Geometry of(std::uint32_t fw, std::uint32_t fh, std::uint32_t W, std::uint32_t H);
  // The view with its size bounded to kMinSize .. 1 and its window kept inside the picture; a
  // picture without width (height) keeps the window centred across (down) it.
  View fit(View v) const;
};

// The view that a framing shows of an fw x fh capture at W x H output; a capture without area
// gives the whole-picture view.
View view_of(const core::Framing& framing, std::uint32_t fw, std::uint32_t fh, std::uint32_t W,
             std::uint32_t H);

// The framing that shows `view`: zoom 1 / size (1 to 4) and pans across the free margins. An
// axis with half a pixel of margin or less does not pan. Mirror and flags come from `start`.
core::Framing framing_of(const View& view, const Geometry& g, const core::Framing& start);

// Plain state; AutoFramer{} is the empty framer.
struct AutoFramer {
  std::optional<View> view;         // shown on the last step; absent while idle
  std::optional<View> target;       // wanted from the faces
  std::optional<Focus> focus;       // show-and-tell's focus, set by the engine before each step
  std::array<float, 3> velocity{};  // cx, cy, size
  std::optional<std::uint64_t> last_face_at;  // microseconds of the last sighting with faces
  std::optional<std::uint64_t> last_at;       // microseconds of the last step
  bool manual = false;  // auto-frame is off: aim at the manual framing (set before each step)

  // Takes one sighting's faces (shares of an fw x fh capture) shown at W x H: the wanted view
  // around them replaces the target only when it moved beyond the dead zones.
  void observe(std::span<const segmentation::face::FaceBox> faces, std::uint32_t fw,
               std::uint32_t fh, std::uint32_t W, std::uint32_t H, std::uint64_t now);
  // The framing for one live frame at time `now` (microseconds); `start` is the manual framing,
  // whose mirror and flags pass through. Answers `start` exactly when the capture has no area
  // and when the glide back to it has finished (the framer is then idle).
  core::Framing step(const core::Framing& start, std::uint32_t fw, std::uint32_t fh,
                     std::uint32_t W, std::uint32_t H, std::uint64_t now);
};

}  // namespace orvanta::engine::autoframe
