// Prints, as one JSON document, what the native engine's own functions answer for a table of
// inputs: the matte parameters, the look's gain, curve, smoothing plan and eased gain, and the
// lighting effect's spot, output mapping and follower, the framing crop, auto-frame and
// show-and-tell over timelines, and the matte filter over a run of masks. The page's engine
// modules are checked against it, so that preview and virtual camera keep one set of constants
// and formulas.
#include <cstdint>
#include <iostream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/appearance.h"
#include "orvanta/engine/autoframe.h"
#include "orvanta/engine/framing.h"
#include "orvanta/engine/matte.h"
#include "orvanta/engine/orvanta_light.h"
#include "orvanta/engine/showtell.h"

namespace {

using nlohmann::json;
using orvanta::core::Appearance;
using orvanta::core::Cutout;
using orvanta::core::Framing;
using orvanta::core::VideoFrame;
using orvanta::engine::framing::CropRect;
using orvanta::engine::matte::MatteParams;
using orvanta::segmentation::face::FaceBox;
using orvanta::segmentation::face::HandBox;
namespace autoframe = orvanta::engine::autoframe;
namespace framing = orvanta::engine::framing;
namespace showtell = orvanta::engine::showtell;
namespace look = orvanta::engine::appearance;
namespace light = orvanta::engine::orvanta_light;

// Floats go out as the doubles they widen to, exactly, so the page can tell 32-bit values apart.
double wide(float v) {
  return static_cast<double>(v);
}

// No spot becomes JSON null, which keeps "nothing to light" distinct from a spot of size 0.
json spot_json(const std::optional<light::Spot>& s) {
  if (!s) return nullptr;
  return {{"cx", wide(s->cx)}, {"cy", wide(s->cy)}, {"rx", wide(s->rx)}, {"ry", wide(s->ry)}};
}

// Only the four box values go out. The fifth one, 1 in all boxes of these tables, is left out, so
// the page cannot depend on it.
json faces_json(const std::vector<FaceBox>& faces) {
  json out = json::array();
  for (const FaceBox& f : faces)
    out.push_back(
        {{"x", wide(f.x)}, {"y", wide(f.y)}, {"width", wide(f.width)}, {"height", wide(f.height)}});
  return out;
}

// The values are read from the engine's headers, and the tuning defaults from a default-made
// Cutout, so a change to either shows up in the output without an edit here.
json constants() {
  return {
      {"look",
       {{"threshold", wide(look::kThreshold)},
        {"lightTarget", wide(look::kLightTarget)},
        {"lightMaxGain", wide(look::kLightMaxGain)},
        {"lightSeconds", look::kLightSeconds},
        {"warmthShift", wide(look::kWarmthShift)}}},
      {"orvanta",
       {{"dim", wide(light::kDim)},
        {"lift", wide(light::kLift)},
        {"reach", {wide(light::kReachX), wide(light::kReachY)}},
        {"drop", wide(light::kDrop)},
        {"falloff", {wide(light::kFalloffInner), wide(light::kFalloffOuter)}},
        {"followSeconds", light::kFollowSeconds},
        {"fadeSeconds", light::kFadeSeconds},
        {"lostSeconds", light::kLostSeconds},
        {"minFaceShare", wide(light::kMinFaceShare)},
        {"threshold", wide(light::kThreshold)}}},
      {"tuningDefaults",
       {{"cutoff", wide(Cutout{}.cutoff)},
        {"softness", wide(Cutout{}.softness)},
        {"steadiness", wide(Cutout{}.steadiness)}}},
  };
}

// Crosses 12 cutoffs with 3 softness and 3 steadiness values, 108 rows in all. The cutoffs -1 and
// 2 lie outside 0 to 1 and pin down how out-of-range settings are treated; 0.49, 0.5 and 0.51 show
// whether the result jumps around the middle.
json matte_cases() {
  const float values[] = {0.0f,  0.1f,  0.25f, 0.3f, 0.49f, 0.5f,
                          0.51f, 0.75f, 0.9f,  1.0f, -1.0f, 2.0f};
  json out = json::array();
  for (float c : values)
    for (float s : {0.0f, 0.5f, 0.7f})
      for (float t : {0.25f, 0.5f, 1.0f}) {
        const MatteParams p = MatteParams::from_cutout(Cutout{c, s, t});
        out.push_back(
            {{"cutout", {{"cutoff", wide(c)}, {"softness", wide(s)}, {"steadiness", wide(t)}}},
             {"params",
              {{"curveLow", wide(p.curve_low)},
               {"curveHigh", wide(p.curve_high)},
               {"curveMix", wide(p.curve_mix)},
               {"radius", wide(p.radius)},
               {"stillMs", wide(p.still_ms)}}}});
      }
  return out;
}

// The means lie close together near 0 and at 0.449 and 0.45, where a small difference in a limit
// or a comparison would show. A mean of 3 is beyond what a picture can have.
json gain_cases() {
  json out = json::array();
  for (float m :
       {0.0f, 0.01f, 0.02f, 0.05f, 0.1f, 0.2f, 0.3f, 0.4f, 0.449f, 0.45f, 0.7f, 1.0f, 3.0f})
    out.push_back({{"mean", wide(m)}, {"gain", wide(look::light_gain(m))}});
  return out;
}

// The x values are 8-bit levels divided by 255 in 32-bit floats, so 128 becomes about 0.502. The
// page has to start from the written x, not from a 64-bit quotient of its own, to compare like
// with like.
json curve_cases() {
  json out = json::array();
  for (float gain : {1.0f, 1.3f, 1.8f, 2.4f})
    for (int i : {0, 1, 17, 64, 128, 200, 254, 255}) {
      const float x = static_cast<float>(i) / 255.0f;
      out.push_back(
          {{"x", wide(x)}, {"gain", wide(gain)}, {"value", wide(look::light_curve(x, gain))}});
    }
  return out;
}

// The width stays at 1280 while the height runs from 1 to 1080, so a difference between rows of
// equal smoothing comes from the height alone. Height 1 shows what happens to a radius when the
// picture is tiny.
json smooth_cases() {
  json out = json::array();
  for (std::uint32_t height : {1u, 100u, 360u, 720u, 1080u})
    for (float smoothing : {0.0f, 0.25f, 0.5f, 1.0f}) {
      const look::SmoothPlan p = look::smooth_plan(1280, height, smoothing);
      out.push_back({{"height", height},
                     {"smoothing", wide(smoothing)},
                     {"radius", p.radius},
                     {"epsilon", wide(p.epsilon)},
                     {"mix", wide(p.mix)}});
    }
  return out;
}

// A uniform grey frame at a timestamp.
VideoFrame grey(std::uint8_t level, std::uint64_t t) {
  VideoFrame f = VideoFrame::new_bgra(16, 16, t);
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = f.data[i + 1] = f.data[i + 2] = level;
    f.data[i + 3] = 255;
  }
  return f;
}

// The eased low-light gain over a run of frames: steps forward, a stalled clock, a long gap, a
// frame with the lift off (which resets it) and a brighter room.
json meter_cases() {
  // Times are in microseconds here and become seconds in the output, so 1'033'333 is written as
  // 1.033333.
  struct Step {
    std::uint64_t t;
    std::uint8_t level;
    bool low_light;
  };
  // The second and third steps share a time, which is the stalled clock. From 1'100'000 to
  // 3'000'000 is a gap of 1.9 s. The step at 3'100'000 turns the lift off, and the two dark frames
  // after it show the gain starting again from the reset.
  const Step steps[] = {{1'000'000, 20, true},   {1'033'333, 20, true}, {1'033'333, 20, true},
                        {1'100'000, 40, true},   {3'000'000, 40, true}, {3'050'000, 200, true},
                        {3'100'000, 200, false}, {3'200'000, 10, true}, {3'233'000, 10, true}};
  // One Look serves all steps, because its gain carries over from frame to frame. The rows
  // therefore only make sense when replayed in order from the first.
  look::Look l;
  json out = json::array();
  for (const Step& s : steps) {
    VideoFrame f = grey(s.level, s.t);
    // Measured before apply gets the frame, so the row holds the brightness of the untouched grey
    // and not of a lifted picture.
    const float mean = look::mean_brightness(f);
    l.apply(f, Appearance{.low_light = s.low_light});
    out.push_back({{"seconds", static_cast<double>(s.t) / 1e6},
                   {"mean", wide(mean)},
                   {"lowLight", s.low_light},
                   {"gain", wide(l.gain())}});
  }
  return out;
}

json spot_cases() {
  // The second sighting is written so that its face is centred at 0.3: 0.3 - 0.056 plus half of
  // 0.112. The third and fourth differ only in the smaller face's height, 0.08 or 0.1 beside 0.2,
  // which is 0.4 or 0.5 of the tallest. The last box has no size at all.
  const std::vector<std::vector<FaceBox>> sightings = {
      {},
      {{0.3f - 0.056f, 0.3f, 0.112f, 0.2f, 1}},
      {{0.1f, 0.2f, 0.1f, 0.2f, 1}, {0.6f, 0.3f, 0.05f, 0.08f, 1}},
      {{0.1f, 0.2f, 0.1f, 0.2f, 1}, {0.6f, 0.3f, 0.05f, 0.1f, 1}},
      {{0.5f, 0.5f, 0.0f, 0.0f, 1}},
  };
  json out = json::array();
  // Each sighting is also tried with aspects of 0 and -1, which no picture has, so that both sides
  // agree on the answer to a useless aspect as well.
  for (const auto& faces : sightings)
    for (float aspect : {16.0f / 9.0f, 4.0f / 3.0f, 0.0f, -1.0f})
      out.push_back({{"faces", faces_json(faces)},
                     {"aspect", wide(aspect)},
                     {"spot", spot_json(light::spot_for(faces, aspect))}});
  return out;
}

json output_cases() {
  struct Case {
    light::Spot spot;
    std::uint32_t cw, ch;
    CropRect crop;
    std::uint32_t ow, oh;
    bool mirror;
  };
  // The first two cases differ only in the mirror: the spot's centre is at pixel 256 of 1280,
  // which is 0.4 across the 640-wide crop. The third crop is centred, as 240 is half of 1920 -
  // 1440. The fourth cuts 60 rows off the top and bottom of a 4:3 picture. The last crop is empty
  // and would divide by zero if it were not handled.
  const Case cases[] = {
      {{0.2f, 0.5f, 0.1f, 0.3f}, 1280, 720, {0, 0, 640, 360}, 1280, 720, true},
      {{0.2f, 0.5f, 0.1f, 0.3f}, 1280, 720, {0, 0, 640, 360}, 1280, 720, false},
      {{0.45f, 0.4f, 0.17f, 0.4f}, 1920, 1080, {240, 135, 1440, 810}, 1280, 720, false},
      {{0.5f, 0.5f, 0.2f, 0.2f}, 640, 480, {0, 60, 640, 360}, 1280, 720, true},
      {{0.5f, 0.5f, 0.2f, 0.2f}, 640, 480, {0, 0, 0, 0}, 1280, 720, false},
  };
  json out = json::array();
  for (const Case& c : cases) {
    const light::Spot s = light::spot_in_output(c.spot, c.cw, c.ch, c.crop, c.ow, c.oh, c.mirror);
    out.push_back({{"spot", spot_json(c.spot)},
                   {"camera", {{"width", c.cw}, {"height", c.ch}}},
                   {"crop",
                    {{"x", wide(c.crop.x)},
                     {"y", wide(c.crop.y)},
                     {"width", wide(c.crop.width)},
                     {"height", wide(c.crop.height)}}},
                   {"output", {{"width", c.ow}, {"height", c.oh}}},
                   {"mirror", c.mirror},
                   {"result", spot_json(s)}});
  }
  return out;
}

// The follower over a timeline of sightings and steps: the first spot taken as it is, easing
// towards a moved face, a stalled clock, a long gap, and the fade after the face is lost.
json follower_cases() {
  // An event is either a sighting or a frame step, never both. Only steps have a result.
  struct Event {
    bool observe;
    std::uint64_t t;
    std::vector<FaceBox> faces;
  };
  const std::vector<FaceBox> left = {{0.25f, 0.3f, 0.1f, 0.2f, 1}};
  const std::vector<FaceBox> right = {{0.65f, 0.3f, 0.1f, 0.2f, 1}};
  // The first step comes before any sighting. The face's centre then moves from 0.3 to 0.7 at
  // 70'000, while 100'000 is stepped twice for the stalled clock. The empty sighting at 140'000 is
  // an answer without a face, unlike the steps, which bring no answer. The later gaps, up to
  // almost 3 s, show how far one step may ease or fade.
  const std::vector<Event> events = {
      {false, 0, {}},         {true, 10'000, left},   {false, 33'333, {}},
      {false, 66'666, {}},    {true, 70'000, right},  {false, 100'000, {}},
      {false, 100'000, {}},   {false, 133'333, {}},   {true, 140'000, {}},
      {false, 900'000, {}},   {false, 1'200'000, {}}, {false, 2'000'000, {}},
      {false, 2'033'333, {}}, {false, 5'000'000, {}},
  };
  light::Follower f;
  // One small frame is used again for all steps with a new timestamp. Its pixels are not reported,
  // so what earlier steps drew into it does not matter.
  VideoFrame frame = VideoFrame::new_bgra(4, 4, 0);
  const CropRect crop{0, 0, 1280, 720};
  json out = json::array();
  for (const Event& e : events) {
    const double seconds = static_cast<double>(e.t) / 1e6;
    if (e.observe) {
      f.observe(e.faces, 16.0f / 9.0f, e.t);
      // Sightings are written as rows too, without a spot or presence. The page has to feed them
      // to its follower at the same place in the order, or the next step's values will differ.
      out.push_back(
          {{"observe", faces_json(e.faces)}, {"aspect", wide(16.0f / 9.0f)}, {"seconds", seconds}});
    } else {
      frame.timestamp = e.t;
      // The crop is the whole 1280 x 720 picture and the mirror is off, so framing has no part in
      // the reported spot.
      f.step(frame, 0.8f, e.t, 1280, 720, crop, false);
      out.push_back(
          {{"step", seconds}, {"spot", spot_json(f.spot)}, {"presence", wide(f.presence)}});
    }
  }
  return out;
}

json framing_json(const Framing& f) {
  return {{"zoom", wide(f.zoom)},
          {"pan_x", wide(f.pan_x)},
          {"pan_y", wide(f.pan_y)},
          {"mirror", f.mirror}};
}

json crop_cases() {
  struct Case {
    std::uint32_t sw, sh, W, H;
    Framing f;
  };
  // Framings are zoom, pan x, pan y and mirror. The first three rows keep the default framing and
  // vary only the shapes: same aspect, wide to square, and landscape to portrait. Zoom 20 with
  // pans of 4 and -4 is far out of range. The row holds these values as given, so the page has to
  // limit them itself to reach the same crop.
  const Case cases[] = {
      {1920, 1080, 1280, 720, {}},
      {2000, 1000, 1000, 1000, {}},
      {1920, 1080, 720, 1280, {}},
      {1280, 720, 1280, 720, {4.0f, 0.0f, 0.0f}},
      {1280, 720, 1280, 720, {2.0f, 1.0f, 0.0f}},
      {640, 480, 1280, 720, {1.5f, -0.5f, 0.75f, true}},
      {1280, 720, 1280, 720, {20.0f, 4.0f, -4.0f}},
      {1024, 768, 1280, 720, {1.25f, 0.3f, -0.6f}},
  };
  json out = json::array();
  for (const Case& c : cases) {
    const framing::CropRect r = framing::crop(c.sw, c.sh, c.W, c.H, c.f);
    out.push_back({{"input", {c.sw, c.sh}},
                   {"output", {c.W, c.H}},
                   {"framing", framing_json(c.f)},
                   {"crop",
                    {{"x", wide(r.x)},
                     {"y", wide(r.y)},
                     {"width", wide(r.width)},
                     {"height", wide(r.height)}}}});
  }
  return out;
}

// Auto-frame over a timeline: a first face, a nod inside the dead zone, a move beyond it, faces
// lost for more than two seconds, a long stall, then auto-frame off and the glide home.
json autoframe_cases() {
  // One entry per frame step. Manual and focus are set anew for each step, so an entry without a
  // focus also ends an earlier one.
  struct Event {
    std::uint64_t t;
    std::vector<FaceBox> faces;  // observed before the step when not empty
    bool manual;
    std::optional<autoframe::Focus> focus;
  };
  const FaceBox face{0.45f, 0.3f, 0.1125f, 0.2f, 1};
  const FaceBox nod{0.46f, 0.31f, 0.1125f, 0.2f, 1};
  const FaceBox moved{0.62f, 0.25f, 0.14f, 0.25f, 1};
  const FaceBox passer{0.1f, 0.5f, 0.05f, 0.08f, 1};
  std::vector<Event> events;
  std::uint64_t t = 1'000'000;
  // Steps run at about 30 a second but a sighting comes only on every third, as a detector slower
  // than the camera would deliver. The face is used up to i = 18 and the nod, 0.01 away in x and
  // y, from i = 21. The smaller passer is in every sighting and tests which face is followed.
  for (int i = 0; i < 40; ++i, t += 33'333)
    events.push_back(
        {t, i % 3 == 0 ? std::vector<FaceBox>{i < 20 ? face : nod, passer} : std::vector<FaceBox>{},
         false, std::nullopt});
  // The centre of the face jumps from about 0.52 to 0.69 of the width, and the face grows from 0.2
  // to 0.25 of the height.
  for (int i = 0; i < 30; ++i, t += 33'333)
    events.push_back({t, i % 3 == 0 ? std::vector<FaceBox>{moved} : std::vector<FaceBox>{}, false,
                      std::nullopt});
  // Twenty steps of 150 ms make 3 s without a face.
  for (int i = 0; i < 20; ++i, t += 150'000) events.push_back({t, {}, false, std::nullopt});
  // Together with the last 150 ms step this puts 1.15 s between two frames: the long stall.
  t += 1'000'000;
  // The focus arrives while no face has been seen for seconds, so the framing has to follow it
  // alone.
  for (int i = 0; i < 20; ++i, t += 33'333)
    events.push_back({t, {}, false, autoframe::Focus{0.3f, 0.4f, 0.3f, 0.35f}});
  // The glide home gets 150 steps, about 5 s, with no face and no focus.
  for (int i = 0; i < 150; ++i, t += 33'333) events.push_back({t, {}, true, std::nullopt});

  // The user's framing is off centre, zoomed and mirrored, so that a glide that ends at the
  // default framing instead of this one can be told apart.
  const Framing start{1.2f, 0.1f, -0.2f, true};
  const std::uint32_t fw = 1280, fh = 720, W = 1280, H = 720;
  autoframe::AutoFramer framer;
  json out = json::array();
  for (const Event& e : events) {
    // Sightings go in before the step of the same time, so that step can already use them. An
    // empty list is not passed on: here it means that no answer came, not that no face was found.
    if (!e.faces.empty()) framer.observe(e.faces, fw, fh, W, H, e.t);
    framer.manual = e.manual;
    framer.focus = e.focus;
    // Each step gets the same start framing, never the previous result. The progress of the glide
    // is kept in the framer, which is why one framer runs through the whole list.
    const Framing f = framer.step(start, fw, fh, W, H, e.t);
    json focus = nullptr;
    if (e.focus)
      focus = {{"cx", wide(e.focus->cx)},
               {"cy", wide(e.focus->cy)},
               {"width", wide(e.focus->width)},
               {"height", wide(e.focus->height)}};
    // Idle is read after the step, so the row in which the glide ends already shows the framer
    // without a view.
    out.push_back({{"seconds", static_cast<double>(e.t) / 1e6},
                   {"faces", faces_json(e.faces)},
                   {"manual", e.manual},
                   {"focus", focus},
                   {"framing", framing_json(f)},
                   {"idle", !framer.view.has_value()}});
  }
  return {{"source", {fw, fh}}, {"output", {W, H}}, {"start", framing_json(start)}, {"steps", out}};
}

json hands_json(const std::vector<HandBox>& hands) {
  json out = json::array();
  for (const HandBox& h : hands)
    out.push_back(
        {{"x", wide(h.x)}, {"y", wide(h.y)}, {"width", wide(h.width)}, {"height", wide(h.height)}});
  return out;
}

json focus_json(const std::optional<autoframe::Focus>& f) {
  if (!f) return nullptr;
  return {{"cx", wide(f->cx)},
          {"cy", wide(f->cy)},
          {"width", wide(f->width)},
          {"height", wide(f->height)}};
}

// Show-and-tell over timelines. Each sighting also says what the native detector answers when
// the first of the tallest faces is moved to the end of the list: the page takes the first of
// the tallest where the native detector takes the last, so with a tie that is the page's answer.
json showtell_cases() {
  struct Sighting {
    std::uint64_t t;
    std::vector<HandBox> hands;
    std::vector<FaceBox> faces;
  };
  // The twin has the face's height of 0.3, which makes the tie. The nudged hand is 0.03 to the
  // right of the first and the shifted one 0.09. The box on_face lies wholly inside the face, the
  // two "alone" boxes outside it.
  const FaceBox face{0.4f, 0.2f, 0.2f, 0.3f, 1};
  const FaceBox twin{0.05f, 0.05f, 0.2f, 0.3f, 1};
  const HandBox hand{0.1f, 0.5f, 0.2f, 0.2f, 1};
  const HandBox nudged{0.13f, 0.52f, 0.2f, 0.2f, 1};
  const HandBox shifted{0.19f, 0.5f, 0.2f, 0.2f, 1};
  const HandBox on_face{0.45f, 0.25f, 0.1f, 0.12f, 1};
  const HandBox alone{0.6f, 0.55f, 0.1f, 0.12f, 1};
  const HandBox low_alone{0.6f, 0.6f, 0.1f, 0.1f, 1};
  std::vector<std::vector<Sighting>> timelines;
  {
    std::vector<Sighting> s;
    std::uint64_t t = 0;
    // The hand is held still for ten sightings, 0 to 0.9 s, then nudged at 1.0 s and shifted at
    // 1.1 s. The empty sightings at 1.2, 2.0 and 2.1 s are 0.1, 0.9 and 1.0 s after the last hand,
    // which shows when the focus is let go.
    for (int i = 0; i < 10; ++i, t += 100'000) s.push_back({t, {hand}, {face}});
    s.push_back({t, {nudged}, {face}});
    t += 100'000;
    s.push_back({t, {shifted}, {face}});
    t += 100'000;
    s.push_back({t, {}, {face}});
    s.push_back({t + 800'000, {}, {face}});
    s.push_back({t + 900'000, {}, {face}});
    timelines.push_back(s);
  }
  {
    std::vector<Sighting> s;
    std::uint64_t t = 0;
    // Three stretches of one second: a hand on the face beside a free one, the free hand once the
    // face is gone, and a slightly lower hand without a face. The detector is not reset between
    // them, so each stretch starts with what the one before left.
    for (int i = 0; i < 10; ++i, t += 100'000) s.push_back({t, {on_face, alone}, {face}});
    for (int i = 0; i < 10; ++i, t += 100'000) s.push_back({t, {alone}, {}});
    for (int i = 0; i < 10; ++i, t += 100'000) s.push_back({t, {low_alone}, {}});
    timelines.push_back(s);
  }
  {
    // Two faces of one height: which is the reference decides whether the hand is on a face.
    std::vector<Sighting> s;
    // This hand lies inside the twin and clear of the other face, which begins at x = 0.4.
    const HandBox on_twin{0.1f, 0.1f, 0.1f, 0.16f, 1};
    std::uint64_t t = 0;
    for (int i = 0; i < 10; ++i, t += 100'000) s.push_back({t, {on_twin}, {twin, face}});
    timelines.push_back(s);
  }
  json out = json::array();
  for (const auto& timeline : timelines) {
    // Both detectors are made anew for each timeline, as they keep state between sightings. They
    // get the same hands and times and differ only in the order of the faces.
    showtell::ShowTell native;
    showtell::ShowTell first_tallest;
    json steps = json::array();
    for (const Sighting& s : timeline) {
      native.observe(s.hands, s.faces, s.t);
      std::vector<FaceBox> reordered = s.faces;
      if (!reordered.empty()) {
        // The strict comparison keeps the first of equal heights, so for {twin, face} index 0 is
        // picked and the list becomes {face, twin}. With a single face the order stays the same
        // and both detectors answer alike.
        std::size_t first = 0;
        for (std::size_t i = 1; i < reordered.size(); ++i)
          if (reordered[i].height > reordered[first].height) first = i;
        const FaceBox moved = reordered[first];
        reordered.erase(reordered.begin() + static_cast<std::ptrdiff_t>(first));
        reordered.push_back(moved);
      }
      first_tallest.observe(s.hands, reordered, s.t);
      // The faces are written in their original order, not the changed one, because that is the
      // list the page works on.
      steps.push_back({{"seconds", static_cast<double>(s.t) / 1e6},
                       {"hands", hands_json(s.hands)},
                       {"faces", faces_json(s.faces)},
                       {"focus", focus_json(native.focus)},
                       {"firstTallestFocus", focus_json(first_tallest.focus)}});
    }
    out.push_back(steps);
  }
  return out;
}

// The matte filter over a run of 8 x 8 masks with their 2 x 2 grids: a first mask taken as it
// is, noise, a flip where the picture stands still and where it moved, a tuning change, a stall.
json matte_filter_cases() {
  constexpr std::uint32_t kSide = 8;
  struct Step {
    float elapsed_ms, still_ms;
    int pattern;      // which mask
    float grid_left;  // grey level of the grid's left column (the right stays 100)
  };
  // The third step flips the upper half while the grid stands still, and the fourth repeats it.
  // The fifth keeps the mask and moves the left grid column from 100 to 130. The sixth changes the
  // still time from 80 to 240 ms. The last two have an elapsed time of 0 and of half a second.
  const Step steps[] = {{33.333f, 80, 0, 100}, {33.333f, 80, 1, 100}, {33.333f, 80, 2, 100},
                        {33.333f, 80, 2, 100}, {33.333f, 80, 2, 130}, {40.0f, 240, 0, 130},
                        {0.0f, 240, 1, 130},   {500.0f, 20, 2, 100}};
  // Pattern 0 is a person of 230 on the left half and 20 on the right. Pattern 1 adds or takes 5
  // in a checkerboard, staying within 15 to 235, so the byte cannot wrap. Pattern 2 swaps the
  // sides in the upper four rows only, which leaves the lower half as an unchanged reference in
  // the same mask.
  const auto mask_of = [](int pattern) {
    orvanta::segmentation::Mask m{std::vector<std::uint8_t>(kSide * kSide), kSide, kSide};
    for (std::uint32_t y = 0; y < kSide; ++y)
      for (std::uint32_t x = 0; x < kSide; ++x) {
        std::uint8_t v = x < 4 ? 230 : 20;
        if (pattern == 1) v = static_cast<std::uint8_t>(v + ((x + y) % 2 ? 5 : -5));
        if (pattern == 2 && y < 4) v = x < 4 ? 20 : 240;
        m.data[y * kSide + x] = v;
      }
    return m;
  };
  // The filter carries its history through all steps, so each row depends on the ones before it.
  orvanta::engine::matte::MatteFilter filter;
  json out = json::array();
  for (const Step& s : steps) {
    // Cells are in row order, so the left level fills places 0 and 2 and only that side of the
    // picture seems to move.
    orvanta::engine::matte::LumaGrid grid{2, 2, {s.grid_left, 100, s.grid_left, 100}};
    const orvanta::segmentation::Mask m = mask_of(s.pattern);
    const std::vector<float>& h = filter.apply(m, &grid, s.elapsed_ms, s.still_ms);
    json values = json::array();
    for (const std::uint8_t b : m.data) values.push_back(b);
    // The history is copied out in full before the next apply can change it.
    json history = json::array();
    for (const float v : h) history.push_back(wide(v));
    out.push_back({{"elapsedMs", wide(s.elapsed_ms)},
                   {"stillMs", wide(s.still_ms)},
                   {"mask", values},
                   {"grid", {{"width", 2}, {"height", 2}, {"values", grid.cells}}},
                   {"history", history}});
  }
  return {{"width", kSide}, {"height", kSide}, {"steps", out}};
}

}  // namespace

// Takes no input. Each function builds its own engine objects, so the sections do not affect one
// another. Plain nlohmann::json sorts object keys by name, so the sections are to be looked up by
// key, while the rows inside the arrays keep their order.
int main() {
  const json table = {
      {"constants", constants()},
      {"matte", matte_cases()},
      {"gain", gain_cases()},
      {"curve", curve_cases()},
      {"smooth", smooth_cases()},
      {"meter", meter_cases()},
      {"spot", spot_cases()},
      {"spotInOutput", output_cases()},
      {"follower", follower_cases()},
      {"crop", crop_cases()},
      {"autoframe", autoframe_cases()},
      {"showtell", showtell_cases()},
      {"matteFilter", matte_filter_cases()},
  };
  std::cout << table.dump() << '\n';
  return 0;
}
