// The meeting camera switch and its file, the choice of camera, the watcher's timelines over a
// scripted clock, its thread, and the switch command's order of stop, event and reply.
#include "auto_camera.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/core/log.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::desktop::auto_camera {
namespace {

namespace fs = std::filesystem;
using pipeline::PipelineState;
using namespace std::chrono_literals;

// A folder of this test's own, removed after it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the six X characters in the buffer it is given, so the pattern has to be
    // a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "orvanta-auto-camera-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Errors go into the code and are dropped, because an exception leaving a destructor would end
    // the test program.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as no text, so a comparison with the expected JSON fails with
// a clear message. The stream-buffer iterators keep white space, which the checks for compact
// output rely on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes on return, so the text is on file before the caller loads it.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- the switch file -----------------------------------------------------------------------

TEST(MeetingSwitchFile, OnlyABooleanUnderEnabledTurnsItOff) {
  struct Case {
    const char* text;  // null: no file
    bool enabled;
  };
  // Only the two rows whose object holds the JSON boolean false under "enabled" read as off. Wrong
  // types, other keys, other top-level values and broken text all leave the switch on, as a
  // missing file does.
  const Case cases[] = {
      {nullptr, true},
      {R"({"enabled":false})", false},
      {R"({"enabled":true})", true},
      {R"( { "other": 1, "enabled": false } )", false},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":0})", true},
      {R"({"enabled":null})", true},
      {R"({"off":true})", true},
      {R"([false])", true},
      {R"(false)", true},
      {"not json", true},
      {"", true},
      {R"({"enabled":fal)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // A new folder for each row, so the "no file" case cannot find a file from another row.
    TempDir dir;
    const auto path = dir.path() / kSwitchFile;
    if (c.text) write_file(path, c.text);
    EXPECT_EQ(MeetingSwitch::load(path).enabled(), c.enabled);
  }
}

// A path that exists but cannot be read as a file must count like a missing one instead of raising
// an error.
TEST(MeetingSwitchFile, AFolderInPlaceOfTheFileReadsOn) {
  TempDir dir;
  fs::create_directory(dir.path() / kSwitchFile);
  EXPECT_TRUE(MeetingSwitch::load(dir.path() / kSwitchFile).enabled());
}

TEST(MeetingSwitchFile, SavesCompactlyIntoMissingFoldersAndReadsBack) {
  TempDir dir;
  // Two levels of folders are missing here, so the save has to create both.
  const auto path = dir.path() / "config" / "app" / kSwitchFile;
  auto meeting_switch = MeetingSwitch::load(path);
  EXPECT_TRUE(meeting_switch.enabled());

  meeting_switch.set(false);
  EXPECT_FALSE(meeting_switch.enabled());
  EXPECT_EQ(read_file(path), R"({"enabled":false})");
  EXPECT_FALSE(MeetingSwitch::load(path).enabled());
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  meeting_switch.set(true);
  EXPECT_EQ(read_file(path), R"({"enabled":true})");
  EXPECT_TRUE(MeetingSwitch::load(path).enabled());
}

TEST(MeetingSwitchFile, AnInterruptedSaveNeverReplacesTheSavedOff) {
  TempDir dir;
  const auto path = dir.path() / kSwitchFile;
  auto meeting_switch = MeetingSwitch::load(path);
  meeting_switch.set(false);

  // A crash in the middle of a later save leaves a part of the text in the temporary sibling.
  auto temporary = path;
  // Appends to the whole file name. This must match the name the switch gives its temporary file,
  // or the leftover would lie beside the save instead of in its way.
  temporary += ".tmp";
  write_file(temporary, R"({"enab)");
  // The load must take the finished file and pay no heed to the broken text beside it.
  EXPECT_FALSE(MeetingSwitch::load(path).enabled());

  // The next save goes through whole over the leftover.
  MeetingSwitch::load(path).set(false);
  EXPECT_EQ(read_file(path), R"({"enabled":false})");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(MeetingSwitchFile, AFailedSaveIsLoggedKeepsTheFileAndHoldsTheNewFlag) {
  TempDir dir;
  const auto path = dir.path() / kSwitchFile;
  auto meeting_switch = MeetingSwitch::load(path);
  meeting_switch.set(false);
  // Something in the way of the temporary file makes the next save fail before the rename.
  auto temporary = path;
  temporary += ".tmp";
  // A directory cannot be opened for writing, which gives the "Is a directory" error expected in
  // the log.
  fs::create_directory(temporary);

  // Capture begins after the first, successful save, so the list below holds just what the failing
  // save logs.
  CapturedLog log{"orvanta_desktop::auto_camera"};
  meeting_switch.set(true);
  // Memory and file now disagree: this run goes on with the switch on, while the next load would
  // still read it as off.
  EXPECT_TRUE(meeting_switch.enabled());
  EXPECT_EQ(read_file(path), R"({"enabled":false})");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"Could not remember the meeting camera switch: Is a directory"}));
}

TEST(MeetingSwitchFile, WithoutAPathNothingIsWritten) {
  TempDir dir;
  // A default-constructed switch has no path, so set() changes nothing but the flag.
  MeetingSwitch meeting_switch;
  meeting_switch.set(false);
  EXPECT_FALSE(meeting_switch.enabled());
  EXPECT_FALSE(meeting_switch.path().has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- choosing the camera -------------------------------------------------------------------

TEST(MeetingCameraChoice, ThePreferredNameByteForByteElseTheFirstCamera) {
  // Two cameras share the name "Desk Camera", so the table also fixes which one wins: the first in
  // the list, id-2. The rows that differ by case or by a trailing space match nothing and fall
  // back to id-1.
  const std::vector<capture::CameraInfo> cameras{
      {"id-1", "FaceTime HD Camera"}, {"id-2", "Desk Camera"}, {"id-3", "Desk Camera"}};
  struct Case {
    std::optional<std::string> preferred;
    const char* id;
  };
  const Case cases[] = {
      {"Desk Camera", "id-2"},
      {"desk camera", "id-1"},
      {"Desk Camera ", "id-1"},
      {"Nothing like it", "id-1"},
      {"", "id-1"},
      {std::nullopt, "id-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred.value_or("(none)"));
    const auto id = pick_camera(cameras, c.preferred);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.id);
  }
  // With no camera listed there is nothing to fall back to, so a preferred name does not help and
  // the sentence for the user comes back as the error.
  const auto none = pick_camera({}, "Desk Camera");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No camera was found.");
}

TEST(MeetingCameraChoice, ThePreferredNameIsReplacedByEachReport) {
  MeetingCamera camera;
  EXPECT_FALSE(camera.name().has_value());
  set_meeting_camera(camera, "Desk Camera");
  set_meeting_camera(camera, "");
  EXPECT_EQ(camera.name(), std::optional<std::string>(""));
}

// ---- the watcher ---------------------------------------------------------------------------

// The application's camera as the watcher sees it, scripted and recorded.
class FakeControl final : public CameraControl {
 public:
  bool present = true;
  // A number is the count of apps reading the virtual camera. Nothing means the count could not be
  // had, which the watcher takes as the sign of an outdated extension.
  std::optional<std::uint32_t> reader_count = 0;
  PipelineState state = PipelineState::Idle;
  std::expected<std::vector<capture::CameraInfo>, std::string> listing =
      std::vector<capture::CameraInfo>{{"id-1", "Camera One"}, {"id-2", "Camera Two"}};
  // What a start answers; a success puts the pipeline in Running.
  std::function<std::expected<void, std::string>(const std::string&)> on_start;
  // Runs inside cameras(), after the watcher has decided to start and before it calls start().
  // Tests use that gap to pull the device away or turn the switch off.
  std::function<void()> on_cameras;
  std::optional<extension::ExtensionPhase> launch_phase;
  // The actions in the order they came. The plain queries, such as readers() and cameras(), leave
  // no entry, but system_phase() does, so that a test can tell whether the system was asked at
  // all.
  std::vector<std::string> calls;

  bool device_present() override { return present; }
  std::optional<std::uint32_t> readers() override { return reader_count; }
  PipelineState pipeline_state() override { return state; }
  std::expected<std::vector<capture::CameraInfo>, std::string> cameras() override {
    if (on_cameras) on_cameras();
    return listing;
  }
  std::expected<void, std::string> start(const std::string& id) override {
    // Recorded before the scripted answer runs, so a start that fails still shows up in the list.
    calls.push_back("start " + id);
    auto answer = on_start ? on_start(id) : std::expected<void, std::string>{};
    // Set after on_start has run, as the real state would follow the outcome. A failed start
    // leaves Failed, from which the watcher may start again.
    state = answer ? PipelineState::Running : PipelineState::Failed;
    return answer;
  }
  void stop() override {
    calls.push_back("stop");
    state = PipelineState::Idle;
  }
  void replace_extension() override { calls.push_back("replace"); }
  std::optional<extension::ExtensionPhase> system_phase() override {
    calls.push_back("system phase");
    return launch_phase;
  }
  void adopt(const extension::ExtensionPhase& phase) override {
    calls.push_back("adopt " + std::string(extension::name(phase)));
  }
};

using Calls = std::vector<std::string>;

// A watcher over a fake camera and a clock that moves only when the test says.
class WatcherTimeline : public ::testing::Test {
 protected:
  WatcherTimeline() {
    Timing timing;
    // Reads the fixture's clock at each call, so a hook such as on_start can also move time
    // forward in the middle of a pass.
    timing.now = [this] { return now_; };
    // These tests call pass() and launch() directly, so the cadence comes from tick(); a false
    // here would end run().
    timing.sleep = [](std::chrono::milliseconds) { return false; };
    watcher_ = std::make_unique<Watcher>(control_, switch_, camera_, std::move(timing));
  }

  // One sleep of the watcher's cadence, then a pass.
  void tick() {
    // Time moves before the pass, so the first pass of each test sees kStart plus one interval.
    // The interval is half a second: two ticks make one second.
    now_ += kPassInterval;
    watcher_->pass();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - kStart);
  }

  // An hour past the clock's zero, so a time left at its default cannot be mistaken for one that
  // the tests set.
  static constexpr Instant kStart = Instant{} + 1h;
  Instant now_ = kStart;
  std::shared_ptr<FakeControl> control_ = std::make_shared<FakeControl>();
  std::shared_ptr<MeetingSwitch> switch_ = std::make_shared<MeetingSwitch>();
  std::shared_ptr<MeetingCamera> camera_ = std::make_shared<MeetingCamera>();
  std::unique_ptr<Watcher> watcher_;
  CapturedLog log_{"orvanta_desktop::auto_camera"};
};

TEST_F(WatcherTimeline, AReaderStartsThePreferredCameraAtTheNextPassOnce) {
  camera_->set("Camera Two");
  ticks(2);
  EXPECT_TRUE(control_->calls.empty());
  control_->reader_count = 1;
  tick();
  EXPECT_EQ(control_->calls, (Calls{"start id-2"}));
  // Three more seconds with the reader still there: a running pipeline must not be started a
  // second time.
  ticks(6);
  EXPECT_EQ(control_->calls, (Calls{"start id-2"}));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"A meeting app opened Orvanta Camera; camera on"}));
}

TEST_F(WatcherTimeline, ReadersAwayForUnderTwoSecondsKeepItRunningTwoWholeSecondsStopIt) {
  control_->reader_count = 1;
  tick();
  ASSERT_EQ(control_->state, PipelineState::Running);

  // Passes without readers at 0, 0.5, 1.0 and 1.5 s after the first of them, then a reader.
  control_->reader_count = 0;
  ticks(4);
  control_->reader_count = 2;
  tick();
  EXPECT_EQ(control_->calls, (Calls{"start id-1"}));
  // The returning reader wipes the idle mark, so the next absence counts from its own first pass
  // and not from this one.
  EXPECT_FALSE(watcher_->state().idle_since.has_value());

  // Gone for good: the first pass at least 2 whole seconds after the first idle one stops it.
  control_->reader_count = 0;
  tick();
  const auto first_idle = now_;
  while (control_->calls.size() == 1) tick();
  // The first idle pass only notes the time. The passes at 0.5, 1.0 and 1.5 s hold still and the
  // one at 2.0 s stops the camera, so the difference is exactly two seconds.
  EXPECT_EQ(now_ - first_idle, 2s);
  EXPECT_EQ(control_->calls, (Calls{"start id-1", "stop"}));
  EXPECT_EQ(log_.lines().back(), "No meeting app uses Orvanta Camera; camera off");
  EXPECT_FALSE(watcher_->state().idle_since.has_value());
  // The pipeline is Idle now, so three more seconds without readers must not produce another stop.
  ticks(6);
  EXPECT_EQ(control_->calls.size(), 2u);
}

TEST(WatcherDecision, IdleTimeCountsInWholeSeconds) {
  struct Case {
    std::chrono::milliseconds idle;
    Action action;
  };
  // The elapsed time is cut to whole seconds before the comparison: 1999 ms counts as 1 and holds,
  // while 2000 ms and 2600 ms both count as 2 and stop.
  const Case cases[] = {
      {0ms, Action::None}, {1999ms, Action::None}, {2000ms, Action::Stop}, {2600ms, Action::Stop}};
  const Instant since = Instant{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle.count());
    WatchState state;
    state.idle_since = since;
    const Inputs in{true, true, 0u, PipelineState::Running, since + c.idle};
    EXPECT_EQ(decide(in, state), c.action);
    // A stop clears the idle mark in the state passed in; as long as nothing is done, the mark
    // stays.
    EXPECT_EQ(state.idle_since.has_value(), c.action == Action::None);
  }
}

TEST_F(WatcherTimeline, TheSwitchOffStopsARunningCameraAfterTwoSecondsWhoeverStartedIt) {
  control_->state = PipelineState::Running;  // started by the start command
  // With the switch off these three readers count for nothing, so idle time begins at the first
  // pass all the same.
  control_->reader_count = 3;
  switch_->set(false);
  // Passes at 0, 0.5, 1.0 and 1.5 s of idle time; the next tick brings the two whole seconds.
  ticks(4);
  EXPECT_TRUE(control_->calls.empty());
  tick();
  EXPECT_EQ(control_->calls, (Calls{"stop"}));
}

TEST_F(WatcherTimeline, AFailedStartIsRetriedFiveSecondsAfterTheFailureWasSeen) {
  // With an empty list the attempt fails while the camera is being chosen, before start() is
  // called. The attempts therefore show in the log and not in `calls`.
  control_->listing = std::vector<capture::CameraInfo>{};
  control_->reader_count = 1;
  tick();
  const auto failed_at = now_;
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"Could not start the meeting camera: No camera was found."}));

  // Readers that go away and come back meanwhile do not bring the attempt forward.
  ticks(3);
  // Two and a half seconds of the pause have passed when the reader is back after these two
  // passes. Its return must neither start the camera at once nor begin the pause anew.
  control_->reader_count = 0;
  ticks(2);
  control_->reader_count = 1;
  while (now_ - failed_at < kRetryDelay) {
    EXPECT_EQ(log_.lines().size(), 1u);
    tick();
  }
  EXPECT_EQ(now_ - failed_at, kRetryDelay);
  // The pass that falls exactly at the end of the pause already tries again.
  EXPECT_EQ(log_.lines().size(), 2u);

  // The camera comes: the next attempt after the pause succeeds and clears it.
  control_->listing = std::vector<capture::CameraInfo>{{"id-9", "New"}};
  // The second failure began a pause of its own, and ten passes make its five seconds, so the
  // start comes on the last of them.
  ticks(10);
  EXPECT_EQ(control_->calls, (Calls{"start id-9"}));
  EXPECT_FALSE(watcher_->state().retry_after.has_value());
}

TEST_F(WatcherTimeline, TheRetryPauseCountsFromWhenTheSlowStartReturned) {
  control_->reader_count = 1;
  control_->on_start = [this](const std::string&) -> std::expected<void, std::string> {
    // Moves the clock during the call. The pause must run from the time read after the start
    // returned; counted from the beginning of the pass it would be long over, and the next pass
    // would try again at once.
    now_ += 30s;  // a start that took long and failed
    return std::unexpected("Starting the camera took too long. Try again.");
  };
  tick();
  ASSERT_TRUE(watcher_->state().retry_after.has_value());
  EXPECT_EQ(*watcher_->state().retry_after, now_ + kRetryDelay);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"Could not start the meeting camera: Starting "
                                                    "the camera took too long. Try again."}));
}

TEST_F(WatcherTimeline, ADeviceGoneBeforeTheStartIsAFailure) {
  control_->reader_count = 1;
  // The device is there when the pass begins and gone once the cameras are listed, so presence has
  // to be checked again just before the start.
  control_->on_cameras = [this] { control_->present = false; };
  tick();
  // The pipeline is not touched, yet the failure sets the same retry pause as a start that failed.
  EXPECT_TRUE(control_->calls.empty());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "Could not start the meeting camera: The camera is not installed "
                              "yet. Use the setup steps above to install it."}));
  EXPECT_TRUE(watcher_->state().retry_after.has_value());
}

TEST_F(WatcherTimeline, TurningTheSwitchOffAroundAStartAlwaysWins) {
  struct Case {
    const char* when;
    bool before_start;  // off while the camera is chosen, else while the pipeline starts
    Calls calls;
  };
  const Case cases[] = {
      {"off before the start", true, {}},
      {"off during the start", false, {"start id-1", "stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    // The watcher carries idle time and a retry pause from pass to pass, so each row gets a new
    // one with its own control and switch. The clock and the preferred camera are shared, which
    // does no harm here.
    control_ = std::make_shared<FakeControl>();
    switch_ = std::make_shared<MeetingSwitch>();
    Timing timing;
    timing.now = [this] { return now_; };
    watcher_ = std::make_unique<Watcher>(control_, switch_, camera_, std::move(timing));
    log_.clear();
    control_->reader_count = 1;
    if (c.before_start) {
      // Off while the cameras are being listed: the switch has to be read again after the choice,
      // and no start may go out.
      control_->on_cameras = [this] { switch_->set(false); };
    } else {
      control_->on_start = [this](const std::string&) -> std::expected<void, std::string> {
        // Off while the start is under way: the start succeeds and cannot be taken back, so the
        // same pass has to follow it with a stop.
        switch_->set(false);
        return {};
      };
    }
    tick();
    EXPECT_EQ(control_->calls, c.calls);
    EXPECT_EQ(control_->state, PipelineState::Idle);
    // A start that is undone within its own pass must not be announced as the camera going on.
    for (const auto& line : log_.lines())
      EXPECT_NE(line, "A meeting app opened Orvanta Camera; camera on");
    // Nothing runs on after: the readers still there do not start it while the switch is off.
    ticks(8);
    EXPECT_EQ(control_->calls, c.calls);
  }
}

TEST_F(WatcherTimeline, AFailedPipelineIsStartedAgainAtOnce) {
  control_->reader_count = 1;
  tick();
  // No start attempt failed here, so there is no retry pause and the very next pass starts the
  // camera. The pause belongs to failed starts, not to a pipeline that broke while running.
  control_->state = PipelineState::Failed;  // the frame loop ended with an error
  tick();
  EXPECT_EQ(control_->calls, (Calls{"start id-1", "start id-1"}));
}

TEST_F(WatcherTimeline, AnOutdatedExtensionIsReplacedOnceAndNothingElseHappens) {
  control_->reader_count = 1;
  tick();
  control_->reader_count = 0;
  tick();
  // One pass without readers has set the idle mark; it is kept to show that the passes below leave
  // it alone.
  const auto idle_since = watcher_->state().idle_since;
  ASSERT_TRUE(idle_since.has_value());

  control_->reader_count = std::nullopt;
  // Five seconds of passes, well past the two that would stop a running camera. An unknown reader
  // count must count neither as idle nor as in use, and the replacement is asked for once, not at
  // each pass.
  ticks(10);
  EXPECT_EQ(control_->calls, (Calls{"start id-1", "replace"}));
  EXPECT_EQ(watcher_->state().idle_since, idle_since);
  EXPECT_EQ(log_.lines().back(),
            "The installed camera extension is older than this app's; replacing it");
  // One line for the camera going on and one for the replacement; the repeated passes add nothing.
  EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(WatcherTimeline, WithoutTheDeviceNothingStartsOrStopsAndIdleTimeStartsOver) {
  control_->state = PipelineState::Running;
  control_->reader_count = 0;
  ticks(3);  // idle for 1 s
  control_->present = false;
  // A reader that must go unnoticed: while the device is missing, its count decides nothing.
  control_->reader_count = 1;
  ticks(10);
  EXPECT_TRUE(control_->calls.empty());
  // A missing device clears the idle mark, unlike an unknown reader count, which keeps it. The
  // second of idling before the gap is therefore lost.
  EXPECT_FALSE(watcher_->state().idle_since.has_value());

  control_->present = true;
  control_->reader_count = 0;
  ticks(4);  // 1.5 s since idle started over
  EXPECT_TRUE(control_->calls.empty());
  // The fifth idle pass since the device came back, two seconds after the first of them.
  tick();
  EXPECT_EQ(control_->calls, (Calls{"stop"}));
}

TEST_F(WatcherTimeline, TheLaunchStepHandsTheSystemsPhaseOverOnlyForAMissingDevice) {
  struct Case {
    bool present;
    std::optional<extension::ExtensionPhase> phase;
    Calls calls;
    std::vector<std::string> lines;
  };
  // In the first row the device is present, so the system is not even asked, although a phase
  // stands ready. In the second it is asked but has nothing to report, so nothing is adopted or
  // logged.
  const Case cases[] = {
      {true, extension::RebootPending{}, {}, {}},
      {false, std::nullopt, {"system phase"}, {}},
      {false,
       extension::AwaitingApproval{},
       {"system phase", "adopt AwaitingApproval"},
       {"Camera extension at launch: AwaitingApproval"}},
      {false,
       extension::RebootPending{},
       {"system phase", "adopt RebootPending"},
       {"Camera extension at launch: RebootPending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls.size());
    control_->calls.clear();
    log_.clear();
    control_->present = c.present;
    control_->launch_phase = c.phase;
    watcher_->launch();
    EXPECT_EQ(control_->calls, c.calls);
    EXPECT_EQ(log_.lines(), c.lines);
  }
}

TEST(WatcherLoop, LaunchesThenPassesAfterEverySleepOfTheCadence) {
  auto control = std::make_shared<FakeControl>();
  control->present = false;
  control->launch_phase = extension::AwaitingApproval{};
  std::vector<std::chrono::milliseconds> sleeps;
  Timing timing;
  timing.now = [] { return Instant{} + 1h; };
  timing.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    // The device and a reader appear during the second sleep. The pass after the first sleep finds
    // no device and does nothing; the one after the second starts the camera.
    if (sleeps.size() == 2) {
      control->present = true;
      control->reader_count = 1;
    }
    // The third sleep returns false, which ends run() without another pass: three sleeps, two
    // passes.
    return sleeps.size() < 3;
  };
  Watcher watcher(control, std::make_shared<MeetingSwitch>(), std::make_shared<MeetingCamera>(),
                  std::move(timing));
  watcher.run();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, kPassInterval)));
  // The two launch entries come first, which shows that the launch step runs before the first
  // sleep and its pass.
  EXPECT_EQ(control->calls, (Calls{"system phase", "adopt AwaitingApproval", "start id-1"}));
}

// ---- the application's side ----------------------------------------------------------------

class MeetingApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::Builder().build(shell::application_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    const auto main = app_->get_window("main");
    ASSERT_TRUE(main.has_value());
    // The window needs both the channel and the subscription below for the switch event to end up
    // in the journal.
    ASSERT_TRUE(main->set_channel(channel_).has_value());
    ASSERT_TRUE(main->listen("meeting-camera-switched").has_value());
  }

  // What happened, in order, across the threads the command uses.
  struct Journal {
    // Guards `entries`, which the command's threads append to while the test thread waits and
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    void add(std::string entry) {
      const std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
      changed.notify_all();
    }
    // The entries once `count` are there (a guard against a hang, never a measure of speed).
    std::vector<std::string> wait_for(std::size_t count) {
      std::unique_lock lock(mutex);
      // On a time-out the entries so far are returned, so the comparison in the test fails and
      // prints them. Entries beyond `count` that are already there are returned too and fail it as
      // well.
      changed.wait_for(lock, 30s, [&] { return entries.size() >= count; });
      return entries;
    }
  };

  // A window channel that writes its events into the journal.
  struct JournalChannel final : shell::WindowChannel {
    explicit JournalChannel(Journal& j) : journal(j) {}
    void send(const nlohmann::json& message) override {
      // The payload is written as JSON text, so a boolean false reads "event
      // meeting-camera-switched false".
      journal.add("event " + message["event"].get<std::string>() + " " + message["payload"].dump());
    }
    Journal& journal;
  };

  // A camera whose stop writes into the journal, or fails.
  struct StopControl final : CameraControl {
    StopControl(Journal& j, bool fails) : journal(j), fail(fails) {}
    bool device_present() override { return true; }
    std::optional<std::uint32_t> readers() override { return 0; }
    PipelineState pipeline_state() override { return PipelineState::Running; }
    std::expected<std::vector<capture::CameraInfo>, std::string> cameras() override { return {}; }
    std::expected<void, std::string> start(const std::string&) override { return {}; }
    void stop() override {
      // Thrown on whichever thread the command runs the stop; the command has to catch it and turn
      // its text into the error reply.
      if (fail) throw std::runtime_error("the stop went wrong");
      journal.add("stop");
    }
    void replace_extension() override {}
    std::optional<extension::ExtensionPhase> system_phase() override { return {}; }
    void adopt(const extension::ExtensionPhase&) override {}
    Journal& journal;
    bool fail;
  };

  // Declared before the channel that refers to it and before the application that holds the
  // channel. Members are destroyed in reverse order, so the journal outlives both.
  Journal journal_;
  std::shared_ptr<JournalChannel> channel_ = std::make_shared<JournalChannel>(journal_);
  std::optional<shell::App> app_;
  TempDir dir_;
};

TEST_F(MeetingApp, TheSwitchCommandSavesStopsBeforeItsEventAndReplies) {
  struct Case {
    bool enabled;
    bool stop_fails;
    std::vector<std::string> journal;
    const char* file;
  };
  // Turning off must stop the camera before the event and the reply go out; turning on stops
  // nothing. When the stop fails there is no event, but the file already says off, because the
  // choice is saved first.
  const Case cases[] = {
      {false,
       false,
       {"stop", "event meeting-camera-switched false", "reply false"},
       R"({"enabled":false})"},
      {true, false, {"event meeting-camera-switched true", "reply true"}, R"({"enabled":true})"},
      {false, true, {"reply error: the stop went wrong"}, R"({"enabled":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enabled ? "on" : "off") + (c.stop_fails ? ", failing stop" : ""));
    {
      // The command's threads may still hold or want the journal, so it is cleared under its lock.
      const std::lock_guard lock(journal_.mutex);
      journal_.entries.clear();
    }
    CapturedLog log{"orvanta_desktop::auto_camera"};
    const auto path = dir_.path() / kSwitchFile;
    auto meeting_switch = MeetingSwitch::load(path);
    // The rows share one file. Turning the switch off first makes the "on" row a real change
    // whatever the row before it saved.
    if (c.enabled) meeting_switch.set(false);
    auto control = std::make_shared<StopControl>(journal_, c.stop_fails);
    set_meeting_camera_enabled(*app_, meeting_switch, control, c.enabled,
                               [this](std::expected<bool, std::string> answer) {
                                 journal_.add(answer ? (*answer ? "reply true" : "reply false")
                                                     : "reply error: " + answer.error());
                               });
    EXPECT_EQ(journal_.wait_for(c.journal.size()), c.journal);
    // Holds in the failing row as well: an error in the stop does not take the user's choice back.
    EXPECT_EQ(meeting_camera_enabled(meeting_switch), c.enabled);
    EXPECT_EQ(read_file(path), c.file);
    EXPECT_EQ(log.lines().back(),
              std::string("Meeting camera switched ") + (c.enabled ? "on" : "off"));
  }
}

TEST_F(MeetingApp, NoWatcherWithoutTheExtensionInTheBundle) {
  // Both states are registered, so the missing extension is the one reason left for spawn() to
  // refuse.
  ASSERT_TRUE(app_->manage(MeetingSwitch()));
  ASSERT_TRUE(app_->manage(MeetingCamera()));
  Journal unused;
  EXPECT_FALSE(spawn(*app_, std::make_shared<StopControl>(unused, false), false));
  // The test program is no bundle, so the plain call finds no extension either.
  EXPECT_FALSE(spawn(*app_, std::make_shared<StopControl>(unused, false)));
}

TEST_F(MeetingApp, TheWatcherThreadNeedsTheRegisteredSwitchAndRunsItsPasses) {
  Journal unused;
  CapturedLog log{"orvanta_desktop::auto_camera"};
  // The last argument claims a bundled extension, so here it is the unregistered switch that makes
  // spawn() refuse, and it leaves one line in the log.
  EXPECT_FALSE(spawn(*app_, std::make_shared<StopControl>(unused, false), true));
  EXPECT_EQ(log.lines().size(), 1u);

  ASSERT_TRUE(app_->manage(MeetingSwitch()));
  ASSERT_TRUE(app_->manage(MeetingCamera()));
  app_->state<MeetingSwitch>()->set(false);
  // A pipeline running with the switch off: the thread's passes stop it once 2 s have passed on
  // its clock, then its sleeps end it.
  auto control = std::make_shared<FakeControl>();
  control->state = PipelineState::Running;
  // The clock and the journal are held through shared pointers because the watcher's thread uses
  // them too and may still hold its copies when the test body ends. The counter is atomic since
  // both threads can reach it.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  auto finished = std::make_shared<Journal>();
  Timing timing;
  timing.now = [clock] { return Instant{} + 1h + std::chrono::milliseconds(clock->load()); };
  timing.sleep = [clock, finished](std::chrono::milliseconds d) {
    // fetch_add() returns the old value, so the sleep's length is added again to get the new time.
    // With passes every 500 ms, idle time begins at 500 and the stop falls at 2500; the sleep that
    // reaches 4500 reports "done" and ends the loop.
    const auto at = clock->fetch_add(d.count()) + d.count();
    if (at <= 4000) return true;
    finished->add("done");
    return false;
  };
  ASSERT_TRUE(spawn(*app_, control, true, std::move(timing)));
  // Waiting here is what makes reading `calls` below sound: the last pass is over, no other
  // follows, and the journal's lock makes the thread's writes visible to this one.
  ASSERT_EQ(finished->wait_for(1), (std::vector<std::string>{"done"}));
  EXPECT_EQ(control->calls, (Calls{"stop"}));
}

// ---- the adapter over the application's pieces ---------------------------------------------

class SystemControl : public ::testing::Test {
 protected:
  // The simulated platform's state is shared by the whole test program, so it is reset before and
  // after each test; devices and requests must not leak into the next.
  void SetUp() override { platform::sim::reset(); }
  void TearDown() override { platform::sim::reset(); }
};

TEST_F(SystemControl, AsksTheDeviceTheListingAndThePipelineAndReplacesThroughTheTracker) {
  core::Settings settings;
  // Differs from the virtual camera's own output size, which gives start() below a failure with a
  // known sentence.
  settings.output_width = 1920;
  settings.output_height = 1080;
  auto engine = std::make_shared<Locked<engine::Engine>>(settings);
  auto pipeline = std::make_shared<pipeline::Pipeline>(engine);
  auto tracker = std::make_shared<extension::ExtensionTracker>();
  int status_reads = 0;
  std::vector<std::string> events;
  SystemCameraControl control(
      pipeline, tracker, [&](const extension::ExtensionEvent& e) { events.push_back(e.outcome); },
      [] {
        return std::expected<std::vector<capture::CameraInfo>, std::string>(
            std::unexpected("Could not list the cameras: no access"));
      },
      [&] { ++status_reads; });

  // No device has been added yet, so there is no reader count either: nothing, not zero.
  EXPECT_FALSE(control.device_present());
  EXPECT_FALSE(control.readers().has_value());
  auto spec = platform::sim::vdevice::orvanta_device();
  // The simulated device gives its readers as text; readers() has to turn it into the number 2.
  spec.readers = "2";
  platform::sim::vdevice::add_device(spec);
  EXPECT_TRUE(control.device_present());
  EXPECT_EQ(control.readers(), std::optional<std::uint32_t>(2));

  // The listing fails before any name is compared, and its sentence comes through unchanged.
  const auto id = camera_id(control, "Anything");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "Could not list the cameras: no access");

  // The pipeline refuses an output other than the virtual camera's, and its sentence passes.
  const auto started = control.start("some-camera");
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("The output size is set to 1920 × 1080"));
  EXPECT_EQ(control.pipeline_state(), PipelineState::Failed);
  control.stop();
  EXPECT_EQ(control.pipeline_state(), PipelineState::Idle);
  // The status callback ran once in all over the refused start and the stop.
  EXPECT_EQ(status_reads, 1);

  // A launch phase lifts only the Idle tracker.
  control.adopt(extension::RebootPending{});
  control.adopt(extension::AwaitingApproval{});
  EXPECT_EQ(tracker->phase(), extension::ExtensionPhase(extension::RebootPending{}));

  control.replace_extension();
  // Asking for a replacement takes the tracker out of RebootPending at once, before the request
  // has gone out.
  EXPECT_EQ(tracker->phase(), extension::ExtensionPhase(extension::Idle{}));
  // The request goes out from the main queue; its answer arrives there too, reaches the tracker
  // and goes out through the emitter.
  platform::main_queue_drain();
  const auto asked = platform::sim::extensions::submitted();
  // Checked with ASSERT, since reading the first request from an empty list would be undefined
  // behaviour.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, platform::sysext::RequestKind::Activation);
  EXPECT_EQ(events, (std::vector<std::string>{"activated"}));
  EXPECT_TRUE(std::holds_alternative<extension::Activated>(tracker->phase()));
}

}  // namespace
}  // namespace orvanta::desktop::auto_camera
