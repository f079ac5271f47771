/*
 * Runs the camera pipeline against scripted devices and checks its states, messages, counters and
 * device call order. A test fills a Script with answers, Pipeline's worker calls the fake devices,
 * these note what they were asked in a Record, and the test compares that record with the status
 * snapshot and the captured log. Gates hold the worker at a chosen call, so a test can act while a
 * start or a frame is under way. The fakes keep references to the Script and Record, so both must
 * outlive the pipeline. The last tests run the system's own device code on the simulated platform
 * instead.
 */
#include "pipeline.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/core/log.h"
#include "orvanta/core/settings.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::desktop::pipeline {
namespace {

using namespace std::chrono_literals;
using core::OrvantaError;
using segmentation::Mask;
using segmentation::face::Sighting;
namespace person = segmentation::person;

// Waits for conditions that the worker makes true; the bound only keeps a broken build from
// hanging, it is never what a test checks.
constexpr auto kPatience = 120s;

// A door that callers wait at until the test opens it.
class Gate {
 public:
  // Counts the caller as arrived before it blocks, so wait_arrived() can return while the caller
  // is still held. Nothing sets open_ back to false, so a pass() after open() goes straight
  // through, and an open() that comes first is not lost.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    // Both sides share one condition variable but wait for different things, so everybody is woken
    // and tests its own predicate again.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false when nobody came within the patience, so callers have to assert the result
  // before they rely on the worker being held.
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return arrived_ > 0; });
  }
  // Asks without waiting. The time-out test uses it to find out whether the worker had reached the
  // gate by the time start() gave up.
  bool arrived() {
    const std::lock_guard lock(mutex_);
    return arrived_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

// What the substitute devices were asked, in order ("camera1.start", "vcam2.push", ...).
class Record {
 public:
  // Called from worker threads as well as from the test's own, hence the lock. The notification is
  // what wakes wait_count().
  void add(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Hands out a copy made under the lock, so a test can search it while a worker goes on adding
  // calls.
  std::vector<std::string> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // Calls other than pushes and detections, which the frame loop makes per frame.
  std::vector<std::string> steps() {
    auto all = calls();
    // The match is on parts of the text, so "face detector" is taken out along with "detect frame
    // 3". Tests that care about the making of the detector use count() instead.
    std::erase_if(all, [](const std::string& c) {
      return c.find(".push") != std::string::npos || c.find("detect") != std::string::npos;
    });
    return all;
  }
  // Compares whole texts: "vcam1.stop" is found, but a start has to be asked for with its format,
  // as in "vcam1.start 1280x720@30".
  int count(const std::string& call) {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Waits for the n-th such call; the patience runs from the latest one, so a slow build that
  // keeps making calls is waited for however long the count takes.
  bool wait_count(const std::string& call, int n) {
    std::unique_lock lock(mutex_);
    auto seen = std::count(calls_.begin(), calls_.end(), call);
    while (seen < n) {
      // Waits for any growth rather than for n itself, which is what renews the patience. With n =
      // 9 and 3 calls seen, a fourth call ends this wait, seen becomes 4 (or more, if several came
      // at once) and a new full wait begins.
      const bool moved = changed_.wait_for(
          lock, kPatience, [&] { return std::count(calls_.begin(), calls_.end(), call) > seen; });
      if (!moved) return false;
      seen = std::count(calls_.begin(), calls_.end(), call);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Gives all four bytes of each pixel the same value. The brightness weights 29, 150 and 77 add up
// to 256, so a frame filled with 128 also measures exactly 128. Tests use the timestamp as the
// frame's number.
core::VideoFrame uniform(std::uint8_t value, std::uint64_t timestamp) {
  auto frame = core::VideoFrame::new_bgra(kWidth, kHeight, timestamp);
  std::fill(frame.data.begin(), frame.data.end(), value);
  return frame;
}

using NextFrame = capture::Result<std::optional<core::VideoFrame>>;
using Push = std::expected<core::Delivery, OrvantaError>;

// What the substitute devices answer. `camera` is the worker's number (1 for the first camera
// opened), `n` the call's number from 1.
struct Script {
  // Asked anew at each permission request, so a test's function can also have side effects at that
  // moment, such as raising the stop flag in the Job test.
  std::function<std::expected<bool, std::string>()> permission = [] { return true; };
  // A null gate means no waiting. Gates are borrowed: a test declares its Gate before the
  // Pipeline, so that the worker is gone before the gate is destroyed.
  Gate* permission_gate = nullptr;
  // An error that is set is returned after the call has been recorded, so a failing step still
  // shows up in the list of steps.
  std::optional<OrvantaError> open_error;
  Gate* open_gate = nullptr;
  std::optional<OrvantaError> create_error;
  std::optional<OrvantaError> camera_start_error;
  std::optional<OrvantaError> output_start_error;
  Gate* output_start_gate = nullptr;
  // Frames: by default `frames` grey ones stamped 1, 2, 3 ..., then none.
  int frames = 0;
  std::uint8_t grey = 128;
  // Once set, this takes over completely and `frames` and `grey` no longer matter. It runs on the
  // worker's thread, so anything the test changes during the run must be atomic or behind a gate.
  std::function<NextFrame(int camera, int n)> next;
  std::function<Push(int camera, int n)> push = [](int, int) { return core::Delivery::Queued; };
  // No person model unless a mask answer is given.
  std::function<person::Result<Mask>(const core::VideoFrame&)> mask;
  std::optional<std::string> detector_error;
  // The default answer is a successful search that found nothing, which is different from a failed
  // search.
  std::function<person::Result<Sighting>()> detect = [] { return Sighting{}; };
};

class FakeCamera final : public capture::CameraCapture {
 public:
  FakeCamera(Script& script, Record& record, int index)
      : script_(script),
        record_(record),
        index_(index),
        prefix_("camera" + std::to_string(index)) {}
  // Recorded on destruction, apart from stop(), so tests can check that a device is stopped before
  // it is let go, and can wait until a worker has really released it.
  ~FakeCamera() override { record_.add(prefix_ + ".gone"); }

  capture::Result<void> start() override {
    record_.add(prefix_ + ".start");
    if (script_.camera_start_error) return std::unexpected(*script_.camera_start_error);
    return {};
  }
  // With frames = 5 and no `next`, calls 1 to 5 return frames stamped 1 to 5, and from the sixth
  // call on the camera reports that no frame came. That is not an error, so the run stays alive
  // until it is stopped.
  NextFrame next_frame(std::chrono::nanoseconds timeout) override {
    ++calls_;
    if (script_.next) return script_.next(index_, calls_);
    if (calls_ <= script_.frames) return uniform(script_.grey, static_cast<std::uint64_t>(calls_));
    // Uses up the time the caller allowed, as a camera without a new picture would. Returning at
    // once would make the frame loop spin.
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
  void stop() override { record_.add(prefix_ + ".stop"); }
  std::string name() const override { return "Desk Camera " + std::to_string(index_); }

 private:
  Script& script_;
  Record& record_;
  int index_;
  std::string prefix_;
  int calls_ = 0;
};

class FakeOutput final : public core::VirtualCamera {
 public:
  FakeOutput(Script& script, Record& record, int index)
      : script_(script), record_(record), index_(index), prefix_("vcam" + std::to_string(index)) {}
  ~FakeOutput() override { record_.add(prefix_ + ".gone"); }

  std::string name() const override { return "Orvanta Camera"; }
  // The format becomes part of the recorded text, so a wrong size or rate shows as a mismatch in
  // the step list. The record is made before the gate, so the start is already visible while it is
  // held there.
  core::DeviceResult start(const core::VideoFormat& format) override {
    record_.add(prefix_ + ".start " + std::to_string(format.width) + "x" +
                std::to_string(format.height) + "@" + std::to_string(format.fps));
    if (script_.output_start_gate) script_.output_start_gate->pass();
    if (script_.output_start_error) return std::unexpected(*script_.output_start_error);
    return {};
  }
  // Pushes are numbered from 1 for each output, which lets a script choose an answer by position.
  // The call is recorded before the script answers, so failed and dropped pushes are counted in
  // the record too.
  Push push_frame(const core::VideoFrame& frame) override {
    EXPECT_EQ(frame.width, kWidth);
    record_.add(prefix_ + ".push");
    return script_.push(index_, ++pushes_);
  }
  core::DeviceResult stop() override {
    record_.add(prefix_ + ".stop");
    return {};
  }
  // Kept apart from stop() in the record because the two mean different things for the stream: a
  // worker that has been replaced must release it and must not stop it.
  void release() override { record_.add(prefix_ + ".release"); }

 private:
  Script& script_;
  Record& record_;
  int index_;
  std::string prefix_;
  int pushes_ = 0;
};

class FakeModel final : public person::PersonSegmenter {
 public:
  explicit FakeModel(Script& script) : script_(script) {}
  person::Result<void> reset() override { return {}; }
  // Raw bytes are refused, so a pipeline that took this way instead of segment_frame() would show
  // up as model errors.
  person::Result<Mask> segment(std::span<const std::uint8_t>, person::Quality) override {
    return std::unexpected(person::Error::unsupported());
  }
  person::Result<Mask> segment_frame(const core::VideoFrame& frame,
                                     person::Quality quality) override {
    EXPECT_EQ(quality, person::Quality::Balanced);
    // Called without a check: person_model() makes a FakeModel only when `mask` is set, and
    // calling an empty std::function would throw.
    return script_.mask(frame);
  }

 private:
  Script& script_;
};

class FakeDetector final : public segmentation::face::FaceDetector {
 public:
  FakeDetector(Script& script, Record& record) : script_(script), record_(record) {}
  person::Result<Sighting> detect(std::span<const std::uint8_t>, bool, bool) override {
    return std::unexpected(person::Error::unsupported());
  }
  // Notes the frame's stamp and the extras asked for, hands before landmarks, for example "detect
  // frame 3 hands". The cadence test compares these texts exactly.
  person::Result<Sighting> detect_frame(const core::VideoFrame& frame, bool hands,
                                        bool landmarks) override {
    record_.add("detect frame " + std::to_string(frame.timestamp) + (hands ? " hands" : "") +
                (landmarks ? " landmarks" : ""));
    return script_.detect();
  }

 private:
  Script& script_;
  Record& record_;
};

class FakeDevices final : public Devices {
 public:
  FakeDevices(Script& script, Record& record) : script_(script), record_(record) {}

  std::expected<bool, std::string> request_permission(std::chrono::nanoseconds) override {
    record_.add("permission");
    if (script_.permission_gate) script_.permission_gate->pass();
    return script_.permission();
  }
  std::expected<std::unique_ptr<capture::CameraCapture>, OrvantaError> open_camera(
      std::string_view id, std::uint32_t width, std::uint32_t height, std::uint32_t fps) override {
    // The number is taken before the gate and the error check, so a failed opening uses one up as
    // well.
    const int index = ++cameras_;
    record_.add("open " + std::string(id) + " " + std::to_string(width) + "x" +
                std::to_string(height) + "@" + std::to_string(fps));
    // Holds only the first camera. One opened later passes even if the gate is still shut.
    if (script_.open_gate && index == 1) script_.open_gate->pass();
    if (script_.open_error) return std::unexpected(*script_.open_error);
    return std::make_unique<FakeCamera>(script_, record_, index);
  }
  std::expected<std::unique_ptr<core::VirtualCamera>, OrvantaError> create_virtual_camera(
      std::string name) override {
    record_.add("create " + name);
    if (script_.create_error) return std::unexpected(*script_.create_error);
    return std::make_unique<FakeOutput>(script_, record_, ++outputs_);
  }
  std::expected<std::unique_ptr<person::PersonSegmenter>, std::string> person_model() override {
    record_.add("person model");
    // The number handed over here ties a camera to its script answers and to its "camera1",
    // "camera2" entries in the record.
    if (!script_.mask) return std::unexpected(std::string("no model in this test"));
    return std::make_unique<FakeModel>(script_);
  }
  std::expected<std::unique_ptr<segmentation::face::FaceDetector>, std::string> face_detector()
      override {
    record_.add("face detector");
    // The request is recorded even when it fails, which is how a test can tell that a failing
    // detector is not asked for again.
    if (script_.detector_error) return std::unexpected(*script_.detector_error);
    return std::make_unique<FakeDetector>(script_, record_);
  }

 private:
  Script& script_;
  Record& record_;
  // Atomic because a worker left behind by a stop can still be alive while the next one opens its
  // own devices.
  std::atomic<int> cameras_{0};
  std::atomic<int> outputs_{0};
};

// The engine sits behind a lock and shared ownership because the test and the worker use it at the
// same time.
SharedEngine make_engine(core::Settings settings = {}) {
  return std::make_shared<Locked<engine::Engine>>(std::move(settings));
}

// Copies the settings, edits the copy and puts it back under one held lock, so the worker sees
// either the old settings or the new ones and no change made in between is lost.
void change_settings(const SharedEngine& engine, const std::function<void(core::Settings&)>& edit) {
  auto e = engine->lock();
  auto settings = e->settings();
  edit(settings);
  e->update_settings(settings);
}

// Ten seconds is far beyond what the fakes need, so a time-out does not interfere by accident. A
// test about a time-out copies this and shortens just the one it is about.
constexpr Timeouts kQuick{10s, 10s, 10s, 1ms};

// The members below outlive the pipelines, because a test holds its pipeline as a local that is
// destroyed before the fixture. googletest builds a new fixture for each test, so counters and
// records start empty.
class PipelineTest : public testing::Test {
 protected:
  std::unique_ptr<Pipeline> make(Timeouts timeouts = kQuick) {
    return std::make_unique<Pipeline>(engine, std::make_shared<FakeDevices>(script, record),
                                      timeouts);
  }
  // Starts and waits until the camera's frames have all been pushed.
  void run_frames(Pipeline& pipeline, int frames) {
    // Set before the start because the worker reads it without a lock once it runs. A failing
    // ASSERT here marks the test as failed and returns from this helper, not from the test that
    // called it.
    script.frames = frames;
    ASSERT_EQ(pipeline.start("cam-1"), StartResult{});
    ASSERT_TRUE(wait_counted(pipeline, static_cast<std::uint64_t>(frames)));
  }
  // Waits until `frames` pushes have been counted as sent or dropped.
  static bool wait_counted(Pipeline& pipeline, std::uint64_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const auto s = pipeline.snapshot();
      // Adds both counters because a failed push counts as dropped: 3 frames that all fail give 0
      // + 3. Looking at frames_sent alone would wait in vain there.
      if (s.frames_sent + s.frames_dropped >= frames) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  static bool wait_state(Pipeline& pipeline, PipelineState state) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Polls, so it suits states that last, such as Running or Failed. One that passes quickly
    // could be gone between two looks.
    while (pipeline.snapshot().state != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  Script script;
  Record record;
  CapturedLog log{"orvanta_desktop::pipeline"};
  SharedEngine engine = make_engine();
};

// --- pure parts ---

TEST(FpsMeter, CountsTheLastSecondsPushes) {
  using Clock = FpsMeter::Clock;
  struct Case {
    const char* name;
    std::vector<double> pushes;  // seconds
    double read_at;
    float fps;
  };
  // The expected rates are the gaps between the pushes still inside the window, divided by the
  // time from the oldest to the newest. Pushes at 0, 0.5 and 1 s read at 1 s give 2 gaps in 1 s,
  // so 2. Read at 1.5 s, the first has left and 1 gap in 0.5 s gives 2 again. One push, or two at
  // the same instant, span no time and give 0.
  const Case kCases[] = {
      {"three over one second", {0.0, 0.5, 1.0}, 1.0, 2.0f},
      {"one instant", {0.0}, 0.0, 0.0f},
      {"two at the same instant", {0.3, 0.3}, 0.3, 0.0f},
      {"an instant exactly 1 s old stays", {0.0, 1.0}, 1.0, 1.0f},
      {"older instants leave when read", {0.0, 0.5, 1.0}, 1.5, 2.0f},
      {"all too old", {0.0, 0.1}, 5.0, 0.0f},
      {"none", {}, 1.0, 0.0f},
  };
  // Every instant is computed from one base and handed in, so nothing sleeps and the machine's
  // speed has no influence.
  const auto t0 = Clock::now();
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FpsMeter meter;
    for (const double s : c.pushes) meter.record(at(s));
    EXPECT_FLOAT_EQ(meter.rate(at(c.read_at)), c.fps);
  }
}

TEST(SharedStatus, RateOnlyWhileRunning) {
  Shared shared;
  const auto t0 = Shared::Clock::now();
  const auto generation = shared.begin();
  // The frames are recorded while the state is still Starting. They are kept and counted, but the
  // rate reads 0 until set_running(); then the same three stamps give 2 gaps in 1 s.
  for (const auto ms : {0, 500, 1000})
    shared.record_sent(generation, t0 + std::chrono::milliseconds(ms));
  EXPECT_EQ(shared.snapshot(t0 + 1s).fps, 0.0f);  // Starting
  ASSERT_TRUE(shared.set_running(generation, "Desk Camera"));
  const auto running = shared.snapshot(t0 + 1s);
  EXPECT_FLOAT_EQ(running.fps, 2.0f);
  EXPECT_EQ(running.frames_sent, 3u);
  EXPECT_EQ(running.camera_name, "Desk Camera");
}

TEST(SharedStatus, AStaleWorkerWritesNothing) {
  Shared shared;
  const auto old = shared.begin();
  // The second begin() makes the first generation stale, as happens when a new worker follows one
  // that is still finishing. Writes that bear the old number must leave no trace.
  const auto now = shared.begin();
  EXPECT_FALSE(shared.current(old));
  EXPECT_FALSE(shared.fail(old, "old failure"));
  EXPECT_FALSE(shared.set_running(old, "Old Camera"));
  EXPECT_FALSE(shared.set_idle(old));
  shared.set_last_error(old, "old push error");
  shared.record_sent(old, Shared::Clock::now());
  shared.record_dropped(old);
  const auto s = shared.snapshot(Shared::Clock::now());
  EXPECT_EQ(s.state, PipelineState::Starting);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.camera_name, std::nullopt);
  EXPECT_EQ(s.frames_sent, 0u);
  EXPECT_EQ(s.frames_dropped, 0u);
  // The current generation can still write, so the refusals above come from the number and not
  // from the state.
  EXPECT_TRUE(shared.set_running(now, "New Camera"));
}

TEST(OutputSizeSentence, NamesBothSizesWithTheMultiplicationSign) {
  EXPECT_EQ(output_size_sentence(1920, 1080),
            "The output size is set to 1920 \u00d7 1080, but the virtual camera is fixed at "
            "1280 \u00d7 720. Set the output size back to 1280 \u00d7 720.");
}

TEST(Brightness, SamplesEverySixteenthPixelInsideTheBuffer) {
  // Takes the byte count separately from the size, so a frame can claim more pixels than its
  // buffer holds.
  auto frame_of = [](std::uint32_t w, std::uint32_t h, std::size_t bytes, std::uint8_t value) {
    core::VideoFrame f;
    f.width = w;
    f.height = h;
    f.stride = std::size_t{w} * 4;
    f.data.assign(bytes, value);
    return f;
  };
  // Grey 128 rows with the sampled pixels of row 16 set to white.
  auto two_rows = frame_of(32, 17, 32 * 4 * 17, 128);
  // Columns 0 and 16 of row 16 are the only samples there. With the two in row 0 that makes four,
  // and the mean is (128 + 128 + 255 + 255) / 4 = 191.5. A walk that read other pixels would come
  // out lower.
  for (std::size_t x = 0; x < 32; x += 16) {
    std::fill_n(two_rows.data.begin() + 16 * 32 * 4 + x * 4, 4, 255);
  }
  // Only one row of pixels behind a 1280-pixel frame: every sample lies in row 0.
  auto short_buffer = frame_of(1280, 720, 1280 * 4, 200);
  // The last sampled pixel's red byte is one past the end: it is not used.
  auto cut_red = frame_of(17, 1, 16 * 4 + 2, 100);
  cut_red.data[0] = 0;
  cut_red.data[1] = 0;
  cut_red.data[2] = 0;
  struct Case {
    const char* name;
    core::VideoFrame frame;
    double value;
  };
  const Case kCases[] = {
      {"uniform grey 128", uniform(128, 0), 128},
      {"uniform white", uniform(255, 0), 255},
      {"uniform black", uniform(0, 0), 0},
      {"unsampled pixels do not count", two_rows, (128.0 + 128 + 255 + 255) / 4},
      {"rows beyond the buffer stop the walk", short_buffer, 200},
      {"a red byte outside the buffer", cut_red, 0},
      {"no pixels", frame_of(0, 0, 0, 0), 0},
      {"a stride past the end",
       [] {
         core::VideoFrame f = uniform(90, 0);
         // Row 0 is complete, but row 16 would begin far behind the end, so only row 0 is measured
         // and the result is still 90.
         f.stride = f.data.size();
         return f;
       }(),
       90},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(brightness(c.frame), c.value);
  }
  // The weights: pure blue, green and red.
  auto coloured = [&](std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    auto f = frame_of(1, 1, 4, 0);
    f.data = {b, g, r, 255};
    return brightness(f);
  };
  // The single colours give 28, 149 and 76, which add up to 253, yet uniform white measures 255.
  // The shift therefore has to come after the three products are added, not after each one.
  EXPECT_EQ(coloured(255, 0, 0), (29 * 255) >> 8);
  EXPECT_EQ(coloured(0, 255, 0), (150 * 255) >> 8);
  EXPECT_EQ(coloured(0, 0, 255), (77 * 255) >> 8);
}

TEST(DescribeBackground, EachMode) {
  using B = core::BackgroundMode;
  EXPECT_EQ(describe_background(B{B::None{}}), "none");
  EXPECT_EQ(describe_background(B{B::Blur{18}}), "blur 18");
  // The braces in the name must come out as they went in, so the name may only be inserted as text
  // and not be read as a format string.
  EXPECT_EQ(describe_background(B{B::Replace{"window:beach {1}"}}), "replace (window:beach {1})");
}

TEST(Coverage, ShareOfPersonBytes) {
  struct Case {
    Mask mask;
    double share;
  };
  // The share is the sum of the mask bytes over 255 times their number: 255 + 0 + 255 + 0 over
  // 1020 is 0.5, and a single 51 is 0.2. A mask without bytes gives 0 instead of dividing by zero.
  const Case kCases[] = {
      {Mask{{}, 0, 0}, 0.0},           {Mask::full(4, 2), 1.0},
      {Mask{{0, 0, 0, 0}, 2, 2}, 0.0}, {Mask{{255, 0, 255, 0}, 2, 2}, 0.5},
      {Mask{{51}, 1, 1}, 0.2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mask.data.size());
    EXPECT_DOUBLE_EQ(coverage(c.mask), c.share);
  }
}

TEST(StatsLine, ExactFormat) {
  struct Case {
    Stats stats;
    const char* line;
  };
  // Brightness and person share are stored as sums and divided when the line is made. The
  // brightness sum is over 150 frames and is rounded, so 126.6 prints as 127. The share is divided
  // by the number of masks: 0.5 over 4 gives 12.5% and 1.0 over 3 gives 33.3%. With no masks it
  // prints 0.0%.
  const Case kCases[] = {
      {{1280, 720, 128.0 * 150, "none", 0, 0, 0},
       "Last 150 frames: 1280x720, brightness 128/255, background none, masks 0, person 0.0% of "
       "the picture, model errors so far 0"},
      {{640, 480, 126.6 * 150, "blur 12", 4, 0.5, 3},
       "Last 150 frames: 640x480, brightness 127/255, background blur 12, masks 4, person 12.5% "
       "of the picture, model errors so far 3"},
      {{1280, 720, 0, "unknown", 3, 1.0, 0},
       "Last 150 frames: 1280x720, brightness 0/255, background unknown, masks 3, person 33.3% of "
       "the picture, model errors so far 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stats_line(c.stats), c.line);
  }
}

// Zero has no bit set and is not worth a line. The highest bit is tried as well, since it would be
// the sign bit if the test were done with signed numbers.
TEST(LogWorthy, PowersOfTwo) {
  std::vector<std::uint32_t> worthy;
  for (std::uint32_t n = 0; n <= 20; ++n) {
    if (log_worthy(n)) worthy.push_back(n);
  }
  EXPECT_EQ(worthy, (std::vector<std::uint32_t>{1, 2, 4, 8, 16}));
  EXPECT_TRUE(log_worthy(0x8000'0000u));
}

// --- the start road ---

TEST_F(PipelineTest, StartsReadsAndStops) {
  auto pipeline = make();
  // Once this returns, all 5 frames are counted and the camera has nothing more to give, so the
  // exact counts below cannot change.
  run_frames(*pipeline, 5);
  const auto running = pipeline->snapshot();
  EXPECT_EQ(running.state, PipelineState::Running);
  EXPECT_EQ(running.camera_name, "Desk Camera 1");
  EXPECT_EQ(running.last_error, std::nullopt);
  EXPECT_EQ(running.frames_sent, 5u);
  EXPECT_EQ(running.frames_dropped, 0u);
  pipeline->stop();
  const auto stopped = pipeline->snapshot();
  EXPECT_EQ(stopped.state, PipelineState::Idle);
  EXPECT_EQ(stopped.camera_name, std::nullopt);
  // The counters survive the stop although the camera's name is cleared.
  EXPECT_EQ(stopped.frames_sent, 5u);
  // The order matters: the model is asked for only after both devices have started, the camera
  // stops before the virtual camera it feeds, and the objects go in the reverse order of their
  // making. The missing model does not end the run.
  EXPECT_EQ(record.steps(), (std::vector<std::string>{
                                "permission", "open cam-1 1280x720@30", "create Orvanta Camera",
                                "camera1.start", "vcam1.start 1280x720@30", "person model",
                                "camera1.stop", "vcam1.stop", "vcam1.gone", "camera1.gone"}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Virtual camera reading from Desk Camera 1"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Virtual camera running; person model: none"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "No person model for the virtual camera: no model in this test"),
            lines.end());
}

// The steps show how much has to be undone at each point. A camera that was opened but not started
// is only let go, and one that was started is also stopped. A virtual camera whose start failed is
// let go without a stop.
TEST_F(PipelineTest, EachFailingStartStepHasItsSentence) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    const char* sentence;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> kOpened = {"permission", "open cam-1 1280x720@30"};
  auto with = [&](std::vector<std::string> more) {
    auto all = kOpened;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case kCases[] = {
      {"permission denied",
       [](Script& s) { s.permission = [] { return false; }; },
       "Camera access was denied. Allow Orvanta under System Settings, Privacy & Security, "
       "Camera, then try again.",
       {"permission"}},
      {"permission with no answer",
       [](Script& s) {
         s.permission = [] {
           return std::expected<bool, std::string>(
               std::unexpected("Timed out waiting for camera permission."));
         };
       },
       "Timed out waiting for camera permission.",
       {"permission"}},
      {"camera not found",
       [](Script& s) {
         s.open_error = OrvantaError::invalid_input("camera \"cam-1\" was not found");
       },
       "Could not open the camera: camera \"cam-1\" was not found", kOpened},
      {"no virtual camera on this system",
       [](Script& s) { s.create_error = OrvantaError::unsupported("CoreMediaIO"); },
       "Could not create the virtual camera: not available on this system yet (CoreMediaIO)",
       with({"create Orvanta Camera", "camera1.gone"})},
      {"virtual camera backend failure",
       [](Script& s) { s.create_error = OrvantaError::backend("no object store"); },
       "Could not create the virtual camera: no object store",
       with({"create Orvanta Camera", "camera1.gone"})},
      {"camera does not start",
       [](Script& s) { s.camera_start_error = OrvantaError::backend("the camera did not start."); },
       "Could not start the camera: the camera did not start.",
       with({"create Orvanta Camera", "camera1.start", "vcam1.gone", "camera1.gone"})},
      {"virtual camera does not start: the camera is stopped first",
       [](Script& s) {
         s.output_start_error = OrvantaError::backend("Orvanta Camera is not installed");
       },
       "Could not start the virtual camera: Orvanta Camera is not installed",
       with({"create Orvanta Camera", "camera1.start", "vcam1.start 1280x720@30", "camera1.stop",
             "vcam1.gone", "camera1.gone"})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    c.setup(script);
    // Each case gets its own record, so the steps of one are not mixed with those of another. The
    // script is shared and may be replaced only because the previous case's worker has been
    // joined.
    Record fresh;
    auto pipeline =
        std::make_unique<Pipeline>(engine, std::make_shared<FakeDevices>(script, fresh), kQuick);
    EXPECT_EQ(pipeline->start("cam-1"), std::unexpected(std::string(c.sentence)));
    const auto s = pipeline->snapshot();
    EXPECT_EQ(s.state, PipelineState::Failed);
    EXPECT_EQ(s.last_error, c.sentence);
    // Has to come before the comparison: the "gone" entries are written as the worker lets go of
    // its devices, and only the join makes sure that they are all there.
    pipeline.reset();  // joins the worker
    EXPECT_EQ(fresh.steps(), c.steps);
  }
}

TEST_F(PipelineTest, AnOutputSizeOtherThanTheCamerasFailsWithoutAThread) {
  change_settings(engine, [](core::Settings& s) {
    s.output_width = 1920;
    s.output_height = 1080;
  });
  auto pipeline = make();
  const auto sentence = output_size_sentence(1920, 1080);
  EXPECT_EQ(pipeline->start("cam-1"), std::unexpected(sentence));
  EXPECT_EQ(pipeline->snapshot().state, PipelineState::Failed);
  EXPECT_EQ(pipeline->snapshot().last_error, sentence);
  // Not even the permission was asked for, so the size is checked before the pipeline touches a
  // device.
  EXPECT_EQ(record.calls(), std::vector<std::string>{});
}

TEST_F(PipelineTest, AStartWhileRunningIsRefusedAndAFinishedWorkerMakesRoom) {
  // Atomic because the test sets it while the worker reads it between frames.
  std::atomic<bool> camera_fails{false};
  script.next = [&camera_fails](int camera, int n) -> NextFrame {
    if (n <= 3) return uniform(128, static_cast<std::uint64_t>(n));
    if (camera == 1 && camera_fails.load()) {
      return std::unexpected(OrvantaError::backend("the camera is not started"));
    }
    std::this_thread::sleep_for(1ms);
    return std::nullopt;
  };
  script.push = [](int camera, int n) -> Push {
    // The third push of the first run fails, which leaves 2 sent, 1 dropped and the text "queue
    // gone". These traces let the test see that a refused start changes nothing in the status.
    if (camera == 1 && n == 3) return std::unexpected(OrvantaError::backend("queue gone"));
    return core::Delivery::Queued;
  };
  auto pipeline = make();
  ASSERT_EQ(pipeline->start("cam-1"), StartResult{});
  ASSERT_TRUE(wait_counted(*pipeline, 3));
  const auto before = pipeline->snapshot();
  EXPECT_EQ(pipeline->start("cam-2"),
            std::unexpected(std::string("The virtual camera is already on.")));
  const auto after = pipeline->snapshot();
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.last_error, "queue gone");
  EXPECT_EQ(after.frames_sent, 2u);
  EXPECT_EQ(after.frames_dropped, 1u);
  // The refused start did not reach the devices: only the first one asked for permission.
  EXPECT_EQ(record.count("permission"), 1);

  // The worker ends by itself on a capture error; the next start joins it and begins afresh.
  camera_fails = true;
  ASSERT_TRUE(wait_state(*pipeline, PipelineState::Failed));
  // The second run uses camera and output number 2, for which the script has no failures. All 3
  // frames are sent and the old error text and drop count are gone.
  EXPECT_EQ(pipeline->start("cam-2"), StartResult{});
  ASSERT_TRUE(wait_counted(*pipeline, 3));
  const auto fresh = pipeline->snapshot();
  EXPECT_EQ(fresh.state, PipelineState::Running);
  EXPECT_EQ(fresh.last_error, std::nullopt);
  EXPECT_EQ(fresh.frames_dropped, 0u);
  EXPECT_EQ(fresh.frames_sent, 3u);
}

TEST_F(PipelineTest, ACaptureErrorMidRunFailsAfterStoppingBothDevices) {
  script.next = [](int, int n) -> NextFrame {
    if (n <= 4) return uniform(128, static_cast<std::uint64_t>(n));
    return std::unexpected(OrvantaError::backend("the camera is not started"));
  };
  auto pipeline = make();
  ASSERT_EQ(pipeline->start("cam-1"), StartResult{});
  ASSERT_TRUE(wait_state(*pipeline, PipelineState::Failed));
  const auto s = pipeline->snapshot();
  EXPECT_EQ(s.last_error, "The camera stopped sending pictures: the camera is not started");
  EXPECT_EQ(s.frames_sent, 4u);
  // The Failed state can be seen before the worker has let go of its devices. The camera goes
  // last, so once it is gone the four closing steps are complete.
  ASSERT_TRUE(record.wait_count("camera1.gone", 1));
  const auto steps = record.steps();
  const std::vector<std::string> tail(steps.end() - 4, steps.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"camera1.stop", "vcam1.stop", "vcam1.gone", "camera1.gone"}));
}

TEST_F(PipelineTest, AnExceptionInTheWorkerIsTheCatchAllSentence) {
  // The exception leaves next_frame() on the worker's thread. It has to be caught there, since one
  // that escaped a std::thread would end the whole process. The text "boom" does not reach the
  // status.
  script.next = [](int, int) -> NextFrame { throw std::runtime_error("boom"); };
  auto pipeline = make();
  ASSERT_EQ(pipeline->start("cam-1"), StartResult{});
  ASSERT_TRUE(wait_state(*pipeline, PipelineState::Failed));
  EXPECT_EQ(pipeline->snapshot().last_error, "The camera pipeline stopped unexpectedly.");
  ASSERT_TRUE(record.wait_count("vcam1.gone", 1));
  EXPECT_EQ(record.count("vcam1.stop"), 1);  // the stream it started is stopped on the way out
}

TEST_F(PipelineTest, StopWithoutAWorkerClearsTextsAndKeepsCounters) {
  script.push = [](int, int) -> Push { return std::unexpected(OrvantaError::backend("full")); };
  auto pipeline = make();
  // Three failed pushes are too few to end the run, so the first stop meets a live worker and the
  // second finds none.
  run_frames(*pipeline, 3);
  pipeline->stop();
  pipeline->stop();
  const auto s = pipeline->snapshot();
  EXPECT_EQ(s.state, PipelineState::Idle);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.camera_name, std::nullopt);
  EXPECT_EQ(s.frames_dropped, 3u);
}

// --- pushes ---

TEST_F(PipelineTest, PushOutcomes) {
  // An empty value stands for a push that returns an error, so each case below can be written as a
  // plain list of outcomes.
  const auto kFail = std::optional<core::Delivery>();
  const auto kQueued = std::optional(core::Delivery::Queued);
  const auto kDropped = std::optional(core::Delivery::Dropped);
  auto repeat = [](std::optional<core::Delivery> d, int n) {
    return std::vector<std::optional<core::Delivery>>(static_cast<std::size_t>(n), d);
  };
  auto join = [](std::vector<std::vector<std::optional<core::Delivery>>> parts) {
    std::vector<std::optional<core::Delivery>> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::string kStopped = "The virtual camera stopped accepting pictures: queue refused";
  struct Case {
    const char* name;
    std::vector<std::optional<core::Delivery>> pushes;
    PipelineState state;
    std::uint64_t sent;
    std::uint64_t dropped;
    std::optional<std::string> last_error;
  };
  // The run ends at the 30th failure without a success in between. In the fourth case 29 failures,
  // 5 drops and 1 failure make 30 failures, so it fails with 35 dropped. In the last case the
  // success sets the count back to zero and the 29 that follow are not enough: 29 + 2 + 29 = 60
  // dropped and 1 sent.
  const Case kCases[] = {
      {"30 failures in a row end the run", repeat(kFail, 30), PipelineState::Failed, 0, 30,
       kStopped},
      {"29 failures and a success keep it running; the last error stays",
       join({repeat(kFail, 29), repeat(kQueued, 1), repeat(kFail, 29)}), PipelineState::Running, 1,
       58, "queue refused"},
      {"dropped frames are neither sent nor failures", repeat(kDropped, 40), PipelineState::Running,
       0, 40, std::nullopt},
      {"drops between failures neither add to the run nor reset it",
       join({repeat(kFail, 29), repeat(kDropped, 5), repeat(kFail, 1)}), PipelineState::Failed, 0,
       35, kStopped},
      {"a success after drops resets the run",
       join({repeat(kFail, 29), repeat(kDropped, 2), repeat(kQueued, 1), repeat(kFail, 29)}),
       PipelineState::Running, 1, 60, "queue refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    Record fresh;
    // As many frames as listed outcomes, so the lookup below stays in range: push n reads entry n
    // - 1.
    script.frames = static_cast<int>(c.pushes.size());
    script.push = [&c](int, int n) -> Push {
      const auto& d = c.pushes.at(static_cast<std::size_t>(n - 1));
      if (!d) return std::unexpected(OrvantaError::backend("queue refused"));
      return *d;
    };
    Pipeline pipeline(engine, std::make_shared<FakeDevices>(script, fresh), kQuick);
    ASSERT_EQ(pipeline.start("cam-1"), StartResult{});
    ASSERT_TRUE(wait_counted(pipeline, c.pushes.size()));
    if (c.state == PipelineState::Failed) {
      // The last push is counted before the worker has finished failing, so the state needs a wait
      // of its own.
      ASSERT_TRUE(wait_state(pipeline, c.state));
    }
    const auto s = pipeline.snapshot();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.frames_sent, c.sent);
    EXPECT_EQ(s.frames_dropped, c.dropped);
    EXPECT_EQ(s.last_error, c.last_error);
    if (c.sent == 0) {
      // Drops and failures do not feed the rate.
      EXPECT_EQ(s.fps, 0.0f);
    }
  }
}

// --- timelines ---

TEST_F(PipelineTest, AStopWaitsForTheStartThatRuns) {
  Gate permission;
  script.permission_gate = &permission;
  script.frames = 2;
  auto pipeline = make();
  std::optional<StartResult> started;
  std::thread starter([&] { started = pipeline->start("cam-1"); });
  // From here the worker is held inside the permission request, so the start cannot finish until
  // the test opens the gate, and the stop below is sure to come in the middle of it.
  ASSERT_TRUE(permission.wait_arrived());
  // The steps made when the stop returns: the start's own must be among them, before the stop's.
  // (Which thread notes its return first is the scheduler's choice, so the returns themselves
  // are not compared.)
  std::vector<std::string> steps_at_stop;
  std::thread stopper([&] {
    pipeline->stop();
    // Copied on the stopping thread as soon as stop() returns, so it holds what had been done by
    // then and nothing that came later.
    steps_at_stop = record.steps();
  });
  std::this_thread::sleep_for(20ms);  // gives a stop that does not wait the chance to finish first
  EXPECT_EQ(pipeline->snapshot().state, PipelineState::Starting);  // status reads never wait
  permission.open();
  starter.join();
  stopper.join();
  // Both threads have been joined, so their results can be read here without a lock.
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, StartResult{});
  const auto at = [&](const std::string& step) {
    return std::find(steps_at_stop.begin(), steps_at_stop.end(), step) - steps_at_stop.begin();
  };
  EXPECT_LT(at("vcam1.start 1280x720@30"), at("vcam1.stop"));
  // A step that is missing is found at the end of the list. This line rules that out for the stop,
  // and with the line above the start must then be present too.
  EXPECT_LT(at("vcam1.stop"), std::ssize(steps_at_stop));
  EXPECT_EQ(pipeline->snapshot().state, PipelineState::Idle);
  EXPECT_EQ(record.count("vcam1.stop"), 1);
  EXPECT_EQ(record.count("camera1.gone"), 1);
}

TEST_F(PipelineTest, AStartThatTimesOutStaysFailedAndBringsNoDeviceUp) {
  struct Case {
    const char* name;
    // A pointer to a Script member, so one test body can place its gate at any of the three
    // waiting points.
    Gate* Script::*gate;
    std::vector<std::string> after_release;  // the worker's steps once it goes on
  };
  const Case kCases[] = {
      {"waiting for permission: the stop is seen right after it", &Script::permission_gate, {}},
      {"opening the camera", &Script::open_gate, {"camera1.gone"}},
      {"starting the virtual camera",
       &Script::output_start_gate,
       {"camera1.stop", "vcam1.stop", "vcam1.gone", "camera1.gone"}},
  };
  // The worker's later steps depend on where it was held. After the permission it does nothing
  // more. A camera that opens late is let go without being started. A virtual camera that starts
  // late is stopped along with the camera, because both are running by then.
  const std::string kTooLong = "Starting the camera took too long. Try again.";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The start's time-out must end it while the worker waits at the gate. On a loaded machine
    // the worker may not get there in time (a stale worker stops before the gate): such a try is
    // made again with four times the time-out.
    for (auto start_timeout = std::chrono::nanoseconds(100ms);; start_timeout *= 4) {
      // The tries use 0.1, 0.4, 1.6, 6.4, 25.6 and 102.4 s. The next would be 409.6 s, which is
      // beyond the patience, so the loop ends with a message instead of going on.
      ASSERT_LT(start_timeout, kPatience) << "the worker never reached the gate in time";
      script = Script{};
      script.frames = 5;
      Gate gate;
      // The gate, record and script must outlive the worker. The pipeline is declared after the
      // gate and the record and is destroyed first, and the script is replaced only at the start
      // of the next try.
      script.*c.gate = &gate;
      Record fresh;
      Timeouts timeouts = kQuick;
      timeouts.start = start_timeout;
      Pipeline pipeline(engine, std::make_shared<FakeDevices>(script, fresh), timeouts);
      EXPECT_EQ(pipeline.start("cam-1"), std::unexpected(kTooLong));
      if (!gate.arrived()) {
        // Opened before the stop so that a worker that still arrives is not held there while the
        // pipeline waits for it.
        gate.open();
        pipeline.stop();
        continue;
      }
      const auto before = fresh.steps();
      // The status already says Failed, but the worker still exists, and a new start is refused
      // for as long as it does.
      EXPECT_EQ(pipeline.start("cam-1"),
                std::unexpected(std::string("The virtual camera is already on.")));
      gate.open();
      // The late worker ends by itself: once it has, a new start is taken.
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      StartResult again;
      while ((again = pipeline.start("cam-1")) ==
             std::unexpected(std::string("The virtual camera is already on."))) {
        // While the late worker winds down, its own outcome must not replace the time-out that the
        // user was told about.
        EXPECT_EQ(pipeline.snapshot().state, PipelineState::Failed);
        EXPECT_EQ(pipeline.snapshot().last_error, kTooLong);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
      }
      auto steps = fresh.steps();
      // What the late worker did between the release and the new start.
      const auto first_new =
          std::find(steps.begin() + static_cast<long>(before.size()), steps.end(), "permission");
      EXPECT_EQ(
          std::vector<std::string>(steps.begin() + static_cast<long>(before.size()), first_new),
          c.after_release);
      pipeline.stop();
      break;
    }
  }
}

TEST_F(PipelineTest, AWorkerLeftBehindByAStopWritesNothingOfTheNewOnes) {
  Gate stuck;
  script.next = [&stuck](int camera, int n) -> NextFrame {
    // The first worker sends 2 frames and is held in its third read. When released it gets an
    // error, which would set Failed and a text if it could still write to the status.
    if (camera == 1 && n == 3) {
      stuck.pass();  // a frame that takes ages, and then the camera fails
      return std::unexpected(OrvantaError::backend("the camera is not started"));
    }
    if (n <= 5) return uniform(128, static_cast<std::uint64_t>(n));
    std::this_thread::sleep_for(1ms);
    return std::nullopt;
  };
  Timeouts timeouts = kQuick;
  // Short enough that the stop gives up on the held worker. The start time-out stays long, so both
  // starts succeed.
  timeouts.stop = 5ms;
  auto pipeline = make(timeouts);
  ASSERT_EQ(pipeline->start("cam-1"), StartResult{});
  ASSERT_TRUE(stuck.wait_arrived());
  pipeline->stop();
  EXPECT_EQ(log.lines_starting("The virtual camera worker did not stop in time").size(), 1u);
  EXPECT_EQ(pipeline->snapshot().state, PipelineState::Idle);

  // Unlike after a timed-out start, the pipeline takes a new start here although the old worker is
  // still alive, because the stop has already let go of it.
  ASSERT_EQ(pipeline->start("cam-2"), StartResult{});
  ASSERT_TRUE(wait_counted(*pipeline, 5));
  stuck.open();
  // The old worker must have finished completely before the status is read, or the checks below
  // could pass merely because it had not yet tried to write.
  ASSERT_TRUE(record.wait_count("vcam1.gone", 1));
  ASSERT_TRUE(record.wait_count("camera1.gone", 1));

  const auto s = pipeline->snapshot();
  EXPECT_EQ(s.state, PipelineState::Running);
  EXPECT_EQ(s.camera_name, "Desk Camera 2");
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.frames_sent, 5u);
  EXPECT_EQ(s.frames_dropped, 0u);
  // The old worker let go of the stream the new one feeds instead of stopping it.
  EXPECT_EQ(record.count("vcam1.release"), 1);
  EXPECT_EQ(record.count("vcam1.stop"), 0);
  // Both pushes are from before it was held; it sent nothing after the second worker had taken
  // over.
  EXPECT_EQ(record.count("vcam1.push"), 2);
  // With this short stop time-out the newer worker may be left behind too; either way it is the
  // stream's owner and stops it on its way out.
  pipeline->stop();
  ASSERT_TRUE(record.wait_count("camera2.gone", 1));
  EXPECT_EQ(record.count("vcam2.stop"), 1);
}

TEST_F(PipelineTest, AChangedOutputSizeEndsTheRunAtTheNextFrame) {
  Gate changed;
  script.next = [&](int, int n) -> NextFrame {
    // The worker waits inside the third read, so the settings change lands after exactly 2 pushes.
    // The third frame is read but must not be pushed, although the camera still has more to give.
    if (n == 3) changed.pass();
    if (n <= 6) return uniform(128, static_cast<std::uint64_t>(n));
    std::this_thread::sleep_for(1ms);
    return std::nullopt;
  };
  auto pipeline = make();
  ASSERT_EQ(pipeline->start("cam-1"), StartResult{});
  ASSERT_TRUE(changed.wait_arrived());
  change_settings(engine, [](core::Settings& s) {
    s.output_width = 640;
    s.output_height = 360;
  });
  changed.open();
  ASSERT_TRUE(wait_state(*pipeline, PipelineState::Failed));
  EXPECT_EQ(pipeline->snapshot().last_error, output_size_sentence(640, 360));
  EXPECT_EQ(record.count("vcam1.push"), 2);
}

// --- the frame loop ---

TEST_F(PipelineTest, FaceSearchCadence) {
  struct Case {
    const char* name;
    std::function<void(core::Settings&)> edit;
    std::vector<std::string> searches;
  };
  // Lighting counts as on only above 0.001. Features other than eye contact make do with a search
  // on every third frame, so 9 frames give searches at 3, 6 and 9. Eye contact needs landmarks on
  // each frame, which makes 9 searches.
  const Case kCases[] = {
      {"lighting at its off threshold",
       [](core::Settings& s) { s.appearance.orvanta_light = 0.001f; },
       {}},
      {"lighting just above it",
       [](core::Settings& s) { s.appearance.orvanta_light = 0.0011f; },
       {"detect frame 3", "detect frame 6", "detect frame 9"}},
      {"auto-frame",
       [](core::Settings& s) { s.framing.auto_frame = true; },
       {"detect frame 3", "detect frame 6", "detect frame 9"}},
      {"show-and-tell asks for hands",
       [](core::Settings& s) { s.framing.show_and_tell = true; },
       {"detect frame 3 hands", "detect frame 6 hands", "detect frame 9 hands"}},
      {"eye contact: every frame with landmarks",
       [](core::Settings& s) { s.appearance.eye_contact = true; },
       {"detect frame 1 landmarks", "detect frame 2 landmarks", "detect frame 3 landmarks",
        "detect frame 4 landmarks", "detect frame 5 landmarks", "detect frame 6 landmarks",
        "detect frame 7 landmarks", "detect frame 8 landmarks", "detect frame 9 landmarks"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    Record fresh;
    auto local = make_engine();
    change_settings(local, c.edit);
    script.frames = 9;
    {
      Pipeline pipeline(local, std::make_shared<FakeDevices>(script, fresh), kQuick);
      ASSERT_EQ(pipeline.start("cam-1"), StartResult{});
      // Leaving the block destroys the pipeline, so the record is complete and no longer changes
      // when the searches are picked out of it.
      ASSERT_TRUE(fresh.wait_count("vcam1.push", 9));
    }
    std::vector<std::string> searches;
    for (const auto& call : fresh.calls()) {
      // Matches only at the start of the text, so the making of the "face detector" is not taken
      // for a search.
      if (call.starts_with("detect")) searches.push_back(call);
    }
    EXPECT_EQ(searches, c.searches);
    // The detector is made on first need: not at all when no feature wants it, and once however
    // many searches follow.
    EXPECT_EQ(fresh.count("face detector"), c.searches.empty() ? 0 : 1);
  }
}

TEST_F(PipelineTest, ADetectorThatCannotBeMadeIsAskedForOnce) {
  // Eye contact wants a search on every frame, so there are 9 occasions to ask again, and the
  // count of 1 means something.
  change_settings(engine, [](core::Settings& s) { s.appearance.eye_contact = true; });
  script.detector_error = "Native person segmentation is unsupported on this platform";
  auto pipeline = make();
  run_frames(*pipeline, 9);
  pipeline->stop();
  EXPECT_EQ(record.count("face detector"), 1);
  EXPECT_EQ(log.lines_starting("No face finder").size(), 1u);
  EXPECT_EQ(log.lines_starting("No face finder")[0],
            "No face finder for auto-frame: Native person segmentation is unsupported on this "
            "platform");
  EXPECT_EQ(record.count("vcam1.push"), 9);
}

TEST_F(PipelineTest, RepeatedModelFailuresAreLoggedAtPowersOfTwoAndFramesStillFlow) {
  change_settings(engine, [](core::Settings& s) {
    s.appearance.eye_contact = true;
    // Blur makes the loop ask for a person mask. With background none the mask answer below would
    // not be used.
    s.background.value = core::BackgroundMode::Blur{12};
  });
  script.detect = [] {
    return person::Result<Sighting>(std::unexpected(person::Error::vision("no faces today")));
  };
  script.mask = [](const core::VideoFrame&) {
    return person::Result<Mask>(std::unexpected(person::Error::vision("no people today")));
  };
  auto pipeline = make();
  run_frames(*pipeline, 9);
  EXPECT_EQ(pipeline->snapshot().frames_sent, 9u);
  pipeline->stop();
  EXPECT_EQ(
      log.lines_starting("Face search failed"),
      (std::vector<std::string>{"Face search failed (1 so far): Vision failed: no faces today",
                                "Face search failed (2 so far): Vision failed: no faces today",
                                "Face search failed (4 so far): Vision failed: no faces today",
                                "Face search failed (8 so far): Vision failed: no faces today"}));
  EXPECT_EQ(log.lines_starting("Person mask failed").size(), 4u);
  EXPECT_EQ(log.lines_starting("Person mask failed")[3],
            "Person mask failed (8 so far): Vision failed: no people today");
  EXPECT_EQ(log.lines_starting("Virtual camera running; person model: Apple Vision").size(), 1u);
}

TEST_F(PipelineTest, EachSightingReachesTheEngineWithItsFramesSizeAndTime) {
  change_settings(engine, [](core::Settings& s) { s.appearance.eye_contact = true; });
  script.detect = [] {
    Sighting s;
    s.faces.push_back({0.4f, 0.3f, 0.2f, 0.3f, 1.0f});
    return person::Result<Sighting>(s);
  };
  auto pipeline = make();
  run_frames(*pipeline, 3);
  pipeline->stop();
  // Each of the 3 frames was searched, so the engine must hold the stamp of the last one. A lower
  // number would mean that a later sighting did not arrive.
  EXPECT_EQ(engine->lock()->eyes().seen_at(), std::optional<std::uint64_t>(3));
}

TEST_F(PipelineTest, StatisticsLineEvery150Frames) {
  using B = core::BackgroundMode;
  struct Case {
    const char* name;
    std::uint8_t grey;
    B background;
    bool model;
    bool break_lock;
    const char* line;
  };
  // A mask is asked for only when the background can use it: a model with background none, or a
  // replacement without a picture, still reports 0 masks. Blur asks on every frame, so there are
  // 150.
  const Case kCases[] = {
      {"grey without masks", 128, B{B::None{}}, false, false,
       "Last 150 frames: 1280x720, brightness 128/255, background none, masks 0, person 0.0% of "
       "the picture, model errors so far 0"},
      {"white, a model but background none", 255, B{B::None{}}, true, false,
       "Last 150 frames: 1280x720, brightness 255/255, background none, masks 0, person 0.0% of "
       "the picture, model errors so far 0"},
      {"blur with half-person masks", 128, B{B::Blur{12}}, true, false,
       "Last 150 frames: 1280x720, brightness 128/255, background blur 12, masks 150, person "
       "50.0% of the picture, model errors so far 0"},
      {"replace without a picture asks no mask", 128, B{B::Replace{"/pics/beach.jpg"}}, true, false,
       "Last 150 frames: 1280x720, brightness 128/255, background replace (/pics/beach.jpg), "
       "masks 0, person 0.0% of the picture, model errors so far 0"},
      {"an engine lock left broken", 128, B{B::Blur{12}}, false, true,
       "Last 150 frames: 1280x720, brightness 128/255, background unknown, masks 0, person 0.0% "
       "of the picture, model errors so far 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script = Script{};
    script.grey = c.grey;
    // One more than the interval: the push of frame 151 shows that the work for frame 150,
    // including its line, is done. The next line would be due at 300, so exactly one is expected.
    script.frames = 151;
    if (c.model) {
      script.mask = [](const core::VideoFrame&) {
        Mask m{std::vector<std::uint8_t>(64, 0), 8, 8};
        // 32 of the 64 bytes are full, so each mask covers half the picture and the average over
        // 150 of them is still 50.0%.
        std::fill(m.data.begin(), m.data.begin() + 32, 255);
        return person::Result<Mask>(m);
      };
    }
    auto local = make_engine();
    change_settings(local, [&](core::Settings& s) { s.background = c.background; });
    if (c.break_lock) {
      try {
        // The exception destroys the guard while it is held, which leaves the lock marked as
        // broken. The worker must then report the background as unknown and go on sending frames.
        auto held = local->lock();
        throw std::runtime_error("a render failed");
      } catch (const std::runtime_error&) {
      }
    }
    // A log of its own for each case, so the lines of earlier cases are not found again.
    CapturedLog lines{"orvanta_desktop::pipeline"};
    Record fresh;
    {
      Pipeline pipeline(local, std::make_shared<FakeDevices>(script, fresh), kQuick);
      ASSERT_EQ(pipeline.start("cam-1"), StartResult{});
      ASSERT_TRUE(fresh.wait_count("vcam1.push", 151));
    }
    EXPECT_EQ(lines.lines_starting("Last 150 frames"), std::vector<std::string>{c.line});
  }
}

TEST(Job, AStopRightAfterPermissionEndsIdleWithoutAnAnswer) {
  Script script;
  Record record;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  script.permission = [stop] {
    stop->store(true);  // the stop lands while the answer is on its way
    return true;
  };
  auto shared = std::make_shared<Shared>();
  auto signals = std::make_shared<Signals>();
  Job job{"cam-1", kQuick, make_engine(), std::make_shared<FakeDevices>(script, record),
          shared,  stop,   signals,       shared->begin()};
  // Runs the worker's body on this thread, without a Pipeline, so the stop falls exactly between
  // the permission and the next step. No timing is involved.
  job.run_guarded();
  EXPECT_EQ(shared->snapshot(Shared::Clock::now()).state, PipelineState::Idle);
  // Nobody waiting for the start gets a result, since a run that was stopped has neither succeeded
  // nor failed.
  EXPECT_FALSE(signals->answered());
  EXPECT_EQ(record.calls(), std::vector<std::string>{"permission"});
}

// --- the system's devices on the stand-in ---

namespace sim = platform::sim;

TEST(SystemDevicesPermission, AnswersAndTimesOut) {
  using sim::capture::Answer;
  struct Case {
    const char* name;
    Answer answer;
    bool granted;
    std::expected<bool, std::string> result;
  };
  const auto kTimedOut = std::unexpected(std::string("Timed out waiting for camera permission."));
  const Case kCases[] = {
      {"granted at once", Answer::AtOnce, true, true},
      {"denied later", Answer::Later, false, false},
      {"answered twice", Answer::Twice, true, true},
      {"never answered", Answer::Never, true, kTimedOut},
      {"dropped unanswered", Answer::Dropped, true, kTimedOut},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The simulated platform's state is global, so it is cleared before and after each case to
    // keep tests from affecting each other.
    sim::reset();
    sim::capture::set_permission({platform::av::AuthorizationStatus::NotDetermined, c.answer,
                                  c.granted, std::chrono::milliseconds(1)});
    SystemDevices devices;
    // Only the request that is never answered gets a short limit, since it has to run out. The
    // others get the full patience, so a slow machine cannot turn an answer into a time-out.
    EXPECT_EQ(devices.request_permission(c.answer == Answer::Never ? 5ms : kPatience), c.result);
    sim::reset();
  }
}

TEST(SystemDevicesPipeline, APermissionNeverAnsweredFailsTheStart) {
  sim::reset();
  sim::capture::set_permission(
      {platform::av::AuthorizationStatus::NotDetermined, sim::capture::Answer::Never});
  Timeouts timeouts;
  // The start's own limit keeps its default, and the message below shows that the permission's
  // limit was the one that ended the start.
  timeouts.permission = 5ms;
  Pipeline pipeline(make_engine(), std::make_shared<SystemDevices>(), timeouts);
  EXPECT_EQ(pipeline.start(sim::capture::kSyntheticCameraId),
            std::unexpected(std::string("Timed out waiting for camera permission.")));
  EXPECT_EQ(pipeline.snapshot().state, PipelineState::Failed);
  sim::reset();
}

TEST(SystemDevicesPipeline, SyntheticCameraThroughTheEngineIntoTheVirtualCamera) {
  sim::reset();
  const auto device = sim::vdevice::add_device(sim::vdevice::orvanta_device());
  const auto sink = sim::vdevice::streams(device).at(1);
  core::Settings settings;
  settings.background.value = core::BackgroundMode::Blur{12};
  auto engine = make_engine(settings);
  CapturedLog log{"orvanta_desktop::pipeline"};
  {
    Pipeline pipeline(engine, std::make_shared<SystemDevices>(), kQuick);
    // Every frame stays in the queue until taken here, so each stamp is seen.
    sim::vdevice::hold_queue(sink, true);
    ASSERT_EQ(pipeline.start(sim::capture::kSyntheticCameraId), StartResult{});
    EXPECT_EQ(sim::live_objects("capture_session"), 1);

    std::vector<std::int64_t> stamps;
    std::uint64_t seen = 0;
    // The patience runs from the latest frame taken.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (stamps.size() < 12 && std::chrono::steady_clock::now() < deadline) {
      // Takes one frame at a time because the recording shows only the last one; taking several
      // would hide the stamps in between.
      if (sim::vdevice::take(sink, 1) == 1) {
        const auto recording = sim::vdevice::recording(sink);
        ASSERT_GT(recording.frames, seen);
        seen = recording.frames;
        ASSERT_TRUE(recording.last);
        EXPECT_EQ(recording.last->width, kWidth);
        EXPECT_EQ(recording.last->height, kHeight);
        EXPECT_EQ(recording.last->pixel_format, platform::cv::kPixelFormatBGRA);
        // 1280 x 720 x 4 = 3686400 bytes, so the rows follow one another without padding.
        EXPECT_EQ(recording.last->bgra.size(), std::size_t{kWidth} * kHeight * 4);
        stamps.push_back(recording.last->timing.presentation.value);
        deadline = std::chrono::steady_clock::now() + kPatience;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(stamps.size(), 12u);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    // Sorted and without equal neighbours means strictly rising: no frame was sent twice or out of
    // order.
    EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());

    // Lets the frames flow by themselves again, so that pushes keep succeeding and a rate can be
    // measured.
    sim::vdevice::hold_queue(sink, false);
    // The rate covers the last second, so on a loaded machine it may read 0 between two frames
    // that are further apart: wait (boundedly) for frames close enough to measure.
    auto s = pipeline.snapshot();
    const auto measured = std::chrono::steady_clock::now() + kPatience;
    while (!(s.fps > 0.0f) && std::chrono::steady_clock::now() < measured) {
      std::this_thread::sleep_for(10ms);
      s = pipeline.snapshot();
    }
    EXPECT_EQ(s.state, PipelineState::Running);
    EXPECT_EQ(s.camera_name, sim::capture::kSyntheticCameraName);
    EXPECT_GE(s.frames_sent, 12u);
    EXPECT_GT(s.fps, 0.0f);
    // A loose upper bound that catches a rate computed from a time span close to zero.
    EXPECT_LT(s.fps, 1000.0f);
    EXPECT_TRUE(sim::vdevice::stream_running(sink));

    pipeline.stop();
    EXPECT_EQ(pipeline.snapshot().state, PipelineState::Idle);
    EXPECT_FALSE(sim::vdevice::stream_running(sink));
    // Checked while the pipeline object still exists, so it is stop() and not the destructor that
    // has to free the session, the queue and the vision handler.
    EXPECT_EQ(sim::live_objects("capture_session"), 0);
    EXPECT_EQ(sim::live_objects("buffer_queue"), 0);
    EXPECT_EQ(sim::live_objects("sequence_request_handler"), 0);
  }
  EXPECT_EQ(log.lines_starting("Virtual camera running; person model: Apple Vision").size(), 1u);
  sim::reset();
}

}  // namespace
}  // namespace orvanta::desktop::pipeline
