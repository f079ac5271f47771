/*
 * Keeps the virtual camera's pipeline running while meeting apps read the device and stops it
 * shortly after the last one leaves. A detached thread polls: each pass gathers its inputs through
 * CameraControl, decide turns them and the remembered WatchState into one action, and the pass
 * carries that action out. The user's switch is shared between this thread and the commands
 * through an atomic flag, so switching off can take effect even during a start. MeetingSwitch and
 * MeetingCamera must be registered with the application before spawn, or no thread starts.
 * WatchState has no lock, so one thread alone may run a watcher's launch and passes.
 */
#include "auto_camera.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "durable_write.h"
#include "orvanta/core/log.h"
#include "orvanta/vdevice_macos/vdevice_macos.h"
#include "vcam.h"

namespace orvanta::desktop::auto_camera {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "orvanta_desktop::auto_camera";
constexpr std::string_view kNoCamera = "No camera was found.";
constexpr std::string_view kNotInstalled =
    "The camera is not installed yet. Use the setup steps above to install it.";

std::shared_ptr<spdlog::logger> logger() {
  return core::log::logger(kLogTarget);
}

std::string system_error_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// Puts `text` in place of the file at `path`: the whole text goes to a temporary sibling first,
// reaches the disk, and only then is renamed over the file, so a crash at any moment leaves
// either the old file or the new one, never a part of the new one.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
  // A sibling is on the same file system as the target, which rename needs. The temporary name is
  // fixed, so two writers of one path would share it; callers must take turns, as
  // MeetingSwitch::set does with its mutex.
  fs::path temporary = path;
  temporary += ".tmp";
  // A set value means failure here, the reverse of the std::expected results used elsewhere.
  if (const auto error = durable_write::write_flushed(temporary, text)) {
    ::unlink(temporary.c_str());
    return std::unexpected(error.message());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Kept at once, because the unlink below may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(error));
  }
  // The rename itself reaches the disk with the directory; a folder that cannot be synced still
  // holds the new file, so this is best effort.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Starting counts as well as Running, so a pass that meets a start still under way does not ask
// for a second one, and an idle camera can be stopped in either state.
bool in_flight(pipeline::PipelineState state) {
  return state == pipeline::PipelineState::Starting || state == pipeline::PipelineState::Running;
}

void set_thread_name() {
  // Linux keeps 15 bytes of a thread's name.
  const std::string name(kThreadName.substr(0, 15));
  // kThreadName has 20 characters, so the thread shows as "meeting-camera-". An uncut name would
  // be refused as too long and the thread would keep its old one.
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

// ---- the switch ----------------------------------------------------------------------------

MeetingSwitch::MeetingSwitch() = default;

// An atomic cannot be moved, so the flag is read and stored anew, and the new object makes its own
// save mutex. Nothing guards path_ here, so move a switch only before other threads can reach it.
MeetingSwitch::MeetingSwitch(MeetingSwitch&& other) noexcept
    : path_(std::move(other.path_)), enabled_(other.enabled()) {}

MeetingSwitch MeetingSwitch::load(fs::path path) {
  MeetingSwitch out;
  std::error_code error;
  // Only a regular file is read: anything else (a folder, a pipe that would block) is unreadable.
  if (fs::is_regular_file(path, error)) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields empty text, which switch_from_text reads as on.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) out.enabled_.store(switch_from_text(text), std::memory_order_relaxed);
  }
  // The path is kept even when nothing could be read, so the next set can create the file.
  out.path_ = std::move(path);
  return out;
}

void MeetingSwitch::set(bool enabled) {
  const std::lock_guard saving(*save_mutex_);
  // Readers of the flag take no lock, so the watcher sees the new value without waiting for the
  // disk.
  enabled_.store(enabled, std::memory_order_relaxed);
  if (!path_) return;
  std::error_code ignored;
  // The error can be dropped: if the folder is still missing, replace_file fails and that failure
  // is logged.
  if (path_->has_parent_path()) fs::create_directories(path_->parent_path(), ignored);
  const auto saved = replace_file(*path_, switch_text(enabled));
  if (!saved) logger()->warn("Could not remember the meeting camera switch: {}", saved.error());
}

std::string switch_text(bool enabled) {
  return enabled ? R"({"enabled":true})" : R"({"enabled":false})";
}

bool switch_from_text(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which is not an object and so
  // leaves by the first return. {"enabled":0} leaves by the second, since a number is not a
  // boolean; both mean on.
  const Json value = Json::parse(text, nullptr, false);
  if (!value.is_object()) return true;
  const auto enabled = value.find("enabled");
  if (enabled == value.end() || !enabled->is_boolean()) return true;
  return enabled->get<bool>();
}

// ---- the preferred camera ------------------------------------------------------------------

MeetingCamera::MeetingCamera() : name_(std::make_unique<Locked<std::optional<std::string>>>()) {}

// Const although it writes: constness covers the box, not the value inside, so a command can set
// the name through a const reference.
void MeetingCamera::set(std::string name) const {
  *name_->lock() = std::move(name);
}

std::optional<std::string> MeetingCamera::name() const {
  return *name_->lock();
}

// ---- the application's adapter -------------------------------------------------------------

SystemCameraControl::SystemCameraControl(std::shared_ptr<pipeline::Pipeline> pipeline,
                                         std::shared_ptr<extension::ExtensionTracker> tracker,
                                         extension::Emitter emitter, CameraList cameras,
                                         StatusRead status_read)
    : pipeline_(std::move(pipeline)),
      tracker_(std::move(tracker)),
      emitter_(std::move(emitter)),
      cameras_(std::move(cameras)),
      status_read_(std::move(status_read)) {}

bool SystemCameraControl::device_present() {
  return vdevice_macos::is_extension_installed();
}

std::optional<std::uint32_t> SystemCameraControl::readers() {
  return vdevice_macos::meeting_readers();
}

pipeline::PipelineState SystemCameraControl::pipeline_state() {
  return pipeline_->snapshot().state;
}

// Called without a check, unlike status_read_, so the constructor must be given a real function;
// an empty one throws std::bad_function_call.
std::expected<std::vector<capture::CameraInfo>, std::string> SystemCameraControl::cameras() {
  return cameras_();
}

std::expected<void, std::string> SystemCameraControl::start(const std::string& camera_id) {
  return pipeline_->start(camera_id);
}

void SystemCameraControl::stop() {
  pipeline_->stop();
  // The reader is optional, and calling an empty std::function would throw. It runs after the stop
  // so that it sees the pipeline as the stop left it.
  if (status_read_) status_read_();
}

void SystemCameraControl::replace_extension() {
  extension::install(tracker_, emitter_);
}

std::optional<extension::ExtensionPhase> SystemCameraControl::system_phase() {
  return vcam::system_extension_phase();
}

void SystemCameraControl::adopt(const extension::ExtensionPhase& phase) {
  tracker_->adopt(phase);
}

// ---- choosing the camera -------------------------------------------------------------------

std::expected<std::string, std::string> pick_camera(const std::vector<capture::CameraInfo>& cameras,
                                                    const std::optional<std::string>& preferred) {
  if (cameras.empty()) return std::unexpected(std::string(kNoCamera));
  if (preferred) {
    for (const auto& camera : cameras) {
      if (camera.name == *preferred) return camera.id;
    }
  }
  // A preferred camera that is unplugged or renamed also ends here: with cameras A and B listed,
  // preferring C opens A instead of failing.
  return cameras.front().id;
}

std::expected<std::string, std::string> camera_id(CameraControl& control,
                                                  const std::optional<std::string>& preferred) {
  const auto cameras = control.cameras();
  if (!cameras) return std::unexpected(cameras.error());
  return pick_camera(*cameras, preferred);
}

// ---- the watcher ---------------------------------------------------------------------------

Action decide(const Inputs& in, WatchState& state) {
  // An absent device also clears the idle mark, so time counted before it vanished does not hasten
  // a stop once it is back.
  if (!in.device_present) {
    state.idle_since.reset();
    return Action::None;
  }
  if (!in.readers) {
    // An extension too old to publish its reader count: replace it once, start and stop nothing.
    if (state.replaced) return Action::None;
    // Marked before the replacement is tried, so one that fails is not repeated on every pass.
    state.replaced = true;
    return Action::ReplaceExtension;
  }
  // With the switch off, readers count for nothing: two readers and a running pipeline fall
  // through to the idle wait below and end in a stop.
  if (in.enabled && *in.readers >= 1) {
    state.idle_since.reset();
    if (in_flight(in.pipeline)) return Action::None;
    // A start that fails at 10 s sets retry_after to 15 s: a pass at 14.5 s does nothing, one at
    // 15 s tries again.
    if (state.retry_after && in.now < *state.retry_after) return Action::None;
    return Action::Start;
  }
  if (!in_flight(in.pipeline)) {
    state.idle_since.reset();
    return Action::None;
  }
  // The first idle pass sets the mark to its own time, so it measures zero and cannot stop the
  // camera.
  if (!state.idle_since) state.idle_since = in.now;
  // The cast drops fractions. With the mark at 10 s, passes at 10.5, 11 and 11.5 s measure 0, 1
  // and 1; the pass at 12 s measures 2 and stops.
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(in.now - *state.idle_since);
  if (idle < kIdleStop) return Action::None;
  // Should the pipeline still be in flight on the next pass, a full new wait begins instead of
  // another stop at once.
  state.idle_since.reset();
  return Action::Stop;
}

Watcher::Watcher(std::shared_ptr<CameraControl> control,
                 std::shared_ptr<const MeetingSwitch> meeting_switch,
                 std::shared_ptr<const MeetingCamera> camera, Timing timing)
    : control_(std::move(control)),
      switch_(std::move(meeting_switch)),
      camera_(std::move(camera)),
      timing_(std::move(timing)) {}

void Watcher::launch() {
  // The system question can block, so it is asked only when the device is missing, and on the
  // watcher's thread, where start-up does not wait for it.
  if (control_->device_present()) return;
  const auto phase = control_->system_phase();
  if (!phase) return;
  logger()->info("Camera extension at launch: {}", extension::name(*phase));
  control_->adopt(*phase);
}

void Watcher::pass() {
  // These are separate reads, not one snapshot, so a value may be stale when the action runs;
  // start_camera asks for the device and the switch again.
  Inputs in;
  in.device_present = control_->device_present();
  in.enabled = switch_->enabled();
  in.readers = control_->readers();
  in.pipeline = control_->pipeline_state();
  // Read last, so the idle and retry times are compared with the moment of the decision, after any
  // slow question.
  in.now = timing_.now();
  switch (decide(in, state_)) {
    case Action::None:
      return;
    case Action::ReplaceExtension:
      logger()->info("The installed camera extension is older than this app's; replacing it");
      control_->replace_extension();
      return;
    case Action::Start:
      start_camera();
      return;
    // decide does not know who started the pipeline, so one started elsewhere is stopped after the
    // same wait.
    case Action::Stop:
      logger()->info("No meeting app uses Orvanta Camera; camera off");
      control_->stop();
      return;
  }
}

void Watcher::start_camera() {
  auto failure = [&](const std::string& text) {
    logger()->warn("Could not start the meeting camera: {}", text);
    // The clock is read afresh because listing and starting take time; the pause runs from the
    // failure, not from the start of the pass.
    state_.retry_after = timing_.now() + kRetryDelay;
  };
  const auto preferred = camera_->name();
  const auto id = camera_id(*control_, preferred);
  if (!id) return failure(id.error());
  if (!control_->device_present()) return failure(std::string(kNotInstalled));
  // The switch may have gone off since this pass read it; off always wins, so it is read again
  // right before the start and once more when the start (which can take a while) returns.
  if (!switch_->enabled()) return;
  const auto started = control_->start(*id);
  if (!started) return failure(started.error());
  state_.retry_after.reset();
  // An off command stores the flag and then stops. If its stop ran before this start took hold,
  // the camera would otherwise stay on until the idle wait ran out.
  if (!switch_->enabled()) {
    logger()->info("The meeting camera was switched off while it started; camera off");
    control_->stop();
    return;
  }
  logger()->info("A meeting app opened Orvanta Camera; camera on");
}

void Watcher::run() {
  // Caught apart from the loop, so a failed launch does not cost the passes. An exception leaving
  // the thread's function would end the whole process.
  try {
    launch();
  } catch (const std::exception& e) {
    logger()->error("The meeting camera watcher failed: {}", e.what());
  }
  // The sleep comes first, so the first pass runs one interval after launch, and the time a pass
  // takes adds to the interval.
  while (timing_.sleep(kPassInterval)) {
    // The loop is the thread's top: a pass that fails is logged and the next one comes.
    try {
      pass();
    } catch (const std::exception& e) {
      logger()->error("The meeting camera watcher failed: {}", e.what());
    }
  }
}

bool spawn(const shell::App& app, std::shared_ptr<CameraControl> control) {
  return spawn(app, std::move(control), vcam::extension_bundled());
}

bool spawn(const shell::App& app, std::shared_ptr<CameraControl> control, bool bundled,
           Timing timing) {
  // Without the extension in the bundle there is no virtual camera to watch.
  if (!bundled) return false;
  const auto meeting_switch = app.state<MeetingSwitch>();
  const auto camera = app.state<MeetingCamera>();
  if (!meeting_switch || !camera) {
    logger()->warn("Could not start the meeting camera watcher: {}",
                   "the meeting camera switch or camera is not registered");
    return false;
  }
  // The thread's lambda holds a shared pointer to the watcher, which keeps it alive after this
  // function returns.
  auto watcher =
      std::make_shared<Watcher>(std::move(control), meeting_switch, camera, std::move(timing));
  try {
    std::thread([watcher] {
      set_thread_name();
      watcher->run();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("Could not start the meeting camera watcher: {}", e.what());
    return false;
  }
  return true;
}

// ---- commands ------------------------------------------------------------------------------

void set_meeting_camera(const MeetingCamera& camera, std::string name) {
  camera.set(std::move(name));
}

bool meeting_camera_enabled(const MeetingSwitch& meeting_switch) {
  return meeting_switch.enabled();
}

void set_meeting_camera_enabled(const shell::App& app, MeetingSwitch& meeting_switch,
                                std::shared_ptr<CameraControl> control, bool enabled,
                                EnabledReply reply) {
  // Stored before the stop is queued; in the other order, a pass between the two could still see
  // the switch on and start the camera again.
  meeting_switch.set(enabled);
  logger()->info("Meeting camera switched {}", enabled ? "on" : "off");
  // Switching on starts nothing itself: the watcher's next pass does, if an app is reading.
  if (enabled) {
    (void)app.emit("meeting-camera-switched", true);
    reply(true);
    return;
  }
  // Off stops the camera, whoever started it, before anyone hears of the change.
  app.spawn_blocking([control = std::move(control)] { control->stop(); },
                     [app, reply = std::move(reply)](shell::Joined<void> stopped) {
                       // A failed stop does not undo the switch; the flag is already stored as
                       // off.
                       if (!stopped) {
                         reply(std::unexpected(stopped.error()));
                         return;
                       }
                       (void)app.emit("meeting-camera-switched", false);
                       reply(false);
                     });
}

}  // namespace orvanta::desktop::auto_camera
