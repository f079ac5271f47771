#include "orvanta/engine/autoframe.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/engine/clock.h"
#include "orvanta/engine/framing.h"

namespace orvanta::engine::autoframe {
namespace {

using segmentation::face::FaceBox;

// Bounds v to lo..hi; NaN goes to lo so that nothing undefined leaves a bound.
float bound(float v, float lo, float hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

// The faces' centre sits at kFaceLine of the window from the top, so the view's centre lies
// 0.5 - kFaceLine of the window below it.
constexpr float kCentreDrop = 0.1f;
// Room above and below a group of faces: the window of one face less the face itself.
constexpr float kRoomAround = 2.6f;

constexpr float kPull = kSpring * kSpring;
constexpr float kDamping = 2.0f * kSpring;

// Time is split into steps in thirds of a microsecond, in which 1/60 s is whole: 0.25 s is then
// exactly 15 steps, with no sliver of a sixteenth left by rounding.
constexpr std::uint64_t kThirdsPerStep = 50'000;

// One step of h seconds of the spring on each of cx, cy and size.
void spring_step(std::array<float, 3>& x, std::array<float, 3>& v, const std::array<float, 3>& goal,
                 float h) {
  for (std::size_t i = 0; i < 3; ++i) {
    const float a = kPull * (goal[i] - x[i]) - kDamping * v[i];
    v[i] += a * h;
    x[i] += v[i] * h;
  }
}

// Integrates `micros` microseconds in steps of at most kStep: the whole steps, then the rest.
void integrate(std::array<float, 3>& x, std::array<float, 3>& v, const std::array<float, 3>& goal,
               std::uint64_t micros) {
  const std::uint64_t thirds = micros * 3;
  for (std::uint64_t n = thirds / kThirdsPerStep; n > 0; --n) spring_step(x, v, goal, kStep);
  const std::uint64_t rest = thirds % kThirdsPerStep;
  if (rest > 0) spring_step(x, v, goal, static_cast<float>(static_cast<double>(rest) / 3e6));
}

// The pan of one axis that puts a window of `length` pixels centred at `centre` (a share of the
// picture's `extent`) across the free margin.
float pan(float centre, float extent, float length) {
  const float margin = extent - length;
  if (!(margin > 0.5f)) return 0.0f;
  return bound((centre * extent - length / 2) / margin * 2 - 1, -1.0f, 1.0f);
}

bool near_home(const std::array<float, 3>& x, const std::array<float, 3>& v, const View& home) {
  const std::array<float, 3> h{home.cx, home.cy, home.size};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(std::abs(x[i] - h[i]) < 0.002f) || !(std::abs(v[i]) < 0.01f)) return false;
  }
  return true;
}

}  // namespace

Geometry Geometry::of(std::uint32_t fw, std::uint32_t fh, std::uint32_t W, std::uint32_t H) {
  const framing::CropRect largest = framing::crop(fw, fh, W, H, core::Framing{});
  return {static_cast<float>(fw), static_cast<float>(fh), largest.width, largest.height};
}

View Geometry::fit(View v) const {
  const float size = bound(v.size, kMinSize, 1.0f);
  const float half_w = iw > 0 ? max_w * size * 0.5f / iw : 0.5f;
  const float half_h = ih > 0 ? max_h * size * 0.5f / ih : 0.5f;
  return {bound(v.cx, half_w, 1.0f - half_w), bound(v.cy, half_h, 1.0f - half_h), size};
}

View view_of(const core::Framing& framing, std::uint32_t fw, std::uint32_t fh, std::uint32_t W,
             std::uint32_t H) {
  const Geometry g = Geometry::of(fw, fh, W, H);
  if (fw == 0 || fh == 0 || !(g.max_h > 0)) return View{};
  const framing::CropRect r = framing::crop(fw, fh, W, H, framing);
  return {(r.x + r.width / 2) / g.iw, (r.y + r.height / 2) / g.ih, r.height / g.max_h};
}

core::Framing framing_of(const View& view, const Geometry& g, const core::Framing& start) {
  core::Framing f = start;
  f.zoom = bound(1.0f / view.size, 1.0f, 4.0f);
  f.pan_x = pan(view.cx, g.iw, g.max_w * view.size);
  f.pan_y = pan(view.cy, g.ih, g.max_h * view.size);
  return f;
}

void AutoFramer::observe(std::span<const FaceBox> faces, std::uint32_t fw, std::uint32_t fh,
                         std::uint32_t W, std::uint32_t H, std::uint64_t now) {
  if (fw == 0 || fh == 0 || faces.empty()) return;
  float tallest = 0.0f;
  for (const FaceBox& f : faces) tallest = std::max(tallest, f.height);
  if (!(tallest > 0.0f)) return;

  // The box around the faces that count, as shares of the picture.
  const float shortest = kMinFaceShare * tallest;
  float left = std::numeric_limits<float>::infinity();
  float top = left;
  float right = -left;
  float bottom = -left;
  for (const FaceBox& f : faces) {
    if (!(f.height >= shortest)) continue;
    left = std::min(left, f.x);
    top = std::min(top, f.y);
    right = std::max(right, f.x + f.width);
    bottom = std::max(bottom, f.y + f.height);
  }

  const Geometry g = Geometry::of(fw, fh, W, H);
  const float x0 = left * g.iw;
  const float x1 = right * g.iw;
  const float y0 = top * g.ih;
  const float y1 = bottom * g.ih;
  const float face_h = tallest * g.ih;
  const float aspect = g.max_w / g.max_h;
  const float window =
      std::max({face_h * kFaceHeightsTall, (x1 - x0 + face_h * (2 * kSideSpace)) / aspect,
                y1 - y0 + face_h * kRoomAround});
  const float size = bound(window / g.max_h, kMinSize, 1.0f);
  const float cx = (x0 + x1) * 0.5f / g.iw;
  const float cy = ((y0 + y1) * 0.5f + g.max_h * size * kCentreDrop) / g.ih;
  const View wanted = g.fit({cx, cy, size});

  last_face_at = now;
  if (!target) {
    target = wanted;
    return;
  }
  const View& t = *target;
  const bool moved = std::abs(wanted.cx - t.cx) > kDeadZone * g.max_w * t.size / g.iw ||
                     std::abs(wanted.cy - t.cy) > kDeadZone * g.max_h * t.size / g.ih ||
                     std::abs(wanted.size - t.size) > kResizeZone * t.size;
  if (moved) target = wanted;
}

core::Framing AutoFramer::step(const core::Framing& start, std::uint32_t fw, std::uint32_t fh,
                               std::uint32_t W, std::uint32_t H, std::uint64_t now) {
  if (fw == 0 || fh == 0) return start;
  const Geometry g = Geometry::of(fw, fh, W, H);
  const View home = g.fit(view_of(start, fw, fh, W, H));
  const View current = view.value_or(home);

  // Faces gone for long enough: show the whole largest window, centred. Repeats every step
  // until a face is seen again.
  if (last_face_at && clock::seconds_between(*last_face_at, now) > kLostSeconds) target = View{};

  View goal = current;
  if (focus) {
    const float size = std::max(focus->height * g.ih / g.max_h, focus->width * g.iw / g.max_w);
    goal = g.fit({focus->cx, focus->cy, size});
  } else if (manual) {
    goal = home;
  } else if (target) {
    goal = g.fit(*target);
  }

  // The first step after the framer starts, and a timestamp that did not advance, integrate
  // nothing: the picture does not jump.
  const std::uint64_t micros =
      last_at && now > *last_at ? std::min(now - *last_at, kDtCapMicros) : 0;
  last_at = now;

  std::array<float, 3> x{current.cx, current.cy, current.size};
  integrate(x, velocity, {goal.cx, goal.cy, goal.size}, micros);

  // Back at the manual framing and all but still: hand over to it exactly and go idle.
  if (manual && !focus && near_home(x, velocity, home)) {
    view.reset();
    velocity = {};
    last_at.reset();
    return start;
  }
  view = g.fit({x[0], x[1], x[2]});
  return framing_of(*view, g, start);
}

}  // namespace orvanta::engine::autoframe
