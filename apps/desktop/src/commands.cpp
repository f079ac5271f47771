#include "commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/capture/lib.h"
#include "orvanta/core/json_read.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"
#include "orvanta/core/settings.h"
#include "orvanta/platform/process.h"
#include "state.h"
#include "vcam.h"

namespace orvanta::desktop::commands {
namespace {

using nlohmann::json;
using shell::App;
using shell::Invoke;
using state::AppState;

constexpr const char* kLogTarget = "orvanta_desktop";
constexpr const char* kOpenTool = "/usr/bin/open";
constexpr const char* kNoState = "The application state is not registered.";

// ---- taking the arguments ------------------------------------------------------------------

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The JSON value under `key` of the call's body object.
std::expected<const json*, std::string> json_value(const Invoke& call, std::string_view key) {
  if (std::holds_alternative<shell::Bytes>(call.body)) {
    return std::unexpected(invalid_args(
        key, call.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  }
  const auto& body = std::get<json>(call.body);
  const auto it = body.is_object() ? body.find(key) : body.end();
  if (!body.is_object() || it == body.end()) {
    return std::unexpected(invalid_args(
        key, call.command, fmt::format("command {} missing required key {}", call.command, key)));
  }
  return &*it;
}

std::expected<std::string, std::string> text_arg(const Invoke& call, std::string_view key) {
  auto value = json_value(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value)->is_string()) {
    return std::unexpected(
        invalid_args(key, call.command, core::json::invalid_type(**value, "a string")));
  }
  return (*value)->get<std::string>();
}

std::expected<core::Settings, std::string> settings_arg(const Invoke& call) {
  auto value = json_value(call, "settings");
  if (!value) return std::unexpected(std::move(value.error()));
  auto settings = core::read_settings(**value);
  if (!settings) return std::unexpected(invalid_args("settings", call.command, settings.error()));
  return std::move(*settings);
}

const shell::Bytes* raw_body(const Invoke& call) {
  return std::get_if<shell::Bytes>(&call.body);
}

// The managed state, or the call answered with why it is missing.
std::shared_ptr<AppState> app_state(const App& app, const Invoke& call) {
  auto state = app.state<AppState>();
  if (!state) call.resolver.reject(kNoState);
  return state;
}

void answer_nothing(const Invoke& call, const std::expected<void, std::string>& done) {
  if (done) {
    call.resolver.resolve(nullptr);
  } else {
    call.resolver.reject(done.error());
  }
}

// A run that overstayed or printed too much was started all the same.
bool started(std::error_code error) {
  return error == std::errc::timed_out || error == std::errc::file_too_large;
}

// ---- the settings road ---------------------------------------------------------------------

void get_settings(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  call.resolver.answer(json_reply(core::write_settings(state->get_settings())));
}

void set_settings(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  auto settings = settings_arg(call);
  if (!settings) return call.resolver.reject(settings.error());
  auto applied = state->set_settings(std::move(*settings));
  if (!applied) return call.resolver.reject(applied.error());
  call.resolver.answer(json_reply(core::write_settings(*applied)));
}

void set_window_picture(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  const auto* bytes = raw_body(call);
  if (bytes == nullptr) return call.resolver.reject("set_window_picture needs the picture bytes");
  answer_nothing(call, state->set_window_picture(*bytes, call.header("key")));
}

void set_away_card(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  const auto* bytes = raw_body(call);
  if (bytes == nullptr) return call.resolver.reject("set_away_card needs the PNG bytes");
  answer_nothing(call, state->set_away_card(*bytes));
}

// ---- the core commands ---------------------------------------------------------------------

void platform_info(const App& app, Invoke& call) {
  if (!app_state(app, call)) return;
  call.resolver.answer(json_reply(platform_info_json()));
}

void app_version(const App&, Invoke& call) {
  call.resolver.resolve(std::string(kAppVersion));
}

void quit_app(const App& app, Invoke& call) {
  app.exit(0);
  call.resolver.resolve(nullptr);
}

// The kind is checked here, on the main thread. Our process runner waits for the program it
// starts, so the "open" tool runs on a detached blocking job and the call is answered from there
// once the run is over: "Could not open System Settings: {}" only when the tool could not be
// started at all (a run that overstayed its time or output limit was started); the tool's exit
// status is not looked at.
void open_privacy_settings(const App& app, Invoke& call) {
  auto kind = text_arg(call, "kind");
  if (!kind) return call.resolver.reject(kind.error());
  const auto pane = privacy_pane(*kind);
  if (!pane) return call.resolver.reject(fmt::format("There is no privacy page called {}.", *kind));
  app.runtime().spawn_blocking_detached([resolver = call.resolver, address = std::string(*pane)] {
    const auto run = platform::process::run(kOpenTool, {address});
    if (!run && !started(run.error())) {
      resolver.reject("Could not open System Settings: " + run.error().message());
    } else {
      resolver.resolve(nullptr);
    }
  });
}

void list_native_cameras(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  const auto cameras = state->list_native_cameras();
  if (!cameras) return call.resolver.reject(cameras.error());
  call.resolver.answer(json_reply(capture::to_json(*cameras)));
}

void virtual_camera_status(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  call.resolver.answer(json_reply(state->virtual_camera_status().to_json()));
}

void answer_status(const shell::Resolver& resolver, const Outcome<vcam::VcamStatus>& status) {
  if (status) {
    resolver.answer(json_reply(status->to_json()));
  } else {
    resolver.reject(status.error());
  }
}

void start_virtual_camera(const App& app, Invoke& call) {
  auto camera_id = text_arg(call, "cameraId");
  if (!camera_id) return call.resolver.reject(camera_id.error());
  off_the_window_thread<vcam::VcamStatus>(
      app,
      [id = std::move(*camera_id)](const App& a) -> Outcome<vcam::VcamStatus> {
        const auto state = a.state<AppState>();
        if (!state) return std::unexpected(std::string(kNoState));
        return state->start_virtual_camera(id);
      },
      [resolver = call.resolver](Outcome<vcam::VcamStatus> status) {
        answer_status(resolver, status);
      });
}

void stop_virtual_camera(const App& app, Invoke& call) {
  off_the_window_thread<vcam::VcamStatus>(
      app,
      [](const App& a) -> Outcome<vcam::VcamStatus> {
        const auto state = a.state<AppState>();
        if (!state) return std::unexpected(std::string(kNoState));
        state->pipeline()->stop();
        return state->virtual_camera_status();
      },
      [resolver = call.resolver](Outcome<vcam::VcamStatus> status) {
        answer_status(resolver, status);
      });
}

void uninstall_camera_extension(const App& app, Invoke& call) {
  using Tracker = std::shared_ptr<extension::ExtensionTracker>;
  off_the_window_thread<Tracker>(
      app,
      [](const App& a) -> Outcome<Tracker> {
        const auto state = a.state<AppState>();
        if (!state) return std::unexpected(std::string(kNoState));
        state->pipeline()->stop();
        return state->tracker();
      },
      [app, resolver = call.resolver](Outcome<Tracker> tracker) {
        if (!tracker) return resolver.reject(tracker.error());
        extension::uninstall(*tracker, emitter(app));
        resolver.resolve(nullptr);
      });
}

// ---- the camera extension's commands -------------------------------------------------------

void install_camera_extension(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  extension::install_camera_extension(state->tracker(), emitter(app));
  call.resolver.resolve(nullptr);
}

void open_extension_settings(const App&, Invoke& call) {
  answer_nothing(call, extension::open_extension_settings());
}

void meetings_available(const App&, Invoke& call) {
  call.resolver.resolve(vcam::meetings_available());
}

// The command table. Rows still to come, with their owners' modules:
//   window:      window_chrome, toggle_fullscreen
//   background:  fit_menu_panel, hide_menu_panel, show_main_window, open_settings,
//                window_visible, open_at_login, set_open_at_login, restart_mac
//   away:        away, set_away, toggle_away, scene_board, publish_scenes, apply_scene
//   auto_camera: set_meeting_camera, meeting_camera_enabled, set_meeting_camera_enabled
//   segmentation: segmenter_info, segment_person, segmentation_diagnostics
//   faces:       faces_available, detect_faces, eye_contact_maps
//   updater:     update_status, check_for_updates, restart_to_update
//   samples:     sample_manifest, sample_clip
constexpr Command kCommands[] = {
    {"get_settings", Runs::Main, get_settings},
    {"set_settings", Runs::Task, set_settings, true},
    {"set_window_picture", Runs::Main, set_window_picture},
    {"set_away_card", Runs::Main, set_away_card},
    {"platform_info", Runs::Main, platform_info},
    {"app_version", Runs::Main, app_version},
    {"quit_app", Runs::Main, quit_app},
    {"open_privacy_settings", Runs::Main, open_privacy_settings},
    {"list_native_cameras", Runs::Task, list_native_cameras},
    {"virtual_camera_status", Runs::Main, virtual_camera_status},
    {"start_virtual_camera", Runs::Blocking, start_virtual_camera},
    {"stop_virtual_camera", Runs::Blocking, stop_virtual_camera},
    {"uninstall_camera_extension", Runs::Blocking, uninstall_camera_extension},
    {"install_camera_extension", Runs::Main, install_camera_extension},
    {"open_extension_settings", Runs::Main, open_extension_settings},
    {"meetings_available", Runs::Main, meetings_available},
};

}  // namespace

std::span<const Command> command_table() {
  return kCommands;
}

const Command* find_command(std::string_view name) {
  const auto table = command_table();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

bool dispatch_command(const App& app, Invoke& call) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  if (command->runs == Runs::Main) {
    command->body(app, call);
    return true;
  }
  // The task gets a call of its own; the body's bytes move, the resolver's copies share one
  // answer.
  auto own = std::make_shared<Invoke>(
      Invoke{call.command, std::move(call.body), call.headers, call.window, call.resolver});
  auto job = [app, own, body = command->body] { body(app, *own); };
  if (!command->in_order) {
    app.spawn(std::move(job));
    return true;
  }
  const auto state = app.state<AppState>();
  if (!state) {
    own->resolver.reject(kNoState);
    return true;
  }
  state->settings_order().post([app](state::InOrder::Job j) { app.spawn(std::move(j)); },
                               std::move(job));
  return true;
}

struct Dispatcher::Slot {
  mutable std::mutex mutex;
  std::weak_ptr<shell::detail::Core> core;
};

Dispatcher::Dispatcher() : slot_(std::make_shared<Slot>()) {}

shell::InvokeHandler Dispatcher::handler() const {
  return [slot = slot_](Invoke& call) {
    std::shared_ptr<shell::detail::Core> core;
    {
      const std::lock_guard lock(slot->mutex);
      core = slot->core.lock();
    }
    if (!core) return false;
    return dispatch_command(App(std::move(core)), call);
  };
}

void Dispatcher::attach(const App& app) const {
  const std::lock_guard lock(slot_->mutex);
  slot_->core = app.core();
}

extension::Emitter emitter(const App& app) {
  return [app](const extension::ExtensionEvent& event) {
    const auto sent = app.emit("camera-extension", json::parse(event.to_json()));
    if (!sent) {
      core::log::logger(kLogTarget)
          ->warn("Could not tell the window about the camera extension: {}", sent.error());
    }
  };
}

std::string platform_info_json() {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .key("os")
      .string("macos")
      .key("camera_backend")
      .string("CoreMediaIO Camera Extension")
      .end_object();
  return out;
}

std::optional<std::string_view> privacy_pane(std::string_view kind) {
  if (kind == "camera") {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
  }
  if (kind == "microphone") {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  }
  return std::nullopt;
}

shell::Reply json_reply(std::string_view text) {
  // Our writers fixed the key order and the float forms; the text goes to the page as it is.
  return shell::JsonText{std::string(text)};
}

}  // namespace orvanta::desktop::commands
