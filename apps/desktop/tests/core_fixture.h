// The application core under test: an AppState over the stand-in's devices with a scripted
// picture loader, an application built around it and stepped on the test's thread, answers
// recorded with the thread they came from, and a probe of the picture the engine holds.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "log_capture.h"
#include "orvanta/core/log.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/image_io_control.h"
#include "startup.h"
#include "state.h"

namespace orvanta::desktop::testing {

using namespace std::chrono_literals;

// Bounds every wait: it keeps a broken build from hanging and is never what a test checks.
inline constexpr auto kPatience = 30s;

// One call's answer, with the thread that sent it.
class Reply {
 public:
  shell::Resolver resolver() const {
    return shell::Resolver([s = s_](shell::Answer a) {
      const std::lock_guard lock(s->mutex);
      s->answer = std::move(a);
      s->thread = std::this_thread::get_id();
      s->changed.notify_all();
    });
  }
  bool answered() const {
    const std::lock_guard lock(s_->mutex);
    return s_->answer.has_value();
  }
  // Waits for the answer; turns the application's loop meanwhile when given one.
  bool wait(const shell::App* loop = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (loop != nullptr) loop->run_pending();
      std::unique_lock lock(s_->mutex);
      if (s_->changed.wait_for(lock, 1ms, [&] { return s_->answer.has_value(); })) return true;
    }
    return false;
  }
  // The JSON text of a value, "error: ..." of a rejection, "bytes" of raw bytes.
  std::string text() const {
    const std::lock_guard lock(s_->mutex);
    if (!s_->answer) return "(none)";
    const auto& a = *s_->answer;
    if (!a) return "error: " + a.error();
    if (const auto* j = std::get_if<nlohmann::json>(&*a)) return j->dump();
    if (const auto* t = std::get_if<shell::JsonText>(&*a)) return t->text;
    return "bytes";
  }
  std::thread::id thread() const {
    const std::lock_guard lock(s_->mutex);
    return s_->thread;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<shell::Answer> answer;
    std::thread::id thread;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The picture loader of the settings road, scripted: known paths give a solid picture of their
// colour, others fail; an optional gate holds one path's load until the test opens it.
class FakeLoader {
 public:
  static constexpr const char* kMissing = "Could not open that image: No such file or directory";

  void add(std::string path, std::uint8_t colour) {
    const std::lock_guard lock(s_->mutex);
    s_->colours[std::move(path)] = colour;
  }
  void hold(std::string path) {
    const std::lock_guard lock(s_->mutex);
    s_->held = std::move(path);
  }
  void release() {
    const std::lock_guard lock(s_->mutex);
    s_->held.reset();
    s_->changed.notify_all();
  }
  // Waits until the held path's load has begun.
  bool wait_held() const {
    std::unique_lock lock(s_->mutex);
    return s_->changed.wait_for(lock, kPatience, [&] { return s_->arrived; });
  }
  // What happened, in order: "load <path>", and anything the test notes.
  void note(std::string what) const {
    const std::lock_guard lock(s_->mutex);
    s_->events.push_back(std::move(what));
  }
  std::vector<std::string> events() const {
    const std::lock_guard lock(s_->mutex);
    return s_->events;
  }
  void clear() const {
    const std::lock_guard lock(s_->mutex);
    s_->events.clear();
  }

  state::Loader loader() const {
    return [s = s_](std::string_view path) -> image_load::FrameResult {
      std::unique_lock lock(s->mutex);
      s->events.push_back("load " + std::string(path));
      if (s->held == path) {
        s->arrived = true;
        s->changed.notify_all();
        // Longer than any answer is waited for, so a test that waits in vain fails first.
        s->changed.wait_for(lock, 2 * kPatience, [&] { return !s->held; });
      }
      const auto it = s->colours.find(std::string(path));
      if (it == s->colours.end()) return std::unexpected(std::string(kMissing));
      return solid(8, 8, it->second);
    };
  }

  static core::VideoFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t colour) {
    auto frame = core::VideoFrame::new_bgra(w, h, 0);
    for (std::size_t i = 0; i < frame.data.size(); i += 4) {
      frame.data[i] = frame.data[i + 1] = frame.data[i + 2] = colour;
      frame.data[i + 3] = 255;
    }
    return frame;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::uint8_t> colours;
    std::optional<std::string> held;
    bool arrived = false;
    std::vector<std::string> events;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The colour of the camera picture that the probe renders.
inline constexpr std::uint8_t kCameraColour = 200;

// The grey level that the engine's replacement picture paints where the mask is all background,
// or kCameraColour when it holds none. The probe renders one small replace frame and puts the
// record back as it was.
inline std::uint8_t held_picture(const pipeline::SharedEngine& engine) {
  auto e = engine->lock();
  const core::Settings saved = e->settings();
  core::Settings probe = saved;
  probe.background.value = core::BackgroundMode::Replace{"probe"};
  probe.output_width = 64;
  probe.output_height = 36;
  e->update_settings(probe);
  const auto camera = FakeLoader::solid(64, 36, kCameraColour);
  const auto out = e->process_video_with(camera, [](const core::VideoFrame& f) {
    return std::optional<segmentation::Mask>(segmentation::Mask{
        std::vector<std::uint8_t>(std::size_t{f.width} * f.height, 0), f.width, f.height});
  });
  e->update_settings(saved);
  return out.data[(std::size_t{18} * out.stride) + 32 * 4];
}

// A JPEG of one grey level.
inline std::vector<std::uint8_t> jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t colour) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, colour);
  return platform::sim::image_io::encode_jpeg(rgba, w, h);
}

// The state over the stand-in's devices and a fake loader, the way start-up assembles it.
struct StateParts {
  explicit StateParts(FakeLoader fake = {}, pipeline::Timeouts timeouts = {})
      : loader(std::move(fake)),
        engine(std::make_shared<Locked<engine::Engine>>(core::Settings{})),
        pipe(std::make_shared<pipeline::Pipeline>(
            engine, std::make_shared<pipeline::SystemDevices>(), timeouts)),
        tracker(std::make_shared<extension::ExtensionTracker>()),
        state(engine, pipe, tracker, loader.loader()) {}

  FakeLoader loader;
  pipeline::SharedEngine engine;
  std::shared_ptr<pipeline::Pipeline> pipe;
  std::shared_ptr<extension::ExtensionTracker> tracker;
  state::AppState state;
};

// An application with the state managed and the dispatcher installed, started on this thread
// (which is its main thread); the loop turns only when the test turns it.
struct TestApp : StateParts {
  explicit TestApp(shell::BuildOptions options = {}, FakeLoader fake = {},
                   pipeline::Timeouts timeouts = {})
      : StateParts(std::move(fake), timeouts), app(build(options, state)) {
    EXPECT_TRUE(app.start(startup::on_run_event).has_value());
  }

  // Through the dispatcher directly, on the main thread.
  Reply dispatch(std::string command, shell::Body body = nlohmann::json::object(),
                 std::map<std::string, std::string> headers = {}, bool* handled = nullptr) {
    Reply reply;
    shell::Invoke call{
        std::move(command), std::move(body), std::move(headers), "main", reply.resolver(), {}, {}};
    const bool h = commands::dispatch_command(app, call);
    if (handled != nullptr) *handled = h;
    return reply;
  }
  // Through the shell, as a page's call arrives; the answer waited for with the loop turning.
  Reply invoke(std::string command, shell::Body body = nlohmann::json::object(),
               std::map<std::string, std::string> headers = {}, std::string window = "main") {
    return invoke_call(shell::Invoke{std::move(command),
                                     std::move(body),
                                     std::move(headers),
                                     std::move(window),
                                     shell::Resolver([](shell::Answer) {}),
                                     {},
                                     {}});
  }
  // A call as the transport hands it over, its resolver replaced by the test's.
  Reply invoke_call(shell::Invoke call) {
    Reply reply;
    call.resolver = reply.resolver();
    app.invoke(std::move(call));
    EXPECT_TRUE(reply.wait(&app));
    return reply;
  }

  static shell::App build(shell::BuildOptions options, const state::AppState& state) {
    shell::Builder builder;
    builder.options(std::move(options));
    builder.manage(state);
    const commands::Dispatcher dispatcher;
    builder.invoke_handler(dispatcher.handler());
    auto app = builder.build(shell::application_context());
    EXPECT_TRUE(app.has_value());
    dispatcher.attach(*app);
    return std::move(*app);
  }

  shell::App app;
};

using desktop::CapturedLog;

}  // namespace orvanta::desktop::testing
