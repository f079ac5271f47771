/*
 * Carries an update from the feed to a restarted application: a check downloads a newer version
 * into memory and leaves it pending, and a restart request installs those bytes. Both flows take
 * the same permit of one, so they never overlap, and a caller that comes second is answered at
 * once instead of waiting. A check reports each stage through publish, which changes the shared
 * status under the mutex and emits it to the windows afterwards. initialize has to run first,
 * because the rest looks the managed state up in the application and answers disabled, or an
 * error, when it finds none.
 */
#include "updater.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"
#include "state.h"
#include "vcam.h"
#include "window.h"

namespace orvanta::desktop::updater {

// A periodic task's sleep that the end of the application cuts short.
struct Ticker {
  std::mutex mutex;
  std::condition_variable wake;
  // Stays true once set, so a stop that comes before the first sleep still ends the task.
  bool stopped = false;

  // False once stopped: the task ends.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting and after each wake-up, so an earlier stop returns at
    // once and a spurious wake-up does not shorten the delay.
    wake.wait_for(lock, d, [&] { return stopped; });
    return !stopped;
  }
  void stop() {
    {
      // The flag changes under the mutex; otherwise a sleeper could test it, miss the notification
      // and then wait out its whole delay.
      const std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
  }
};

// A downloaded update that waits for installation. The handle and its bytes travel together,
// because install is called on the one with the other.
struct Pending {
  std::unique_ptr<shell::Update> update;
  std::vector<std::uint8_t> bytes;
};

// Owned jointly by the UpdaterState and each live Permit, so a permit that outlasts the state
// still has a semaphore to release.
struct UpdaterState::Shared {
  // A semaphore rather than a mutex, because it may be released on another thread than the one
  // that took it: restart_to_update hands its permit to a completion callback.
  std::binary_semaphore permit{1};
  // Has an owner count of its own, so the periodic task can hold the ticker without keeping the
  // rest of the state.
  std::shared_ptr<Ticker> ticker = std::make_shared<Ticker>();
  // Set in the constructor and only read afterwards, so it needs no lock.
  ExePath exe;
  mutable std::mutex mutex;  // guards what follows
  std::optional<Pending> pending;
  UpdateStatus status;
};

namespace {

constexpr const char* kLogTarget = "orvanta_desktop::updater";
constexpr auto kCheckTimeout = std::chrono::seconds(120);
constexpr const char* kStatusEvent = "update-status";

std::shared_ptr<spdlog::logger> logger() {
  return core::log::logger(kLogTarget);
}

// States that publish does not replace and that make check return early: with disabled there is
// nothing to look for, and with ready another check would download again what is already pending.
bool sticky(State state) {
  return state == State::Disabled || state == State::Ready;
}

// nlohmann's parse throws on malformed text, so to_json has to write valid JSON for each state.
void announce(const shell::App& app, const UpdateStatus& status) {
  // A failed emit is ignored: the status is kept and the next one is sent again.
  (void)app.emit(kStatusEvent, nlohmann::json::parse(status.to_json()));
}

UpdateStatus status_of(const UpdaterState::Shared& shared) {
  const std::lock_guard lock(shared.mutex);
  return shared.status;
}

}  // namespace

std::string_view text(State state) {
  switch (state) {
    case State::Disabled:
      return "disabled";
    case State::Idle:
      return "idle";
    case State::Checking:
      return "checking";
    case State::Downloading:
      return "downloading";
    case State::Ready:
      return "ready";
    case State::MoveToApplications:
      return "move_to_applications";
    case State::Failed:
      return "failed";
  }
  return "idle";
}

std::string UpdateStatus::to_json() const {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("state").string(text(state));
  // detail has two meanings, so the state picks the key: failed with "no network" gives
  // {"state":"failed","message":"no network"}, while idle gives just {"state":"idle"}.
  switch (state) {
    case State::Downloading:
    case State::Ready:
    case State::MoveToApplications:
      w.key("version").string(detail);
      break;
    case State::Failed:
      w.key("message").string(detail);
      break;
    default:
      break;
  }
  w.end_object();
  return out;
}

UpdaterState::UpdaterState(UpdateStatus initial, ExePath exe)
    : shared_(std::make_shared<Shared>()) {
  shared_->status = std::move(initial);
  // An empty callback is replaced here, so check can call exe without testing it.
  shared_->exe = exe ? std::move(exe) : ExePath(updater::exe_path);
}
UpdaterState::UpdaterState(UpdaterState&&) noexcept = default;
UpdaterState& UpdaterState::operator=(UpdaterState&&) noexcept = default;
UpdaterState::~UpdaterState() {
  // A moved-from state holds null and must not stop the ticker that now belongs to its successor.
  if (shared_) shared_->ticker->stop();
}

UpdateStatus UpdaterState::status() const {
  return status_of(*shared_);
}

void UpdaterState::set_status(UpdateStatus status) const {
  const std::lock_guard lock(shared_->mutex);
  shared_->status = std::move(status);
}

UpdaterState::Permit::~Permit() {
  // Moving a Permit leaves null behind, so one acquisition leads to one release however often the
  // permit was moved.
  if (shared_) shared_->permit.release();
}

std::optional<UpdaterState::Permit> UpdaterState::try_acquire() const {
  if (!shared_->permit.try_acquire()) return std::nullopt;
  return Permit(shared_);
}

RunSettings run_settings(const shell::EnvLookup& env) {
  // An empty lookup function, an unset variable and an empty value all read as not given.
  const auto value = [&](const char* name) -> std::optional<std::string> {
    auto v = env ? env(name) : std::nullopt;
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  RunSettings run;
  run.feed = value("ORVANTA_UPDATE_FEED");
  run.pubkey = value("ORVANTA_UPDATE_PUBKEY");
  if (auto ca = value("ORVANTA_UPDATE_CA_FILE")) run.ca_file = std::filesystem::path(*ca);
  return run;
}

void apply(const RunSettings& run, shell::UpdaterConfig& config) {
  // The run's feed replaces the whole endpoint list, so none of the build's endpoints remains as a
  // fallback.
  if (run.feed) config.endpoints = {*run.feed};
  if (run.pubkey) config.pubkey = *run.pubkey;
}

shell::SignedUpdaterOptions plugin_options(const RunSettings& run) {
  shell::SignedUpdaterOptions options;
  if (run.ca_file) options.https.ca_file = *run.ca_file;
  return options;
}

void initialize(const shell::App& app, Options options) {
  const bool bundled = options.bundled ? *options.bundled : vcam::extension_bundled();
  // Registered before the early return and before the task starts, since the task takes its ticker
  // from the registered state.
  app.manage(UpdaterState(bundled ? UpdateStatus::idle() : UpdateStatus::disabled(),
                          std::move(options.exe_path)));
  if (!bundled) return;
  const auto state = app.state<UpdaterState>();
  // The task keeps the application weakly and sleeps on the state's ticker, so it neither keeps
  // the application alive nor outlives it. It waits on the blocking pool: the plug-in's calls
  // block, and a sleeping task must not hold a task worker.
  app.runtime().spawn_blocking_detached([core = std::weak_ptr<shell::detail::Core>(app.core()),
                                         ticker = state->shared()->ticker,
                                         schedule = options.schedule] {
    // A stop during the first delay ends the task before it has made any check.
    if (!ticker->sleep(schedule.first)) return;
    do {
      // The strong reference lasts for one check and is gone before the next sleep, so a sleeping
      // task does not hold the application.
      auto alive = core.lock();
      if (!alive) return;
      (void)check(shell::App(std::move(alive)));
    } while (ticker->sleep(schedule.every));
  });
}

UpdateStatus update_status(const shell::App& app) {
  const auto state = app.state<UpdaterState>();
  return state ? state->status() : UpdateStatus::disabled();
}

UpdateStatus publish(const shell::App& app, const Event& event) {
  const auto state = app.state<UpdaterState>();
  if (!state) return UpdateStatus::disabled();
  auto& shared = *state->shared();
  // Copied under the lock and announced after it, so the mutex is not held while the event is
  // sent.
  UpdateStatus copy;
  {
    const std::lock_guard lock(shared.mutex);
    // A sticky state swallows the event: with ready for 2.1.0 stored, event::Idle changes nothing
    // and the windows are sent ready for 2.1.0 again.
    if (!sticky(shared.status.state)) {
      shared.status = std::visit(
          [](const auto& e) -> UpdateStatus {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Checking>) {
              return UpdateStatus::checking();
            } else if constexpr (std::is_same_v<E, event::Idle>) {
              return UpdateStatus::idle();
            } else if constexpr (std::is_same_v<E, event::Failed>) {
              return UpdateStatus::failed(e.message);
            } else {
              // The one alternative left is a complete UpdateStatus, stored as given; check uses
              // it for downloading, ready and move_to_applications.
              return e;
            }
          },
          event);
    }
    copy = shared.status;
  }
  announce(app, copy);
  return copy;
}

// A path such as /Volumes/Orvanta/Orvanta.app/Contents/MacOS/orvanta is refused and the same
// bundle under /Applications is not. Any mounted volume counts, not just disk images. The empty
// text that exe_path gives on failure matches neither test, so the download goes ahead.
bool translocated(std::string_view exe_path) {
  return exe_path.find("/AppTranslocation/") != std::string_view::npos ||
         exe_path.starts_with("/Volumes/");
}

std::string exe_path() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return vcam::lossy_utf8(path.native());
}

UpdateStatus check(const shell::App& app) {
  const auto state = app.state<UpdaterState>();
  if (!state) return UpdateStatus::disabled();
  // Held until the function returns, whichever way it does, so one check at a time moves the
  // status through its stages and fills the pending slot.
  const auto permit = state->try_acquire();
  if (!permit) return state->status();
  // Read with the permit in hand: a check that ended just before may have left ready, and going on
  // would replace its pending update.
  if (const auto now = state->status(); sticky(now.state)) return now;

  publish(app, event::Checking{});
  // Logs, publishes and answers the resulting status, so that each failing step below can return
  // it directly.
  const auto fail = [&](const std::string& message) {
    logger()->warn("Update check failed: {}", message);
    return publish(app, event::Failed{message});
  };

  auto builder = app.updater_builder();
  if (!builder) return fail(builder.error());
  builder->timeout(kCheckTimeout);
  auto updater = builder->build();
  if (!updater) return fail(updater.error());
  auto found = (*updater)->check();
  if (!found) return fail(found.error());
  // A successful answer that holds no update means the feed has nothing newer; that is idle, not a
  // failure.
  if (!*found) return publish(app, event::Idle{});

  std::unique_ptr<shell::Update> update = std::move(*found);
  const std::string version = update->version();
  if (translocated(state->shared()->exe())) {
    // Nothing is downloaded: the user moves the application first.
    return publish(app, UpdateStatus::move_to_applications(version));
  }
  logger()->info("Downloading Orvanta {}", version);
  publish(app, UpdateStatus::downloading(version));
  // Both callbacks are empty, so downloading stands without progress until the call returns.
  auto bytes = update->download([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!bytes) return fail(bytes.error());
  {
    // Stored before ready is published, so the status does not promise an update that the slot
    // does not hold yet.
    const std::lock_guard lock(state->shared()->mutex);
    state->shared()->pending = Pending{std::move(update), std::move(*bytes)};
  }
  logger()->info("Orvanta {} is ready to install", version);
  return publish(app, UpdateStatus::ready(version));
}

void restart_to_update(const shell::App& app,
                       std::function<void(std::expected<void, std::string>)> reply) {
  const auto state = app.state<UpdaterState>();
  if (!state) return reply(std::unexpected(std::string("No update is ready to install.")));
  auto permit = state->try_acquire();
  if (!permit) return reply(std::unexpected(std::string("An update is already in progress.")));
  std::optional<Pending> pending;
  {
    const std::lock_guard lock(state->shared()->mutex);
    // The swap empties the slot, so the same download cannot be installed twice; after a failed
    // installation a new check has to fetch it again.
    pending.swap(state->shared()->pending);
  }
  if (!pending) {
    // The permit goes before the reply, so that a check sent on its answer finds it free.
    permit.reset();
    return reply(std::unexpected(std::string("No update is ready to install.")));
  }

  const std::string version = pending->update->version();
  // Pending and Permit can only be moved, so shared pointers make the callbacks' captures
  // copyable. This one also keeps the update and its bytes alive while install works on them.
  auto job = std::make_shared<Pending>(std::move(*pending));
  auto held = std::make_shared<std::optional<UpdaterState::Permit>>(std::move(permit));
  app.spawn_blocking([job] { return job->update->install(job->bytes); },
                     [app, state, held, version,
                      reply = std::move(reply)](shell::Joined<shell::PluginResult<void>> done) {
                       // done tells whether the job itself completed and *done whether the plug-in
                       // installed; the restart needs both.
                       if (done && *done) {
                         logger()->info("Installed Orvanta {}; restarting", version);
                         // A window or application state that is not registered is passed over and
                         // does not hold up the restart.
                         if (const auto bounds = app.state<window::WindowState>()) bounds->save();
                         if (const auto s = app.state<state::AppState>()) {
                           s->pipeline()->stop();
                           (void)s->virtual_camera_status();
                         }
                         app.restart();
                         return;
                       }
                       // Both failures leave nothing pending, so the status says so: a ready
                       // status would make every later check answer ready for good.
                       const std::string message =
                           done ? "Could not install the update: " + done->error() : done.error();
                       const auto failed = UpdateStatus::failed(message);
                       state->set_status(failed);
                       announce(app, failed);
                       held->reset();  // the permit goes before the reply
                       reply(std::unexpected(message));
                     });
}

// ---- commands --------------------------------------------------------------------------------

void update_status_command(const shell::App& app, shell::Invoke& call) {
  call.resolver.answer(commands::json_reply(update_status(app).to_json()));
}

void check_for_updates_command(const shell::App& app, shell::Invoke& call) {
  // The check blocks in the plug-in, so it runs on the blocking pool.
  app.spawn_blocking([app] { return check(app); },
                     [resolver = call.resolver](shell::Joined<UpdateStatus> status) {
                       // Rejects only when the job itself did not complete; a check that failed is
                       // still answered, with a failed status.
                       if (!status) return resolver.reject(status.error());
                       resolver.answer(commands::json_reply(status->to_json()));
                     });
}

void restart_to_update_command(const shell::App& app, shell::Invoke& call) {
  // The callback takes its own copy of the resolver, since the installation ends after this
  // function has returned and call is only a reference.
  restart_to_update(app, [resolver = call.resolver](std::expected<void, std::string> done) {
    if (!done) return resolver.reject(done.error());
    // On success the application restarts and nothing is replied.
  });
}

}  // namespace orvanta::desktop::updater
