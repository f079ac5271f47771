#include "orvanta/engine/showtell.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/engine/clock.h"

namespace orvanta::engine::showtell {
namespace {

using segmentation::face::FaceBox;
using segmentation::face::HandBox;

// A hand may reach this many face heights below the face's top: its height and kReachDown.
constexpr float kReachFromTop = 2.6f;

// Whether a hand is held up toward the camera, judged against the reference face or, without
// one, against the picture.
bool held_up(const HandBox& hand, const FaceBox* face) {
  const float hcx = hand.x + hand.width / 2;
  const float hcy = hand.y + hand.height / 2;
  if (face == nullptr) return hand.height >= kMinHandAlone && hcy < kDeskLine;
  const bool big = std::max(hand.width, hand.height) >= kMinHand * face->height;
  const bool within_reach = hcy <= face->y + face->height * kReachFromTop;
  const bool on_face =
      face->x < hcx && hcx < face->x + face->width && face->y < hcy && hcy < face->y + face->height;
  return big && within_reach && !on_face;
}

}  // namespace

void ShowTell::observe(std::span<const HandBox> hands, std::span<const FaceBox> faces,
                       std::uint64_t now) {
  // The tallest face is the user's; of equal ones, the last.
  const FaceBox* face = nullptr;
  for (const FaceBox& f : faces) {
    if (face == nullptr || f.height >= face->height) face = &f;
  }
  const float still = face != nullptr ? kStill * face->height : kStillAlone;

  bool any = false;
  float x0 = std::numeric_limits<float>::infinity();
  float y0 = x0;
  float x1 = -x0;
  float y1 = -x0;
  for (const HandBox& h : hands) {
    if (!held_up(h, face)) continue;
    any = true;
    x0 = std::min(x0, h.x);
    y0 = std::min(y0, h.y);
    x1 = std::max(x1, h.x + h.width);
    y1 = std::max(y1, h.y + h.height);
  }

  if (!any) {
    anchor.reset();
    since.reset();
    if (!last_seen || clock::seconds_between(*last_seen, now) > kReleaseSeconds) focus.reset();
    return;
  }

  const float cx = (x0 + x1) * 0.5f;
  const float cy = (y0 + y1) * 0.5f;
  const float w = (x1 - x0) * kSpread;
  const float h = (y1 - y0) * kSpread;
  const autoframe::Focus wanted{cx, cy - kLift * h, w, h};

  if (focus) {
    last_seen = now;
    const autoframe::Focus& f = *focus;
    const bool moved = std::abs(wanted.cx - f.cx) > kDeadZone * f.width ||
                       std::abs(wanted.cy - f.cy) > kDeadZone * f.height ||
                       std::abs(wanted.height - f.height) > kResizeZone * f.height;
    if (moved) focus = wanted;
    return;
  }

  // Resting is judged on the hands' own box centre, before the lift.
  if (anchor && since && std::abs(cx - anchor->cx) < still && std::abs(cy - anchor->cy) < still) {
    if (clock::seconds_between(*since, now) >= kHoldSeconds) {
      focus = wanted;
      last_seen = now;
    }
    return;
  }
  anchor = Anchor{cx, cy};
  since = now;
}

}  // namespace orvanta::engine::showtell
