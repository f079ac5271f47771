// Per-frame cost of the engine at 1280 x 720, against one plain frame copy as the floor.
#include <cstdint>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>

#include "host_steal.h"
#include "orvanta/engine/composite.h"
#include "orvanta/engine/engine.h"
#include "orvanta/engine/eyecontact.h"
#include "orvanta/engine/gaze.h"
#include "orvanta/engine/matte.h"

namespace {

using orvanta::core::BackgroundMode;
using orvanta::core::Settings;
using orvanta::core::VideoFrame;
using orvanta::engine::Engine;
using orvanta::segmentation::Mask;
using orvanta::segmentation::face::Sighting;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint64_t kFrameStep = 33333;

// A camera-like picture: smooth gradients with a little noise, its colours scaled by `dim`.
VideoFrame camera_frame(float dim = 1.0f) {
  VideoFrame f = VideoFrame::new_bgra(kWidth, kHeight, 0);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &f.data[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>((x / 5 + rng() % 8) & 255);
      p[1] = static_cast<std::uint8_t>((y / 3 + rng() % 8) & 255);
      p[2] = static_cast<std::uint8_t>(((x + y) / 8 + rng() % 8) & 255);
      p[3] = 255;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(p[c] * dim);
    }
  }
  return f;
}

// A person in a 256 x 144 mask, as a segmenter gives it: head and shoulders, soft at the edge.
Mask person_mask() {
  Mask m;
  m.width = 256;
  m.height = 144;
  m.data.resize(256 * 144);
  for (std::uint32_t y = 0; y < 144; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      const float u = (x + 0.5f - 128.0f) / 60.0f;
      const float v = (y + 0.5f - 100.0f) / 70.0f;
      const float d = u * u + v * v;
      m.data[y * 256 + x] = d < 0.9f   ? 255
                            : d < 1.1f ? static_cast<std::uint8_t>((1.1f - d) * 1275)
                                       : 0;
    }
  }
  return m;
}

// An open eye of a 1280 x 720 picture, `width` pixels wide and centred at (cx, cy), in shares.
orvanta::segmentation::face::Eye eye(float cx, float cy, float width) {
  const float h = width / 3;
  const std::pair<float, float> px[6] = {
      {cx - width / 2, cy}, {cx - width / 6, cy - h / 2}, {cx + width / 6, cy - h / 2},
      {cx + width / 2, cy}, {cx + width / 6, cy + h / 2}, {cx - width / 6, cy + h / 2}};
  orvanta::segmentation::face::Eye e;
  for (int i = 0; i < 6; ++i) e.points[i] = {px[i].first / kWidth, px[i].second / kHeight};
  return e;
}

// One person facing the camera: a face of 40% of the picture's height and its two eyes, 70
// pixels wide.
Sighting person_seen() {
  Sighting s;
  s.faces = {{0.42f, 0.22f, 0.16f, 0.4f, 0.95f}};
  s.eyes = {{eye(580, 340, 70), eye(700, 340, 70)}};
  return s;
}

// Renders one frame per iteration with advancing timestamps; the mask source answers a copy of
// the person mask every frame, as the person model would. With a sighting, it is observed
// before every frame, as a face search on every frame gives it.
void run_frames(benchmark::State& state, Engine& engine, bool with_mask,
                const Sighting* sighting = nullptr, float dim = 1.0f) {
  VideoFrame frame = camera_frame(dim);
  const Mask mask = person_mask();
  auto source = [&](const VideoFrame&) { return std::optional<Mask>(mask); };
  for (auto _ : state) {
    frame.timestamp += kFrameStep;
    if (sighting) engine.observe(*sighting, kWidth, kHeight, frame.timestamp);
    VideoFrame out =
        with_mask ? engine.process_video_with(frame, source) : engine.process_video(frame);
    benchmark::DoNotOptimize(out.data.data());
  }
}

Settings base() {
  Settings s;
  s.output_width = kWidth;
  s.output_height = kHeight;
  return s;
}

void BM_framing(benchmark::State& state) {
  Settings s = base();
  s.framing.zoom = 1.5f;
  s.framing.pan_x = 0.3f;
  s.framing.pan_y = -0.2f;
  Engine engine(s);
  run_frames(state, engine, false);
}

void BM_blur(benchmark::State& state) {
  Settings s = base();
  s.background.value = BackgroundMode::Blur{12};
  Engine engine(s);
  run_frames(state, engine, true);
}

void BM_replace(benchmark::State& state) {
  Settings s = base();
  s.background.value = BackgroundMode::Replace{"beach.jpg"};
  Engine engine(s);
  VideoFrame picture = camera_frame();
  for (std::size_t i = 0; i < picture.data.size(); i += 4) picture.data[i] ^= 0x5a;
  engine.set_replacement_image(std::move(picture));
  run_frames(state, engine, true);
}

void BM_away(benchmark::State& state) {
  Engine engine(base());
  engine.set_away(true);
  run_frames(state, engine, true);
}

// Smoothing 0.6, low light and warmth 0.3 on the camera picture dimmed by `brightness`.
void run_look(benchmark::State& state, float brightness) {
  Settings s = base();
  s.appearance.smoothing = 0.6f;
  s.appearance.low_light = true;
  s.appearance.warmth = 0.3f;
  Engine engine(s);
  run_frames(state, engine, false, nullptr, brightness);
}

void BM_look(benchmark::State& state) {
  run_look(state, 1.0f);
}

// The same on a dim picture, whose low-light gain bends the tables.
void BM_look_dim(benchmark::State& state) {
  run_look(state, 0.35f);
}

void BM_light(benchmark::State& state) {
  Settings s = base();
  s.appearance.orvanta_light = 0.8f;
  Engine engine(s);
  const Sighting seen = person_seen();
  run_frames(state, engine, false, &seen);
}

void BM_eyes(benchmark::State& state) {
  Settings s = base();
  s.appearance.eye_contact = true;
  Engine engine(s);
  const Sighting seen = person_seen();
  run_frames(state, engine, false, &seen);
  if (engine.eyes().strength() <= 0.0f) state.SkipWithError("the eyes were not corrected");
}

// One inference of the network on one eye crop.
void BM_gaze(benchmark::State& state) {
  std::vector<float> image(orvanta::engine::gaze::kCells * 3);
  std::mt19937 rng(5);
  for (float& v : image) v = static_cast<float>(rng() % 256) / 255.0f;
  orvanta::engine::gaze::Points points{};
  const float outline[6][2] = {{8, 24}, {22, 17}, {42, 17}, {56, 24}, {42, 31}, {22, 31}};
  for (int i = 0; i < 6; ++i) points[i] = {outline[i][0], outline[i][1]};
  const auto maps = orvanta::engine::gaze::point_maps(points);
  orvanta::engine::gaze::Workspace workspace;
  for (auto _ : state) {
    const auto warp = orvanta::engine::gaze::infer(image, maps, {13.0f, 0.0f}, workspace);
    benchmark::DoNotOptimize(warp.keep.data());
  }
}

// Every effect at once: auto-frame following the face, show-and-tell watching for hands, eye
// contact, the look, the light, and a blurred background.
void BM_all(benchmark::State& state) {
  Settings s = base();
  s.framing.auto_frame = true;
  s.framing.show_and_tell = true;
  s.appearance = {.smoothing = 0.6f,
                  .low_light = true,
                  .warmth = 0.3f,
                  .orvanta_light = 0.8f,
                  .eye_contact = true};
  s.background.value = BackgroundMode::Blur{12};
  Engine engine(s);
  const Sighting seen = person_seen();
  run_frames(state, engine, true, &seen);
  if (engine.eyes().strength() <= 0.0f) state.SkipWithError("the eyes were not corrected");
}

void BM_copy(benchmark::State& state) {
  const VideoFrame frame = camera_frame();
  for (auto _ : state) {
    VideoFrame out = frame;
    benchmark::DoNotOptimize(out.data.data());
  }
}

// A mask's bytes as the shares (0 to 1) the matte keeps as its history.
std::vector<float> shares_of(const Mask& mask) {
  std::vector<float> history(mask.data.begin(), mask.data.end());
  for (float& v : history) v /= 255.0f;
  return history;
}

// The person mask refined to the frame's size, as a blur or replace frame composites with it.
Mask refined_person_mask() {
  const Mask mask = person_mask();
  return orvanta::engine::matte::finish(shares_of(mask), mask.width, mask.height, kWidth, kHeight,
                                        orvanta::engine::matte::MatteParams{});
}

// The two halves of a blur frame on their own: refining the mask, and compositing with it.
void BM_matte_finish(benchmark::State& state) {
  const Mask mask = person_mask();
  const std::vector<float> history = shares_of(mask);
  Mask out;
  orvanta::engine::matte::FinishBuffers buffers;
  for (auto _ : state) {
    orvanta::engine::matte::finish_into(history, mask.width, mask.height, kWidth, kHeight,
                                        orvanta::engine::matte::MatteParams{}, out, buffers);
    benchmark::DoNotOptimize(out.data.data());
  }
}

void BM_composite_blur(benchmark::State& state) {
  const Mask edge = refined_person_mask();
  const VideoFrame source = camera_frame();
  VideoFrame frame = source;
  orvanta::engine::composite::Compositor compositor;
  for (auto _ : state) {
    frame = compositor.blur_background(std::move(frame), edge, 12);
    benchmark::DoNotOptimize(frame.data.data());
  }
}

// Replacing the background with the same refined mask, the frame changed in place each time.
void BM_composite_replace(benchmark::State& state) {
  const Mask edge = refined_person_mask();
  VideoFrame picture = camera_frame();
  for (std::size_t i = 0; i < picture.data.size(); i += 4) picture.data[i] ^= 0x5a;
  VideoFrame frame = camera_frame();
  orvanta::engine::composite::Compositor compositor;
  for (auto _ : state) {
    frame = compositor.replace_background(std::move(frame), picture, edge);
    benchmark::DoNotOptimize(frame.data.data());
  }
}

// Each benchmark also reports the host's share of the pinned cores' time over its runs, as
// "steal".
void add(const char* name, void (*body)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name,
                               [body](benchmark::State& state) {
                                 const orvanta::bench::HostSteal steal;
                                 body(state);
                                 if (const std::optional<double> share = steal.share())
                                   state.counters["steal"] = *share;
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

const bool registered = [] {
  add("engine/framing", BM_framing);
  add("engine/blur", BM_blur);
  add("engine/replace", BM_replace);
  add("engine/away", BM_away);
  add("engine/matte_finish", BM_matte_finish);
  add("engine/composite_blur", BM_composite_blur);
  add("engine/composite_replace", BM_composite_replace);
  add("engine/look", BM_look);
  add("engine/look_dim", BM_look_dim);
  add("engine/light", BM_light);
  add("engine/eyes", BM_eyes);
  add("engine/gaze", BM_gaze);
  add("engine/all", BM_all);
  add("engine/copy", BM_copy);
  return true;
}();

}  // namespace
