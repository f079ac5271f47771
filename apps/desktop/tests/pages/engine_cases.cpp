// Prints, as one JSON document, what the native engine's own functions answer for a table of
// inputs: the matte parameters, the look's gain, curve, smoothing plan and eased gain, and the
// lighting effect's spot, output mapping and follower. The page's engine modules are checked
// against it, so that preview and virtual camera keep one set of constants and formulas.
#include <cstdint>
#include <iostream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/appearance.h"
#include "orvanta/engine/matte.h"
#include "orvanta/engine/orvanta_light.h"

namespace {

using nlohmann::json;
using orvanta::core::Appearance;
using orvanta::core::Cutout;
using orvanta::core::VideoFrame;
using orvanta::engine::framing::CropRect;
using orvanta::engine::matte::MatteParams;
using orvanta::segmentation::face::FaceBox;
namespace look = orvanta::engine::appearance;
namespace light = orvanta::engine::orvanta_light;

// Floats go out as the doubles they widen to, exactly, so the page can tell 32-bit values apart.
double wide(float v) {
  return static_cast<double>(v);
}

json spot_json(const std::optional<light::Spot>& s) {
  if (!s) return nullptr;
  return {{"cx", wide(s->cx)}, {"cy", wide(s->cy)}, {"rx", wide(s->rx)}, {"ry", wide(s->ry)}};
}

json faces_json(const std::vector<FaceBox>& faces) {
  json out = json::array();
  for (const FaceBox& f : faces)
    out.push_back(
        {{"x", wide(f.x)}, {"y", wide(f.y)}, {"width", wide(f.width)}, {"height", wide(f.height)}});
  return out;
}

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

json gain_cases() {
  json out = json::array();
  for (float m :
       {0.0f, 0.01f, 0.02f, 0.05f, 0.1f, 0.2f, 0.3f, 0.4f, 0.449f, 0.45f, 0.7f, 1.0f, 3.0f})
    out.push_back({{"mean", wide(m)}, {"gain", wide(look::light_gain(m))}});
  return out;
}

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
  struct Step {
    std::uint64_t t;
    std::uint8_t level;
    bool low_light;
  };
  const Step steps[] = {{1'000'000, 20, true},   {1'033'333, 20, true}, {1'033'333, 20, true},
                        {1'100'000, 40, true},   {3'000'000, 40, true}, {3'050'000, 200, true},
                        {3'100'000, 200, false}, {3'200'000, 10, true}, {3'233'000, 10, true}};
  look::Look l;
  json out = json::array();
  for (const Step& s : steps) {
    VideoFrame f = grey(s.level, s.t);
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
  const std::vector<std::vector<FaceBox>> sightings = {
      {},
      {{0.3f - 0.056f, 0.3f, 0.112f, 0.2f, 1}},
      {{0.1f, 0.2f, 0.1f, 0.2f, 1}, {0.6f, 0.3f, 0.05f, 0.08f, 1}},
      {{0.1f, 0.2f, 0.1f, 0.2f, 1}, {0.6f, 0.3f, 0.05f, 0.1f, 1}},
      {{0.5f, 0.5f, 0.0f, 0.0f, 1}},
  };
  json out = json::array();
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
  struct Event {
    bool observe;
    std::uint64_t t;
    std::vector<FaceBox> faces;
  };
  const std::vector<FaceBox> left = {{0.25f, 0.3f, 0.1f, 0.2f, 1}};
  const std::vector<FaceBox> right = {{0.65f, 0.3f, 0.1f, 0.2f, 1}};
  const std::vector<Event> events = {
      {false, 0, {}},         {true, 10'000, left},   {false, 33'333, {}},
      {false, 66'666, {}},    {true, 70'000, right},  {false, 100'000, {}},
      {false, 100'000, {}},   {false, 133'333, {}},   {true, 140'000, {}},
      {false, 900'000, {}},   {false, 1'200'000, {}}, {false, 2'000'000, {}},
      {false, 2'033'333, {}}, {false, 5'000'000, {}},
  };
  light::Follower f;
  VideoFrame frame = VideoFrame::new_bgra(4, 4, 0);
  const CropRect crop{0, 0, 1280, 720};
  json out = json::array();
  for (const Event& e : events) {
    const double seconds = static_cast<double>(e.t) / 1e6;
    if (e.observe) {
      f.observe(e.faces, 16.0f / 9.0f, e.t);
      out.push_back(
          {{"observe", faces_json(e.faces)}, {"aspect", wide(16.0f / 9.0f)}, {"seconds", seconds}});
    } else {
      frame.timestamp = e.t;
      f.step(frame, 0.8f, e.t, 1280, 720, crop, false);
      out.push_back(
          {{"step", seconds}, {"spot", spot_json(f.spot)}, {"presence", wide(f.presence)}});
    }
  }
  return out;
}

}  // namespace

int main() {
  const json table = {
      {"constants", constants()}, {"matte", matte_cases()},         {"gain", gain_cases()},
      {"curve", curve_cases()},   {"smooth", smooth_cases()},       {"meter", meter_cases()},
      {"spot", spot_cases()},     {"spotInOutput", output_cases()}, {"follower", follower_cases()},
  };
  std::cout << table.dump() << '\n';
  return 0;
}
