// The meeting camera: the user's switch and its file, the real camera the main window chose, and
// the watcher that starts the virtual camera while meeting apps read it and stops it after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "extension.h"
#include "locked.h"
#include "orvanta/capture/lib.h"
#include "orvanta/shell/app.h"
#include "pipeline.h"
#include "pipeline_state.h"

namespace orvanta::desktop::auto_camera {

inline constexpr std::string_view kSwitchFile = "meeting-camera.json";
inline constexpr std::string_view kThreadName = "meeting-camera-watch";

// The user's meeting camera switch: on unless the user turned it off; kept in
// "meeting-camera.json" when it has a path, in memory only without one.
class MeetingSwitch {
 public:
  // In memory only, on.
  MeetingSwitch();
  // The saved flag; a missing, unreadable or damaged file, or one without a boolean under
  // "enabled", reads as on. Never fails, logs nothing.
  static MeetingSwitch load(std::filesystem::path path);

  MeetingSwitch(MeetingSwitch&& other) noexcept;
  MeetingSwitch& operator=(MeetingSwitch&&) = delete;

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Stores the flag first, then saves it: the text goes to a temporary sibling that is flushed
  // and renamed over the file, so an interrupted save leaves the old file whole. A failed save
  // is logged and the new flag holds for this run.
  void set(bool enabled);
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::atomic<bool> enabled_{true};
  // One save at a time, so the file always ends with the flag that was stored last.
  std::unique_ptr<std::mutex> save_mutex_ = std::make_unique<std::mutex>();
};

// The saved form: {"enabled":true} or {"enabled":false}.
std::string switch_text(bool enabled);
// The flag that a file's text holds; on for anything but an object with a boolean "enabled".
bool switch_from_text(std::string_view text);

// The name of the real camera that the main window chose last (none until it reports one).
class MeetingCamera {
 public:
  MeetingCamera();
  void set(std::string name) const;
  std::optional<std::string> name() const;

 private:
  std::unique_ptr<Locked<std::optional<std::string>>> name_;  // boxed, so it can move in
};

// What the watcher and the switch command need of the application: the device's questions, the
// pipeline and the camera extension. The application's adapter is `SystemCameraControl`.
class CameraControl {
 public:
  virtual ~CameraControl() = default;
  // The virtual camera device is among the system's devices.
  virtual bool device_present() = 0;
  // How many apps read the virtual camera; none when the count cannot be read.
  virtual std::optional<std::uint32_t> readers() = 0;
  virtual pipeline::PipelineState pipeline_state() = 0;
  // The system's real cameras, or why they cannot be listed (the user sentence).
  virtual std::expected<std::vector<capture::CameraInfo>, std::string> cameras() = 0;
  // Starts the pipeline from the camera; the pipeline's sentence on failure.
  virtual std::expected<void, std::string> start(const std::string& camera_id) = 0;
  // Stops the pipeline and reads the status once, as a stop command does.
  virtual void stop() = 0;
  // Installs the extension this application carries over the one installed; the answers reach
  // the tracker and the pages as an install's do.
  virtual void replace_extension() = 0;
  // Where the system says the extension stands at launch (blocks while the system tool runs).
  virtual std::optional<extension::ExtensionPhase> system_phase() = 0;
  // Hands a launch phase to the tracker, which takes it only while it is Idle.
  virtual void adopt(const extension::ExtensionPhase& phase) = 0;
};

// The adapter over the application's pieces: the device questions of the virtual device
// library, the pipeline, the tracker with the "camera-extension" emitter, the camera listing of
// the application state, and the system's launch phase.
class SystemCameraControl final : public CameraControl {
 public:
  using CameraList = std::function<std::expected<std::vector<capture::CameraInfo>, std::string>()>;
  using StatusRead = std::function<void()>;

  SystemCameraControl(std::shared_ptr<pipeline::Pipeline> pipeline,
                      std::shared_ptr<extension::ExtensionTracker> tracker,
                      extension::Emitter emitter, CameraList cameras, StatusRead status_read = {});

  bool device_present() override;
  std::optional<std::uint32_t> readers() override;
  pipeline::PipelineState pipeline_state() override;
  std::expected<std::vector<capture::CameraInfo>, std::string> cameras() override;
  std::expected<void, std::string> start(const std::string& camera_id) override;
  void stop() override;
  void replace_extension() override;
  std::optional<extension::ExtensionPhase> system_phase() override;
  void adopt(const extension::ExtensionPhase& phase) override;

 private:
  std::shared_ptr<pipeline::Pipeline> pipeline_;
  std::shared_ptr<extension::ExtensionTracker> tracker_;
  extension::Emitter emitter_;
  CameraList cameras_;
  StatusRead status_read_;
};

// The camera to open: the first listed camera whose name is the preferred one byte for byte,
// else the first listed; "No camera was found." for an empty list.
std::expected<std::string, std::string> pick_camera(const std::vector<capture::CameraInfo>& cameras,
                                                    const std::optional<std::string>& preferred);
// The same over the system's listing, whose error passes unchanged.
std::expected<std::string, std::string> camera_id(CameraControl& control,
                                                  const std::optional<std::string>& preferred);

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The watcher's cadence, idle time before a stop and pause after a failed start.
inline constexpr std::chrono::milliseconds kPassInterval{500};
inline constexpr std::chrono::seconds kIdleStop{2};
inline constexpr std::chrono::seconds kRetryDelay{5};

// What one pass sees, read in this order.
struct Inputs {
  bool device_present = false;
  bool enabled = true;
  std::optional<std::uint32_t> readers;
  pipeline::PipelineState pipeline = pipeline::PipelineState::Idle;
  Instant now{};
};

// The watcher's own memory between passes.
struct WatchState {
  std::optional<Instant> idle_since;   // first pass that saw a camera on with nobody reading
  std::optional<Instant> retry_after;  // no start before this, after a failed one
  bool replaced = false;               // the outdated extension was replaced in this process
};

enum class Action { None, ReplaceExtension, Start, Stop };

// One pass's decision over its inputs; moves idle-since and replaced as it decides.
Action decide(const Inputs& inputs, WatchState& state);

// How the watcher tells and spends time: the clock, and a sleep that answers whether to go on
// (the thread's sleeps always do).
struct Timing {
  std::function<Instant()> now = [] { return Clock::now(); };
  std::function<bool(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
};

// The watcher's passes over the application's camera, the switch and the preferred name.
class Watcher {
 public:
  Watcher(std::shared_ptr<CameraControl> control,
          std::shared_ptr<const MeetingSwitch> meeting_switch,
          std::shared_ptr<const MeetingCamera> camera, Timing timing = {});

  // Once, before the first pass: a phase the system reports for a missing device goes to the
  // tracker.
  void launch();
  // One pass: reads the inputs, decides and carries the decision out.
  void pass();
  // launch, then a pass after every sleep, for as long as the sleeps say so.
  void run();

  const WatchState& state() const { return state_; }

 private:
  void start_camera();

  std::shared_ptr<CameraControl> control_;
  std::shared_ptr<const MeetingSwitch> switch_;
  std::shared_ptr<const MeetingCamera> camera_;
  Timing timing_;
  WatchState state_;
};

// Starts the "meeting-camera-watch" thread over the application's switch and preferred camera
// (both must be registered) when the bundle carries the camera extension; the thread is
// detached and runs for the life of the process. Answers whether a watcher started; a thread
// that cannot be made is logged and start-up goes on.
bool spawn(const shell::App& app, std::shared_ptr<CameraControl> control);
bool spawn(const shell::App& app, std::shared_ptr<CameraControl> control, bool bundled,
           Timing timing = {});

// The set_meeting_camera command.
void set_meeting_camera(const MeetingCamera& camera, std::string name);
// The meeting_camera_enabled command.
bool meeting_camera_enabled(const MeetingSwitch& meeting_switch);

using EnabledReply = std::function<void(std::expected<bool, std::string>)>;
// The set_meeting_camera_enabled command, run as a task: saves the switch and logs; turning it
// off stops the pipeline on the blocking pool first. Then "meeting-camera-switched" goes to
// every window and `reply` gets the flag; when the stop work fails, `reply` gets its text and no
// event is sent.
void set_meeting_camera_enabled(const shell::App& app, MeetingSwitch& meeting_switch,
                                std::shared_ptr<CameraControl> control, bool enabled,
                                EnabledReply reply);

}  // namespace orvanta::desktop::auto_camera
