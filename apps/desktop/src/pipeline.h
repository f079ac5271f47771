// The virtual-camera pipeline: the one "virtual-camera" worker that moves the chosen camera's
// frames through the effects engine into the virtual camera, its start and stop, and its status.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "locked.h"
#include "orvanta/capture/lib.h"
#include "orvanta/core/device.h"
#include "orvanta/core/error.h"
#include "orvanta/core/frame.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"
#include "orvanta/segmentation/face.h"
#include "orvanta/segmentation/person.h"
#include "pipeline_state.h"

namespace orvanta::desktop::pipeline {

// The engine behind the mutex that the application state and the pipeline share.
using SharedEngine = std::shared_ptr<Locked<engine::Engine>>;

// What the virtual camera takes, and so what the camera is opened at.
inline constexpr std::uint32_t kWidth = 1280;
inline constexpr std::uint32_t kHeight = 720;
inline constexpr std::uint32_t kFps = 30;
// Frames per statistics line.
inline constexpr std::uint32_t kStatsFrames = 150;
// Failed pushes in a row that end the run.
inline constexpr std::uint32_t kMaxPushFailures = 30;

struct Timeouts {
  std::chrono::nanoseconds permission = std::chrono::seconds(60);
  std::chrono::nanoseconds start = std::chrono::seconds(75);
  std::chrono::nanoseconds stop = std::chrono::seconds(3);
  std::chrono::nanoseconds frame_wait = std::chrono::seconds(1);
};

// The seam to the platform, so the control logic can run against substitute devices.
class Devices {
 public:
  virtual ~Devices() = default;
  // Granted (true) or denied (false) within the time-out, or why there is no answer.
  virtual std::expected<bool, std::string> request_permission(std::chrono::nanoseconds timeout) = 0;
  virtual std::expected<std::unique_ptr<capture::CameraCapture>, core::OrvantaError> open_camera(
      std::string_view id, std::uint32_t width, std::uint32_t height, std::uint32_t fps) = 0;
  virtual std::expected<std::unique_ptr<core::VirtualCamera>, core::OrvantaError>
  create_virtual_camera(std::string name) = 0;
  virtual std::expected<std::unique_ptr<segmentation::person::PersonSegmenter>, std::string>
  person_model() = 0;
  virtual std::expected<std::unique_ptr<segmentation::face::FaceDetector>, std::string>
  face_detector() = 0;
};

// The devices of this system: the capture library, the virtual camera device and Vision.
class SystemDevices final : public Devices {
 public:
  std::expected<bool, std::string> request_permission(std::chrono::nanoseconds timeout) override;
  std::expected<std::unique_ptr<capture::CameraCapture>, core::OrvantaError> open_camera(
      std::string_view id, std::uint32_t width, std::uint32_t height, std::uint32_t fps) override;
  std::expected<std::unique_ptr<core::VirtualCamera>, core::OrvantaError> create_virtual_camera(
      std::string name) override;
  std::expected<std::unique_ptr<segmentation::person::PersonSegmenter>, std::string> person_model()
      override;
  std::expected<std::unique_ptr<segmentation::face::FaceDetector>, std::string> face_detector()
      override;
};

// The frame-rate window: the instants of the last second's successful pushes.
class FpsMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // Appends `now` and forgets every instant more than 1 s older than it.
  void record(Clock::time_point now);
  // Forgets every instant more than 1 s older than `now`; then (count - 1) / span in seconds
  // when more than one instant remains over a positive span, else 0.
  float rate(Clock::time_point now);
  void clear() { instants_.clear(); }

 private:
  std::deque<Clock::time_point> instants_;
};

// The status that the pipeline and its workers share. Each start gives its worker a new
// generation; a worker whose generation is no longer the current one (left behind by a stop or
// a start that timed out) writes nothing here, so it cannot overwrite a newer worker's status.
class Shared {
 public:
  using Clock = FpsMeter::Clock;

  // A new generation for a new worker: the counters, the window and the texts reset, state
  // Starting. Any older worker is stale from here on.
  std::uint64_t begin();
  // Makes the current worker stale without a new one (stop, a start that timed out).
  void retire();
  bool current(std::uint64_t generation) const { return generation_.load() == generation; }

  // State Failed with the text, whatever worker there is.
  void fail(std::string text);
  // The same, only while `generation` is current; answers whether it wrote.
  bool fail(std::uint64_t generation, std::string text);
  bool set_idle(std::uint64_t generation);
  // Logs where the frames come from and sets the camera name and state Running, while current.
  bool set_running(std::uint64_t generation, const std::string& camera_name);
  // A failed push's text, shown while the state stays as it is.
  void set_last_error(std::uint64_t generation, std::string text);

  // A push the virtual camera queued: counted as sent, its instant goes into the window.
  void record_sent(std::uint64_t generation, Clock::time_point now);
  // A push that failed, or a frame whose full queue refused it: counted as dropped.
  void record_dropped(std::uint64_t generation);

  // Counters to 0, window emptied, camera name and last error cleared; the state stays.
  void reset_counters();
  // After a stop: state Idle, texts cleared, window emptied; counters stay.
  void stopped();
  Snapshot snapshot(Clock::time_point now);

  // Held while a worker starts or lets go of the virtual camera's stream, which the workers of
  // every generation share; `stream_owner` is the generation that started it last.
  std::mutex& device_mutex() { return device_mutex_; }
  std::uint64_t stream_owner = 0;  // guarded by device_mutex()

 private:
  struct Inner {
    std::optional<std::string> camera_name;
    std::optional<std::string> last_error;
    PipelineState state = PipelineState::Idle;
  };

  std::atomic<std::uint64_t> generation_{0};
  std::mutex window_mutex_;
  FpsMeter window_;  // guarded by window_mutex_, as are the counters' increments
  std::mutex status_mutex_;
  Inner inner_;
  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<std::uint64_t> frames_dropped_{0};
  std::mutex device_mutex_;
};

using StartResult = std::expected<void, std::string>;

// The worker's two signals to its pipeline: "ready" carries the start's one answer, "done"
// closes when the worker thread ends.
class Signals {
 public:
  // Keeps the first answer; later ones, and answers after the ready end closed, are ignored.
  void send_ready(StartResult answer);
  void close_ready();
  void close_done();

  // The answer; none when the ready end closed without one or `timeout` passed (`timed_out`).
  std::optional<StartResult> wait_ready(std::chrono::nanoseconds timeout, bool& timed_out);
  // Whether the done end closed within `timeout`.
  bool wait_done(std::chrono::nanoseconds timeout);
  bool done();
  bool answered();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<StartResult> answer_;
  bool ready_open_ = true;
  bool done_open_ = true;
};

// What one worker thread owns.
struct Job {
  std::string camera_id;
  Timeouts timeouts;
  SharedEngine engine;
  std::shared_ptr<Devices> devices;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Signals> signals;
  std::uint64_t generation = 0;

  // The worker's whole run; an unexpected failure ends it with a fixed sentence.
  void run_guarded();
  void run();
  // Frames from the started camera through the engine into the started virtual camera, until
  // the stop flag (none) or a failure (its sentence).
  std::optional<std::string> frame_loop(capture::CameraCapture& camera,
                                        core::VirtualCamera& output);

 private:
  void fail(std::string text);
};

class Pipeline {
 public:
  explicit Pipeline(SharedEngine engine);
  Pipeline(SharedEngine engine, std::shared_ptr<Devices> devices, Timeouts timeouts = {});
  // Stops the worker as stop() does.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts a worker reading the camera and waits for its answer; a user sentence on failure.
  StartResult start(std::string_view camera_id);
  // Stops the worker, if any, waiting a while for it; never fails.
  void stop();
  // Never waits for start or stop.
  Snapshot snapshot();
  void reset_counters();

 private:
  struct Worker {
    std::shared_ptr<Signals> signals;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };

  std::mutex slot_mutex_;
  std::optional<Worker> slot_;
  std::shared_ptr<Devices> devices_;
  SharedEngine engine_;
  std::shared_ptr<Shared> shared_;
  Timeouts timeouts_;
};

// The pure parts of the frame loop.

// "The output size is set to W × H, but the virtual camera is fixed at 1280 × 720. ..."
std::string output_size_sentence(std::uint32_t width, std::uint32_t height);

// Mean of (29 b + 150 g + 77 r) >> 8 over every 16th pixel of every 16th row that lies inside
// the buffer; 0 when none does.
double brightness(const core::VideoFrame& frame);

// "none", "blur {radius}" or "replace ({key})".
std::string describe_background(const core::BackgroundMode& background);

// Share of the picture that the mask marks as person, 0 to 1; 0 for an empty mask.
double coverage(const segmentation::Mask& mask);

// What one statistics line reports.
struct Stats {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double brightness_sum = 0;
  std::string background;
  std::uint32_t masks = 0;
  double coverage_sum = 0;
  std::uint32_t mask_failures = 0;
};
std::string stats_line(const Stats& stats);

// Repeated failures are logged at counts 1, 2, 4, 8, ...
constexpr bool log_worthy(std::uint32_t count) {
  return count != 0 && (count & (count - 1)) == 0;
}

}  // namespace orvanta::desktop::pipeline
