// Counts heap allocations made while the engine renders steady frames: after the first frames
// have sized every kept buffer, a frame should allocate its output frame and nothing else. The
// replacement operator new here also serves test_heap.h's dirty blocks.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "test_heap.h"

#include "orvanta/engine/engine.h"

namespace {

std::atomic<long> g_allocations{0};
std::atomic<int> g_fill{-1};

void* filled(void* p, std::size_t size) {
  if (p == nullptr) throw std::bad_alloc();
  if (const int byte = g_fill.load(std::memory_order_relaxed); byte >= 0) {
    std::memset(p, byte, size);
  }
  return p;
}

void* counted(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return filled(std::malloc(size == 0 ? 1 : size), size);
}

void* counted_aligned(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  return filled(std::aligned_alloc(a, (size + a - 1) / a * a), size);
}

}  // namespace

void orvanta::engine::test_heap::fill_new_blocks(int byte) {
  g_fill.store(byte, std::memory_order_relaxed);
}

// Replacements for this test binary: count, then allocate as usual.
void* operator new(std::size_t size) {
  return counted(size);
}
void* operator new[](std::size_t size) {
  return counted(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_aligned(size, align);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace orvanta::engine {
namespace {

using core::BackgroundMode;
using core::Settings;
using core::VideoFrame;
using segmentation::Mask;

// Bytes of every value, scaled by `dim`.
VideoFrame test_frame(std::uint32_t w, std::uint32_t h, float dim = 1.0f) {
  VideoFrame f = VideoFrame::new_bgra(w, h, 0);
  for (std::size_t i = 0; i < f.data.size(); ++i)
    f.data[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(i * 13) * dim);
  return f;
}

Mask person(std::uint32_t w, std::uint32_t h) {
  Mask m = Mask::full(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w / 4; ++x) m.data[y * w + x] = 0;
  }
  return m;
}

// The fewest allocations of one frame among several after a warm-up (the sighting, when given,
// is observed before each frame and counted with it) (a pool worker that joins
// a frame for the first time sizes its own scratch row once, which is not a steady cost). The
// mask source hands out masks made beforehand, so what is counted is the engine's own.
long allocations_per_frame(Engine& engine, bool with_source,
                           const segmentation::face::Sighting* sighting = nullptr,
                           std::uint32_t camera_width = 160, std::uint32_t camera_height = 90,
                           float dim = 1.0f) {
  constexpr int kWarmUp = 8;
  constexpr int kFrames = 8;
  VideoFrame frame = test_frame(camera_width, camera_height, dim);
  std::vector<Mask> masks(kWarmUp + kFrames, person(64, 36));
  std::size_t next = 0;
  auto source = [&](const VideoFrame&) { return std::optional<Mask>(std::move(masks[next++])); };
  auto render = [&] {
    frame.timestamp += 33333;
    if (sighting) engine.observe(*sighting, frame.width, frame.height, frame.timestamp);
    return with_source ? engine.process_video_with(frame, source) : engine.process_video(frame);
  };
  // The count is of the whole process: with the pool held to this thread, no worker that the
  // pool wakes, grows or retires on a loaded machine adds allocations of its own to a frame's.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  for (int i = 0; i < kWarmUp; ++i) render();
  long fewest = std::numeric_limits<long>::max();
  for (int i = 0; i < kFrames; ++i) {
    const long before = g_allocations.load();
    const VideoFrame out = render();
    fewest = std::min(fewest, g_allocations.load() - before);
  }
  return fewest;
}

// Full softness: the matte's edge blur then has a radius of 1 even on these small frames.
Settings softened(Settings s) {
  s.cutout.softness = 1.0f;
  return s;
}

Settings settings_for(BackgroundMode mode, float zoom) {
  Settings s;
  s.output_width = 128;
  s.output_height = 72;
  s.framing.zoom = zoom;
  s.framing.pan_x = 0.25f;
  s.background = std::move(mode);
  return s;
}

TEST(EngineAllocations, SteadyFramesAllocateOnlyTheOutput) {
  // The matte step and the compositor keep every buffer they need (luma grid, finish planes,
  // the refined mask, tables, cells, alpha), so a background effect costs no allocation either.
  struct Case {
    const char* name;
    Settings settings;
    bool away, picture;
  };
  const Case kCases[] = {
      {"resampled framing", settings_for({BackgroundMode::None{}}, 1.5f), false, false},
      {"replace without a picture", settings_for({BackgroundMode::Replace{"p"}}, 1.0f), false,
       false},
      {"away", settings_for({BackgroundMode::Blur{9}}, 1.5f), true, false},
      {"blur with 2 x 2 cells", softened(settings_for({BackgroundMode::Blur{9}}, 1.0f)), false,
       false},
      {"blur with 1 x 1 cells", settings_for({BackgroundMode::Blur{3}}, 1.5f), false, false},
      {"replace", softened(settings_for({BackgroundMode::Replace{"p"}}, 1.0f)), false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Engine engine(c.settings);
    engine.set_away(c.away);
    if (c.picture) engine.set_replacement_image(test_frame(200, 100));
    EXPECT_EQ(allocations_per_frame(engine, true), 1);
  }
}

// A camera of the output size at zoom 1, as in the benchmarks of the background, the look and
// the light: the framed picture is a copy of the camera's rows, and each effect then works on it.
TEST(EngineAllocations, SteadyFramesOfACameraAtTheOutputSizeAllocateOnlyTheOutput) {
  struct Case {
    const char* name;
    BackgroundMode mode;
    core::Appearance appearance;
  };
  const Case kCases[] = {
      {"blur", {BackgroundMode::Blur{12}}, {}},
      {"replace", {BackgroundMode::Replace{"p"}}, {}},
      {"look", {BackgroundMode::None{}}, {0.6f, true, 0.3f, 0.0f, false}},
      {"light", {BackgroundMode::None{}}, {0.0f, false, 0.0f, 0.8f, false}},
  };
  segmentation::face::Sighting seen;
  seen.faces = {{0.42f, 0.22f, 0.16f, 0.4f, 0.95f}};
  // One worker copies the camera's rows into a new output; several copy them into the bytes the
  // last frame made ready (and make the next ones), whatever this machine's own core count.
  for (const int workers : {1, 4}) {
    tbb::task_arena(workers).execute([&] {
      for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " worker(s)");
        Settings s = softened(settings_for(c.mode, 1.0f));
        s.framing.pan_x = 0.0f;
        s.appearance = c.appearance;
        Engine engine(s);
        engine.set_replacement_image(test_frame(200, 100));
        EXPECT_EQ(allocations_per_frame(engine, true, &seen, 128, 72), 1);
      }
    });
  }
  // A pool of one worker streams the look's rows through rings of its own instead. On a dim
  // picture the lift bends the tables, which the passes then look up.
  for (const float dim : {1.0f, 0.3f}) {
    SCOPED_TRACE(testing::Message() << "look on one worker, dim " << dim);
    tbb::task_arena(1).execute([&] {
      Settings s = settings_for({BackgroundMode::None{}}, 1.0f);
      s.framing.pan_x = 0.0f;
      s.appearance = {0.6f, true, 0.3f, 0.0f, false};
      Engine engine(s);
      EXPECT_EQ(allocations_per_frame(engine, true, &seen, 128, 72, dim), 1);
      if (dim < 1.0f) {
        EXPECT_GT(engine.look().gain(), 1.0f);
      }
    });
  }
}

// An open eye of a 160 x 90 picture, `width` shares of the picture wide, centred at (cx, cy).
segmentation::face::Eye eye(float cx, float cy, float width) {
  const float h = width * 160.0f / 90.0f / 3.0f;  // a third of the width, in height shares
  segmentation::face::Eye e;
  e.points = {{{cx - width / 2, cy},
               {cx - width / 6, cy - h / 2},
               {cx + width / 6, cy - h / 2},
               {cx + width / 2, cy},
               {cx + width / 6, cy + h / 2},
               {cx - width / 6, cy + h / 2}}};
  return e;
}

TEST(EngineAllocations, SteadyFramesWithEveryEffectAllocateOnlyTheOutput) {
  // The framer, show-and-tell and the lighting follower are plain state; the look keeps its
  // planes, eye contact its crops, plans and the network's workspace.
  segmentation::face::Sighting seen;
  seen.faces = {{0.35f, 0.2f, 0.3f, 0.5f, 1.0f}};
  seen.hands = {{0.05f, 0.55f, 0.2f, 0.3f, 1.0f}};
  seen.eyes = {{eye(0.43f, 0.4f, 0.12f), eye(0.57f, 0.4f, 0.12f)}};
  struct Case {
    const char* name;
    core::Appearance appearance;
    BackgroundMode mode;
  };
  const Case kCases[] = {
      {"look: smoothing, low light, warmth",
       {0.7f, true, 0.5f, 0.0f, false},
       {BackgroundMode::None{}}},
      {"lighting effect", {0.0f, false, 0.0f, 0.9f, false}, {BackgroundMode::None{}}},
      {"eye contact", {0.0f, false, 0.0f, 0.0f, true}, {BackgroundMode::None{}}},
      {"everything with a blur", {0.7f, true, -0.5f, 0.9f, true}, {BackgroundMode::Blur{9}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings s = softened(settings_for(c.mode, 1.0f));
    s.framing.auto_frame = true;
    s.framing.show_and_tell = true;
    s.appearance = c.appearance;
    Engine engine(s);
    EXPECT_EQ(allocations_per_frame(engine, true, &seen), 1);
    EXPECT_TRUE(engine.framer().view);
    if (c.appearance.eye_contact) {
      EXPECT_GT(engine.eyes().strength(), 0.0f);
    }
    if (c.appearance.orvanta_light > 0) {
      EXPECT_GT(engine.light().presence, 0.0f);
    }
  }
}

}  // namespace
}  // namespace orvanta::engine
