// The libraries' own run on the Linux stand-in: the synthetic camera's frames go through the
// effects engine (built-in default settings) into the virtual camera device for a few seconds,
// with a line of figures each second. Usage: orvanta-run [--seconds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>

#include "orvanta/capture/lib.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vdevice_control.h"
#include "orvanta/vdevice/vdevice.h"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;

int fail(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "orvanta-run: %.*s: %s\n", int(what.size()), what.data(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds < 1 || seconds > 3600) {
        return fail("--seconds", "takes a whole number from 1 to 3600");
      }
    } else {
      return fail(arg, "unknown argument (usage: orvanta-run [--seconds N])");
    }
  }

  // The installed camera extension publishes its device; the stand-in's camera is synthetic.
  platform::sim::reset();
  const auto device = platform::sim::vdevice::add_device(platform::sim::vdevice::orvanta_device());

  const auto cameras = capture::list_cameras();
  if (!cameras) return fail("cameras", cameras.error().to_string());
  if (cameras->empty()) return fail("cameras", "none found");
  for (const auto& c : *cameras) std::printf("camera: %s (%s)\n", c.name.c_str(), c.id.c_str());
  const auto& chosen = cameras->front();

  std::promise<bool> answer;
  capture::request_camera_permission([&answer](bool granted) { answer.set_value(granted); });
  if (!answer.get_future().get()) return fail("camera access", "not granted");

  auto camera = capture::open_camera(chosen.id, 1280, 720, 30);
  if (!camera) return fail("open camera", camera.error().to_string());
  if (auto started = (*camera)->start(); !started) {
    return fail("start camera", started.error().to_string());
  }

  auto output = vdevice::create_camera("Orvanta Camera");
  if (!output) return fail("virtual camera", output.error().to_string());
  if (auto started = (*output)->start({1280, 720, 30}); !started) {
    return fail("start virtual camera", started.error().to_string());
  }

  engine::Engine effects{core::Settings{}};
  std::printf("running %ld s: %s -> engine (defaults) -> %s\n", seconds, chosen.name.c_str(),
              (*output)->name().c_str());

  std::uint64_t sent = 0, dropped = 0, failed = 0, last_sent = 0;
  double render_ms = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto tick = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    auto next = (*camera)->next_frame(std::chrono::seconds(1));
    if (!next) return fail("capture", next.error().to_string());
    if (*next) {
      const auto t0 = Clock::now();
      const auto frame = effects.process_video(**next);
      render_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const auto pushed = (*output)->push_frame(frame);
      if (!pushed) {
        ++failed;
      } else if (*pushed == core::Delivery::Queued) {
        ++sent;
      } else {
        ++dropped;
      }
    }
    if (Clock::now() >= tick) {
      const auto frames = sent + dropped;
      std::printf("frames sent %llu, dropped %llu, failed %llu, %llu fps, render %.2f ms/frame\n",
                  (unsigned long long)sent, (unsigned long long)dropped, (unsigned long long)failed,
                  (unsigned long long)(sent - last_sent),
                  frames ? render_ms / double(frames) : 0.0);
      last_sent = sent;
      tick += std::chrono::seconds(1);
    }
  }

  (*camera)->stop();
  if (auto stopped = (*output)->stop(); !stopped) {
    return fail("stop virtual camera", stopped.error().to_string());
  }
  std::uint64_t received = 0;
  for (const auto stream : platform::sim::vdevice::streams(device)) {
    received += platform::sim::vdevice::recording(stream).frames;
  }
  std::printf("the virtual camera received %llu frames\n", (unsigned long long)received);
  return 0;
}
