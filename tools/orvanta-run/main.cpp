// The virtual-camera pipeline's run on the Linux stand-in, until the application exists: the
// synthetic camera's frames go through the effects engine (blur, auto-frame and eye contact on)
// into the virtual camera device, with the pipeline's log on standard error and a line of its
// status each second. Usage: orvanta-run [--seconds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "orvanta/core/settings.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vdevice_control.h"
#include "pipeline.h"

namespace {

using namespace orvanta;
namespace pipeline = desktop::pipeline;

int fail(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "orvanta-run: %.*s: %s\n", int(what.size()), what.data(), why.c_str());
  return 1;
}

const char* state_name(pipeline::PipelineState state) {
  switch (state) {
    case pipeline::PipelineState::Idle:
      return "idle";
    case pipeline::PipelineState::Starting:
      return "starting";
    case pipeline::PipelineState::Running:
      return "running";
    case pipeline::PipelineState::Failed:
      return "failed";
  }
  return "?";
}

void print(const pipeline::Snapshot& s) {
  std::printf("%s: camera %s, sent %llu, dropped %llu, %.1f fps%s%s\n", state_name(s.state),
              s.camera_name ? s.camera_name->c_str() : "none", (unsigned long long)s.frames_sent,
              (unsigned long long)s.frames_dropped, double(s.fps), s.last_error ? ", error: " : "",
              s.last_error ? s.last_error->c_str() : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Long enough for the statistics lines: the first comes after 150 frames (5 s at 30 fps).
  long seconds = 12;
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

  core::Settings settings;
  settings.background.value = core::BackgroundMode::Blur{12};
  settings.framing.auto_frame = true;
  settings.appearance.eye_contact = true;
  auto engine = std::make_shared<desktop::Locked<engine::Engine>>(settings);
  pipeline::Pipeline pipe(engine);

  std::printf("running %ld s: %s -> engine (blur, auto-frame, eye contact) -> Orvanta Camera\n",
              seconds, platform::sim::capture::kSyntheticCameraName);
  if (auto started = pipe.start(platform::sim::capture::kSyntheticCameraId); !started) {
    print(pipe.snapshot());
    return fail("start", started.error());
  }
  for (long s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto snapshot = pipe.snapshot();
    print(snapshot);
    if (snapshot.state != pipeline::PipelineState::Running) break;
  }
  const auto last = pipe.snapshot();
  pipe.stop();
  std::uint64_t received = 0;
  for (const auto stream : platform::sim::vdevice::streams(device)) {
    received += platform::sim::vdevice::recording(stream).frames;
  }
  std::printf("the virtual camera received %llu frames\n", (unsigned long long)received);
  return last.state == pipeline::PipelineState::Running ? 0 : 1;
}
