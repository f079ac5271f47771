// One update status for the whole application: the signed feed checked 30 s after start, then
// hourly or when asked, a newer version downloaded in the background, installed on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/shell/app.h"
#include "orvanta/shell/paths.h"
#include "orvanta/shell/updater.h"

namespace orvanta::desktop::updater {

enum class State : std::uint8_t {
  Disabled,
  Idle,
  Checking,
  Downloading,
  Ready,
  MoveToApplications,
  Failed,
};

// "disabled", "idle", "checking", "downloading", "ready", "move_to_applications", "failed".
std::string_view text(State state);

struct UpdateStatus {
  State state = State::Idle;
  // The version (downloading, ready, move_to_applications) or the message (failed).
  std::string detail;

  static UpdateStatus disabled() { return {State::Disabled, {}}; }
  static UpdateStatus idle() { return {State::Idle, {}}; }
  static UpdateStatus checking() { return {State::Checking, {}}; }
  static UpdateStatus downloading(std::string version) { return {State::Downloading, version}; }
  static UpdateStatus ready(std::string version) { return {State::Ready, version}; }
  static UpdateStatus move_to_applications(std::string version) {
    return {State::MoveToApplications, version};
  }
  static UpdateStatus failed(std::string message) { return {State::Failed, message}; }

  // Compact JSON, "state" first, then "version" or "message" where the state has one.
  std::string to_json() const;
  bool operator==(const UpdateStatus&) const = default;
};

// What publish is given.
namespace event {
struct Checking {};
struct Idle {};
struct Failed {
  std::string message;
};
}  // namespace event
using Event = std::variant<event::Checking, event::Idle, UpdateStatus, event::Failed>;

// Where the running executable lies; the check reads it when an update is found.
using ExePath = std::function<std::string()>;

// The managed state: a permit of one, taken without waiting, and the status with the pending
// update behind a mutex held only for short sections.
class UpdaterState {
 public:
  explicit UpdaterState(UpdateStatus initial, ExePath exe = {});
  UpdaterState(UpdaterState&&) noexcept;
  UpdaterState& operator=(UpdaterState&&) noexcept;
  // Wakes a periodic task that sleeps, so it ends with the application.
  ~UpdaterState();

  UpdateStatus status() const;
  // Sets the status directly, past publish's sticky rule (a failed install leaves ready).
  void set_status(UpdateStatus status) const;

  struct Shared;

  // The single flight of check and restart_to_update: released when the last holder lets go.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class UpdaterState;
    explicit Permit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };
  // Taken without waiting: none when a check or a restart holds it.
  std::optional<Permit> try_acquire() const;

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// When the periodic task checks: the first delay after start, then the period between checks.
struct Schedule {
  std::chrono::milliseconds first = std::chrono::seconds(30);
  std::chrono::milliseconds every = std::chrono::seconds(3600);
};

struct Options {
  // Whether this bundle carries the camera extension: updates exist only then.
  std::optional<bool> bundled;  // none: asks vcam::extension_bundled()
  Schedule schedule;
  ExePath exe_path;  // empty: exe_path()
};

// Settings of one run that take the place of the build's update settings, so that a test (or a
// person trying a release host) can point a built program at a feed of its own:
// ORVANTA_UPDATE_FEED (the feed address), ORVANTA_UPDATE_PUBKEY (the public key, as the build
// setting's text) and ORVANTA_UPDATE_CA_FILE (the certificates the feed and its downloads are
// checked against, in place of the system's). Unset or empty variables leave the build's own.
struct RunSettings {
  std::optional<std::string> feed;
  std::optional<std::string> pubkey;
  std::optional<std::filesystem::path> ca_file;
  bool operator==(const RunSettings&) const = default;
};
RunSettings run_settings(const shell::EnvLookup& env);
// The plug-in's configuration with the run's settings in place of the build's.
void apply(const RunSettings& run, shell::UpdaterConfig& config);
// The plug-in's options for the run: the run's certificates, else the defaults.
shell::SignedUpdaterOptions plugin_options(const RunSettings& run);

// The setup step's first call: registers UpdaterState (idle with the camera extension in the
// bundle, else disabled for good) and, only with the extension, starts the periodic task.
void initialize(const shell::App& app, Options options = {});

// The status of the registered UpdaterState (disabled when none is registered).
UpdateStatus update_status(const shell::App& app);

// Stores the status the event leads to (disabled and ready stay as they are), announces it to
// every window as "update-status" (also when it did not change) and answers it.
UpdateStatus publish(const shell::App& app, const Event& event);

// One check: nothing when a check or restart runs (the current status is answered), otherwise
// the feed asked, a newer version downloaded and verified unless the executable runs from a
// translocated or disk-image place. Blocks while the plug-in works; answers the status after it.
UpdateStatus check(const shell::App& app);

// Whether a newer version must not be downloaded at this executable path.
bool translocated(std::string_view exe_path);

// The running executable's path as text (invalid UTF-8 replaced), or "" when it cannot be found.
std::string exe_path();

// Installs the pending update on the blocking pool, then saves the window bounds, stops the
// pipeline and restarts the application; `reply` gets the error when it does not.
void restart_to_update(const shell::App& app,
                       std::function<void(std::expected<void, std::string>)> reply);

// The commands' bodies.
void update_status_command(const shell::App& app, shell::Invoke& call);
void check_for_updates_command(const shell::App& app, shell::Invoke& call);
void restart_to_update_command(const shell::App& app, shell::Invoke& call);

}  // namespace orvanta::desktop::updater
