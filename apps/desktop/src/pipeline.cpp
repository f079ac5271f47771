// The pipeline's control side: start and stop of the "virtual-camera" worker, its start-up and
// shut-down steps, the shared status with its frame-rate window, and the system's devices.
#include "pipeline.h"

#include <pthread.h>

#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvanta/core/log.h"
#include "orvanta/segmentation/vision.h"
#include "orvanta/vdevice/vdevice.h"
#include "vcam.h"

namespace orvanta::desktop::pipeline {
namespace {

constexpr std::string_view kTarget = "orvanta_desktop::pipeline";
constexpr auto kWindow = std::chrono::seconds(1);

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = core::log::logger(kTarget);
  return logger;
}

}  // namespace

// --- devices ---

std::expected<bool, std::string> SystemDevices::request_permission(
    std::chrono::nanoseconds timeout) {
  // The promise lives in the callback: a callback dropped unanswered breaks it, which ends the
  // wait as surely as an answer does.
  std::promise<bool> answer;
  // Taken before the promise moves into the callback, after which `answer` here is empty.
  auto future = answer.get_future();
  capture::request_camera_permission([answer = std::move(answer)](bool granted) mutable {
    try {
      answer.set_value(granted);
    } catch (const std::future_error&) {
      // a second answer finds no one waiting
    }
  });
  // A timeout and a broken promise both end in the sentence below. An answer that comes after the
  // timeout is harmless: the callback's promise keeps the shared state alive.
  if (future.wait_for(timeout) == std::future_status::ready) {
    try {
      return future.get();
    } catch (const std::future_error&) {
      // dropped without an answer
    }
  }
  return std::unexpected(std::string("Timed out waiting for camera permission."));
}

std::expected<std::unique_ptr<capture::CameraCapture>, core::OrvantaError>
SystemDevices::open_camera(std::string_view id, std::uint32_t width, std::uint32_t height,
                           std::uint32_t fps) {
  return capture::open_camera(id, width, height, fps);
}

std::expected<std::unique_ptr<core::VirtualCamera>, core::OrvantaError>
SystemDevices::create_virtual_camera(std::string name) {
  return vdevice::create_camera(std::move(name));
}

std::expected<std::unique_ptr<segmentation::person::PersonSegmenter>, std::string>
SystemDevices::person_model() {
  auto made = segmentation::vision::VisionSegmenter::create();
  if (!made) return std::unexpected(made.error().to_string());
  return std::make_unique<segmentation::vision::VisionSegmenter>(std::move(*made));
}

std::expected<std::unique_ptr<segmentation::face::FaceDetector>, std::string>
SystemDevices::face_detector() {
  auto made = segmentation::vision::VisionFaceDetector::create();
  if (!made) return std::unexpected(made.error().to_string());
  return std::make_unique<segmentation::vision::VisionFaceDetector>(std::move(*made));
}

// --- frame-rate window ---

void FpsMeter::record(Clock::time_point now) {
  // Old instants are dropped here too, so the queue stays about one second long even if the rate
  // is never asked for.
  instants_.push_back(now);
  while (!instants_.empty() && now - instants_.front() > kWindow) instants_.pop_front();
}

// Prunes against the time of asking, so the rate falls to 0 once frames stop arriving.
float FpsMeter::rate(Clock::time_point now) {
  while (!instants_.empty() && now - instants_.front() > kWindow) instants_.pop_front();
  if (instants_.size() < 2) return 0;
  const auto span = std::chrono::duration<float>(instants_.back() - instants_.front()).count();
  if (!(span > 0)) return 0;
  // n instants enclose n - 1 intervals: 31 instants spread over exactly 1 s give 30 / 1 = 30
  // frames per second.
  return static_cast<float>(instants_.size() - 1) / span;
}

// --- shared status ---

std::uint64_t Shared::begin() {
  // The new number must come before the reset. The other way round, an older worker could still
  // count a frame between the two, and the new run would not start from 0.
  const auto generation = generation_.fetch_add(1) + 1;
  reset_counters();
  const std::lock_guard lock(status_mutex_);
  inner_.state = PipelineState::Starting;
  return generation;
}

void Shared::retire() {
  // Takes a number that no worker is given, so the workers started so far are all stale until
  // begin hands out the next one.
  generation_.fetch_add(1);
}

// For the control side, which owns no generation. Its callers retire the workers first, so that no
// worker can overwrite this text afterwards.
void Shared::fail(std::string text) {
  const std::lock_guard lock(status_mutex_);
  inner_.state = PipelineState::Failed;
  inner_.last_error = std::move(text);
}

bool Shared::fail(std::uint64_t generation, std::string text) {
  const std::lock_guard lock(status_mutex_);
  // Looked up under the status mutex: a worker's write either lands before the control side's next
  // one, which replaces it, or finds itself stale and is refused.
  if (!current(generation)) return false;
  inner_.state = PipelineState::Failed;
  inner_.last_error = std::move(text);
  return true;
}

bool Shared::set_idle(std::uint64_t generation) {
  const std::lock_guard lock(status_mutex_);
  if (!current(generation)) return false;
  inner_.state = PipelineState::Idle;
  return true;
}

bool Shared::set_running(std::uint64_t generation, const std::string& camera_name) {
  const std::lock_guard lock(status_mutex_);
  // A refusal tells the worker that it was retired while starting, and it must then take its
  // devices down.
  if (!current(generation)) return false;
  log()->info("Virtual camera reading from {}", camera_name);
  inner_.camera_name = camera_name;
  inner_.state = PipelineState::Running;
  return true;
}

void Shared::set_last_error(std::uint64_t generation, std::string text) {
  const std::lock_guard lock(status_mutex_);
  // Unlike fail, this leaves the state alone.
  if (current(generation)) inner_.last_error = std::move(text);
}

// The counters move under the window's mutex, as reset_counters clears them: an increment of a
// worker that was current when it looked lands before a newer start's reset, never after it.
void Shared::record_sent(std::uint64_t generation, Clock::time_point now) {
  const std::lock_guard lock(window_mutex_);
  if (!current(generation)) return;
  frames_sent_.fetch_add(1, std::memory_order_relaxed);
  window_.record(now);
}

void Shared::record_dropped(std::uint64_t generation) {
  const std::lock_guard lock(window_mutex_);
  if (!current(generation)) return;
  frames_dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Shared::reset_counters() {
  {
    // The two mutexes are taken one after the other, never nested, here as in stopped and
    // snapshot, so there is no lock order to keep between them.
    const std::lock_guard lock(window_mutex_);
    frames_sent_.store(0, std::memory_order_relaxed);
    frames_dropped_.store(0, std::memory_order_relaxed);
    window_.clear();
  }
  const std::lock_guard lock(status_mutex_);
  inner_.camera_name.reset();
  inner_.last_error.reset();
}

// The frame counts are kept, so the totals of the ended run can be read until the next start or
// reset.
void Shared::stopped() {
  {
    const std::lock_guard lock(status_mutex_);
    inner_.state = PipelineState::Idle;
    inner_.camera_name.reset();
    inner_.last_error.reset();
  }
  const std::lock_guard lock(window_mutex_);
  window_.clear();
}

Snapshot Shared::snapshot(Clock::time_point now) {
  // The parts are read one after another, not as one instant: a counter may already include a
  // frame sent after the state was copied.
  Snapshot s;
  {
    const std::lock_guard lock(status_mutex_);
    s.state = inner_.state;
    s.camera_name = inner_.camera_name;
    s.last_error = inner_.last_error;
  }
  if (s.state == PipelineState::Running) {
    const std::lock_guard lock(window_mutex_);
    s.fps = window_.rate(now);
  }
  s.frames_sent = frames_sent_.load(std::memory_order_relaxed);
  s.frames_dropped = frames_dropped_.load(std::memory_order_relaxed);
  return s;
}

// --- signals ---

void Signals::send_ready(StartResult answer) {
  {
    const std::lock_guard lock(mutex_);
    // The first answer wins; later ones, and those after close_ready, are dropped.
    if (!ready_open_ || answer_) return;
    answer_ = std::move(answer);
  }
  // wait_ready and wait_done share this condition variable, so waking just one waiter could wake
  // the wrong one.
  changed_.notify_all();
}

void Signals::close_ready() {
  {
    const std::lock_guard lock(mutex_);
    ready_open_ = false;
  }
  changed_.notify_all();
}

void Signals::close_done() {
  {
    const std::lock_guard lock(mutex_);
    done_open_ = false;
  }
  changed_.notify_all();
}

std::optional<StartResult> Signals::wait_ready(std::chrono::nanoseconds timeout, bool& timed_out) {
  std::unique_lock lock(mutex_);
  // Three outcomes: an answer; none with timed_out set; none without it, when the worker ended
  // unanswered. wait_for returns the predicate's last value, so an answer that arrives right at
  // the deadline still counts.
  timed_out = !changed_.wait_for(lock, timeout, [&] { return answer_ || !ready_open_; });
  return answer_;
}

bool Signals::wait_done(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !done_open_; });
}

bool Signals::done() {
  const std::lock_guard lock(mutex_);
  return !done_open_;
}

bool Signals::answered() {
  const std::lock_guard lock(mutex_);
  return answer_.has_value();
}

// --- the worker ---

namespace {

// The virtual camera of one worker. The stream is shared by the workers of every generation: a
// worker stops it only while it is the one that started it last, otherwise it lets go and leaves
// the stream to the newer worker.
class Output {
 public:
  Output(std::unique_ptr<core::VirtualCamera> camera, Shared& shared, std::uint64_t generation)
      : camera_(std::move(camera)), shared_(shared), generation_(generation) {}
  ~Output() { finish(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  core::VirtualCamera& camera() { return *camera_; }

  // Starts the stream unless a newer worker exists by now (then there is nothing to start:
  // answers none).
  std::optional<core::DeviceResult> start() {
    // The check, the start and the note of ownership form one step under the device mutex.
    // Otherwise an older worker's finish could run in between and stop the stream that was just
    // started.
    const std::lock_guard lock(shared_.device_mutex());
    if (!shared_.current(generation_)) return std::nullopt;
    auto started = camera_->start({kWidth, kHeight, kFps});
    if (started) {
      shared_.stream_owner = generation_;
      started_ = true;
    }
    return started;
  }

  void finish() {
    // Makes a second call do nothing: run calls finish itself, and the destructor calls it again.
    if (!std::exchange(started_, false)) return;
    const std::lock_guard lock(shared_.device_mutex());
    // Say worker 1 outlives its stop, which retires it with number 2, and worker 3 then starts the
    // stream. When worker 1 ends, the owner is 3, so it releases its camera and the stream goes
    // on.
    if (shared_.stream_owner != generation_) {
      camera_->release();
      return;
    }
    shared_.stream_owner = 0;
    if (auto stopped = camera_->stop(); !stopped) {
      log()->warn("Stopping the virtual camera failed: {}", stopped.error().to_string());
    }
  }

 private:
  std::unique_ptr<core::VirtualCamera> camera_;
  Shared& shared_;
  std::uint64_t generation_;
  bool started_ = false;
};

}  // namespace

void Job::fail(std::string text) {
  // The status is written before the answer goes out, so a caller whose start has just failed
  // already finds Failed in a snapshot.
  shared->fail(generation, text);
  signals->send_ready(std::unexpected(std::move(text)));
}

void Job::run_guarded() {
  try {
    run();
  } catch (...) {
    fail("The camera pipeline stopped unexpectedly.");
  }
}

void Job::run() {
  const auto permission = devices->request_permission(timeouts.permission);
  if (!permission) return fail(permission.error());
  if (!*permission) {
    return fail(
        "Camera access was denied. Allow Orvanta under System Settings, Privacy & Security, "
        "Camera, then try again.");
  }
  if (stop->load()) {
    shared->set_idle(generation);
    return;
  }

  auto opened = devices->open_camera(camera_id, kWidth, kHeight, kFps);
  if (!opened) return fail("Could not open the camera: " + vcam::describe(opened.error()));
  // `opened` owns the camera until run returns. Output is declared later and so destroyed first,
  // ending the stream before the camera object goes.
  auto& camera = **opened;
  // A start that timed out while these steps waited must not bring the devices up after all.
  if (stop->load()) return;

  auto created = devices->create_virtual_camera("Orvanta Camera");
  if (!created) {
    return fail("Could not create the virtual camera: " + vcam::describe(created.error()));
  }
  Output output(std::move(*created), *shared, generation);

  // The real camera goes first, so one that cannot start never brings up the virtual stream.
  if (auto started = camera.start(); !started) {
    return fail("Could not start the camera: " + vcam::describe(started.error()));
  }
  // Two layers: an empty optional means that a newer worker exists, which is no failure to report;
  // an error inside it means that the device refused to start.
  const auto output_started = output.start();
  if (!output_started || stop->load()) {
    camera.stop();
    return;
  }
  if (!*output_started) {
    camera.stop();
    return fail("Could not start the virtual camera: " + vcam::describe(output_started->error()));
  }

  if (!shared->set_running(generation, camera.name())) {
    camera.stop();
    return;
  }
  // Sent only once the status says Running, so that start does not return success ahead of it.
  signals->send_ready({});

  const auto ended = frame_loop(camera, output.camera());

  camera.stop();
  // Finished explicitly rather than left to the destructor, so the stream is already down when the
  // status turns Failed or Idle.
  output.finish();
  if (ended) {
    shared->fail(generation, *ended);
    // start has had its answer from the send_ready above, so this one is dropped; the failure
    // shows through the status.
    signals->send_ready(std::unexpected(*ended));
  } else {
    shared->set_idle(generation);
  }
}

// --- control ---

Pipeline::Pipeline(SharedEngine engine)
    : Pipeline(std::move(engine), std::make_shared<SystemDevices>()) {}

Pipeline::Pipeline(SharedEngine engine, std::shared_ptr<Devices> devices, Timeouts timeouts)
    : devices_(std::move(devices)),
      engine_(std::move(engine)),
      shared_(std::make_shared<Shared>()),
      timeouts_(timeouts) {}

Pipeline::~Pipeline() {
  stop();
}

StartResult Pipeline::start(std::string_view camera_id) {
  // Held for the whole call, the wait for the worker included, so a stop or a second start waits
  // until this one is decided.
  const std::lock_guard slot(slot_mutex_);

  if (slot_) {
    // A worker that ended by itself stays in the slot until the next start or stop. Once it is
    // done, only the last few steps of its thread remain, so the join is short.
    if (!slot_->signals->done())
      return std::unexpected(std::string("The virtual camera is already on."));
    slot_->thread.join();
    slot_.reset();
  }

  const auto [width, height] = engine_->lock()->output_size();
  if (width != kWidth || height != kHeight) {
    // A worker left behind by an earlier stop must be stale before the failure is written, and the
    // reset clears what the last run left.
    shared_->retire();
    shared_->reset_counters();
    auto sentence = output_size_sentence(width, height);
    shared_->fail(sentence);
    return std::unexpected(std::move(sentence));
  }

  const auto generation = shared_->begin();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto signals = std::make_shared<Signals>();
  // The job shares ownership of what it uses, so a worker that is left behind can outlive this
  // Pipeline.
  auto job = std::make_unique<Job>(Job{std::string(camera_id), timeouts_, engine_, devices_,
                                       shared_, stop, signals, generation});

  std::thread thread;
  try {
    thread = std::thread([job = std::move(job), signals]() mutable {
      pthread_setname_np(pthread_self(), "virtual-camera");
      job->run_guarded();
      // done closes before ready, so when start learns that the worker ended without an answer,
      // the slot already counts as finished and a new start can replace it.
      signals->close_done();
      job.reset();
      signals->close_ready();
    });
  } catch (const std::system_error& e) {
    auto sentence = fmt::format("Could not start the camera thread: {}.", e.code().message());
    // The slot is still empty here, so a later start is not turned away.
    shared_->fail(generation, sentence);
    return std::unexpected(std::move(sentence));
  }
  slot_.emplace(Worker{signals, stop, std::move(thread)});

  bool timed_out = false;
  if (auto answer = signals->wait_ready(timeouts_.start, timed_out)) return *answer;
  if (timed_out) {
    // The worker stays in the slot and finishes by itself; being stale, it writes nothing more.
    stop->store(true);
    // Retired before the failure is written, or the worker could still replace it with Running.
    shared_->retire();
    std::string sentence = "Starting the camera took too long. Try again.";
    shared_->fail(sentence);
    return std::unexpected(std::move(sentence));
  }
  // The worker ended without an answer; a reason it left in the status is better than the general
  // sentence below.
  if (auto error = shared_->snapshot(Shared::Clock::now()).last_error) {
    return std::unexpected(std::move(*error));
  }
  return std::unexpected(std::string("The virtual camera could not start."));
}

void Pipeline::stop() {
  std::optional<Worker> worker;
  {
    const std::lock_guard slot(slot_mutex_);
    // Taken out under the mutex but waited for outside it, so a slow worker does not hold up the
    // next start, and a second stop finds nothing to do.
    worker = std::exchange(slot_, std::nullopt);
  }
  if (worker) {
    worker->stop->store(true);
    shared_->retire();
    // A join has no time limit, so it is made only once the worker reports done. Otherwise the
    // thread must be detached, because destroying a joinable std::thread ends the process.
    if (worker->signals->wait_done(timeouts_.stop)) {
      worker->thread.join();
    } else {
      log()->warn("The virtual camera worker did not stop in time; leaving it behind.");
      worker->thread.detach();
    }
  }
  // Runs even without a worker, so stop also clears a failure left by an earlier start.
  shared_->stopped();
}

Snapshot Pipeline::snapshot() {
  return shared_->snapshot(Shared::Clock::now());
}

void Pipeline::reset_counters() {
  shared_->reset_counters();
}

}  // namespace orvanta::desktop::pipeline
