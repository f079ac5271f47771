/*
 * Answers the pages' calls: dispatch_command looks the name up in one fixed table and runs the
 * body found there, either at once or as a task with a call of its own. A body checks its
 * arguments and the managed values it needs, stops at the first refusal, and otherwise acts and
 * answers through the resolver. Slow bodies return unanswered and leave a copy of the resolver
 * with the job that finishes them. The one in-order command goes through a queue held by the
 * application state. Dispatcher ties this to the shell and refuses calls until attach has given it
 * an application.
 */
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

#include "auto_camera.h"
#include "away.h"
#include "background.h"
#include "command_args.h"
#include "faces.h"
#include "orvanta/capture/lib.h"
#include "orvanta/core/json_read.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"
#include "orvanta/core/settings.h"
#include "orvanta/platform/process.h"
#include "samples.h"
#include "segmentation.h"
#include "state.h"
#include "updater.h"
#include "vcam.h"
#include "window.h"

namespace orvanta::desktop::commands {
namespace {

using nlohmann::json;
using shell::App;
using shell::Invoke;
using state::AppState;

constexpr const char* kLogTarget = "orvanta_desktop";
constexpr const char* kOpenTool = "/usr/bin/open";
// Shared by app_state and by the work that looks the state up on the blocking pool, so the page
// reads the same words whichever of them finds it missing.
constexpr const char* kNoState = "The application state is not registered.";

// A null return means that the call is already rejected, so the body must return at once and not
// answer a second time.
std::shared_ptr<AppState> app_state(const App& app, const Invoke& call) {
  auto state = app.state<AppState>();
  if (!state) call.resolver.reject(kNoState);
  return state;
}

// The settings reader also wants the texts of the floating-point numbers, which record_arg does
// not hand on. The lambda therefore captures the call and fetches them under the same key.
std::expected<core::Settings, std::string> settings_arg(const Invoke& call) {
  return record_arg(
      call, "settings",
      [&call](const json& value, const std::vector<core::json::RepeatedKey>& repeats) {
        return core::read_settings(value, repeats, arg_numbers(call, "settings"));
      });
}

// The calling window, or the call answered with why it is gone.
std::optional<shell::Window> calling_window(const App& app, const Invoke& call) {
  auto window = app.get_window(call.window);
  if (!window) call.resolver.reject(fmt::format("The window {} is missing.", call.window));
  return window;
}

// Kept apart from answer_bool so that a callback holding only a resolver, as in
// set_meeting_camera_enabled, can build the same answer.
shell::Answer bool_answer(const std::expected<bool, std::string>& value) {
  if (!value) return std::unexpected(value.error());
  return shell::Reply(json(*value));
}

void answer_bool(const Invoke& call, const std::expected<bool, std::string>& value) {
  call.resolver.answer(bool_answer(value));
}

// ---- the settings road ---------------------------------------------------------------------

void get_settings(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  call.resolver.answer(json_reply(core::write_settings(state->get_settings())));
}

// Runs as an in-order task, so a later change cannot overtake an earlier one on its way to the
// state. A refused argument returns before the state is changed.
void set_settings(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  auto settings = settings_arg(call);
  if (!settings) return call.resolver.reject(settings.error());
  auto applied = state->set_settings(std::move(*settings));
  if (!applied) return call.resolver.reject(applied.error());
  // The reply carries the settings that the state gave back, not the ones that were sent, so the
  // page learns what was applied.
  call.resolver.answer(json_reply(core::write_settings(*applied)));
}

// The body of the call is the picture itself, which leaves no JSON object for arguments; the key
// travels in a header instead. A call that came with a JSON object has no raw body and is
// rejected.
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
  // The state is asked for only as a gate: the text below is fixed and uses nothing from it, yet a
  // call without a registered state is still rejected.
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
  // The kind must match exactly: "camera" finds a pane, while "Camera" is answered with "There is
  // no privacy page called Camera."
  const auto pane = privacy_pane(*kind);
  if (!pane) return call.resolver.reject(fmt::format("There is no privacy page called {}.", *kind));
  // The job can outlive this call, so it takes its own copies of the resolver and the address and
  // keeps no reference to `call`.
  app.runtime().spawn_blocking_detached([resolver = call.resolver, address = std::string(*pane)] {
    const auto run = platform::process::run(kOpenTool, {address});
    if (!run && !platform::process::overran(run.error())) {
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

// Takes a resolver and not a call, because its users run after the body has returned, when the
// call may be gone.
void answer_status(const shell::Resolver& resolver, const Outcome<vcam::VcamStatus>& status) {
  if (status) {
    resolver.answer(json_reply(status->to_json()));
  } else {
    resolver.reject(status.error());
  }
}

// The id is taken before the work is handed over, so a bad argument is refused without using the
// blocking pool. The work only returns an outcome and the second callback is the one place that
// answers. That way the status, a missing state and a work that failed unexpectedly all give
// exactly one answer.
void start_virtual_camera(const App& app, Invoke& call) {
  auto camera_id = text_arg(call, "cameraId");
  if (!camera_id) return call.resolver.reject(camera_id.error());
  off_the_window_thread<vcam::VcamStatus>(
      app,
      [id = std::move(*camera_id)](const App& a) -> Outcome<vcam::VcamStatus> {
        // Looked up inside the work through its own handle. app_state does not fit here, since it
        // would reject the call itself and the callback would then answer again.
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
        // The stop comes first so that the status read next, which becomes the answer, is taken
        // after it.
        state->pipeline()->stop();
        return state->virtual_camera_status();
      },
      [resolver = call.resolver](Outcome<vcam::VcamStatus> status) {
        answer_status(resolver, status);
      });
}

void uninstall_camera_extension(const App& app, Invoke& call) {
  using Tracker = std::shared_ptr<extension::ExtensionTracker>;
  // The work stops the pipeline on the blocking pool and hands over only the tracker. The removal
  // is requested in the second callback, so the system is not asked before the stop has returned.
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
        // This null says only that the request was made. The outcome reaches the page later as a
        // "camera-extension" event, or as an error event when the removal fails.
        resolver.resolve(nullptr);
      });
}

// ---- the camera extension's commands -------------------------------------------------------

void install_camera_extension(const App& app, Invoke& call) {
  // The call is resolved as soon as the request is handed over. The system may answer much later,
  // after the user's approval for instance, and those answers travel as events through the
  // emitter.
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

// ---- the meeting camera ----------------------------------------------------------------------

void set_meeting_camera(const App& app, Invoke& call) {
  // The argument is checked before the managed value, so a call that lacks both is told about the
  // name.
  auto name = text_arg(call, "name");
  if (!name) return call.resolver.reject(name.error());
  const auto camera = managed<auto_camera::MeetingCamera>(app, call, "meeting camera");
  if (!camera) return;
  auto_camera::set_meeting_camera(*camera, std::move(*name));
  call.resolver.resolve(nullptr);
}

void meeting_camera_enabled(const App& app, Invoke& call) {
  const auto meeting_switch =
      managed<auto_camera::MeetingSwitch>(app, call, "meeting camera switch");
  if (!meeting_switch) return;
  call.resolver.resolve(auto_camera::meeting_camera_enabled(*meeting_switch));
}

// Each of the three refusals returns before the switch is touched, so a refused call changes
// nothing. The answer is given in a callback, which holds a copy of the resolver because it may
// run after this body has returned.
void set_meeting_camera_enabled(const App& app, Invoke& call) {
  const auto enabled = bool_arg(call, "enabled");
  if (!enabled) return call.resolver.reject(enabled.error());
  const auto meeting_switch =
      managed<auto_camera::MeetingSwitch>(app, call, "meeting camera switch");
  if (!meeting_switch) return;
  const auto state = app_state(app, call);
  if (!state) return;
  auto_camera::set_meeting_camera_enabled(
      app, *meeting_switch, camera_control(app, state), *enabled,
      [resolver = call.resolver](const std::expected<bool, std::string>& done) {
        resolver.answer(bool_answer(done));
      });
}

// ---- the main window -------------------------------------------------------------------------

void window_chrome(const App& app, Invoke& call) {
  const auto window = calling_window(app, call);
  if (!window) return;
  const auto chrome = window::window_chrome(*window);
  if (!chrome) return call.resolver.reject(chrome.error());
  call.resolver.answer(json_reply(chrome->to_text()));
}

void toggle_fullscreen(const App& app, Invoke& call) {
  const auto window = calling_window(app, call);
  if (!window) return;
  answer_bool(call, window::toggle_fullscreen(*window));
}

// ---- the menu bar and the panel --------------------------------------------------------------

void fit_menu_panel(const App& app, Invoke& call) {
  const auto height = number_arg(call, "height");
  if (!height) return call.resolver.reject(height.error());
  background::fit_menu_panel(app, *height);
  call.resolver.resolve(nullptr);
}

// The action is a template argument and not a captured value, so each instance is a plain function
// that fits the table's Body pointer. Commands that take no arguments and have no result to report
// can share it.
template <void (*Act)(const App&)>
void act_on_windows(const App& app, Invoke& call) {
  Act(app);
  call.resolver.resolve(nullptr);
}

void window_visible(const App& app, Invoke& call) {
  call.resolver.resolve(background::window_visible(app));
}

void open_at_login(const App& app, Invoke& call) {
  call.resolver.resolve(background::open_at_login(app));
}

// The page is answered with the value that came back from the change, or its error text, not with
// an echo of what it asked for.
void set_open_at_login(const App& app, Invoke& call) {
  const auto enabled = bool_arg(call, "enabled");
  if (!enabled) return call.resolver.reject(enabled.error());
  answer_bool(call, background::set_open_at_login(app, *enabled));
}

void restart_mac(const App&, Invoke& call) {
  answer_nothing(call, background::restart_mac());
}

// ---- away mode and the scene board -----------------------------------------------------------

void away_flag(const App& app, Invoke& call) {
  // The table offers this body as "away"; in the code that name already belongs to the namespace.
  const auto state = app_state(app, call);
  if (!state) return;
  call.resolver.resolve(away::away(away_control(*state)));
}

void set_away(const App& app, Invoke& call) {
  const auto on = bool_arg(call, "away");
  if (!on) return call.resolver.reject(on.error());
  const auto state = app_state(app, call);
  if (!state) return;
  // The control is built afresh for each call from the state's engine, so nothing has to be kept
  // between the away commands.
  call.resolver.resolve(away::set_away(app, away_control(*state), *on));
}

void toggle_away(const App& app, Invoke& call) {
  const auto state = app_state(app, call);
  if (!state) return;
  call.resolver.resolve(away::toggle_away(app, away_control(*state)));
}

void scene_board(const App& app, Invoke& call) {
  const auto scenes = managed<away::Scenes>(app, call, "scene board");
  if (!scenes) return;
  call.resolver.answer(json_reply(away::scene_board(*scenes).to_text()));
}

// Unlike the argument-first bodies, this one looks for the managed board first, so a page is told
// that it is missing before its own record is read.
void publish_scenes(const App& app, Invoke& call) {
  const auto scenes = managed<away::Scenes>(app, call, "scene board");
  if (!scenes) return;
  // The board reader takes the value and the repeated keys but no number texts, so record_arg's
  // two arguments are enough and nothing is captured.
  auto board = record_arg(call, "board",
                          [](const json& value, const std::vector<core::json::RepeatedKey>& r) {
                            return away::read_board(value, r);
                          });
  if (!board) return call.resolver.reject(board.error());
  away::publish_scenes(app, *scenes, std::move(*board));
  call.resolver.resolve(nullptr);
}

void apply_scene(const App& app, Invoke& call) {
  const auto id = text_arg(call, "id");
  if (!id) return call.resolver.reject(id.error());
  away::apply_scene(app, *id);
  // A null here means that the id was passed on; it does not tell the page whether a scene had
  // that id.
  call.resolver.resolve(nullptr);
}

// The command table: every command of the pages.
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
    {"set_meeting_camera", Runs::Main, set_meeting_camera},
    {"meeting_camera_enabled", Runs::Main, meeting_camera_enabled},
    {"set_meeting_camera_enabled", Runs::Task, set_meeting_camera_enabled},
    {"window_chrome", Runs::Main, window_chrome},
    {"toggle_fullscreen", Runs::Main, toggle_fullscreen},
    {"fit_menu_panel", Runs::Main, fit_menu_panel},
    {"hide_menu_panel", Runs::Main, act_on_windows<background::hide_panel>},
    {"show_main_window", Runs::Main, act_on_windows<background::show_window>},
    {"open_settings", Runs::Main, act_on_windows<background::open_settings>},
    {"window_visible", Runs::Main, window_visible},
    {"open_at_login", Runs::Main, open_at_login},
    {"set_open_at_login", Runs::Main, set_open_at_login},
    {"restart_mac", Runs::Main, restart_mac},
    {"away", Runs::Main, away_flag},
    {"set_away", Runs::Main, set_away},
    {"toggle_away", Runs::Main, toggle_away},
    {"scene_board", Runs::Main, scene_board},
    {"publish_scenes", Runs::Main, publish_scenes},
    {"apply_scene", Runs::Main, apply_scene},
    {"segmenter_info", Runs::Main, segmentation::segmenter_info_command},
    {"segment_person", Runs::Blocking, segmentation::segment_person_command},
    {"segmentation_diagnostics", Runs::Main, segmentation::segmentation_diagnostics_command},
    {"faces_available", Runs::Main, faces::faces_available_command},
    {"detect_faces", Runs::Blocking, faces::detect_faces_command},
    {"eye_contact_maps", Runs::Blocking, faces::eye_contact_maps_command},
    {"update_status", Runs::Main, updater::update_status_command},
    {"check_for_updates", Runs::Task, updater::check_for_updates_command},
    {"restart_to_update", Runs::Blocking, updater::restart_to_update_command},
    {"sample_manifest", Runs::Blocking, samples::sample_manifest_command},
    {"sample_clip", Runs::Blocking, samples::sample_clip_command},
};

}  // namespace

// The span looks into a constant array that lives as long as the program, so it and pointers to
// its entries may be kept.
std::span<const Command> command_table() {
  return kCommands;
}

// A linear search for the exact name, case included; if a name stood twice in the table, the first
// entry would win. Null means that the name is unknown.
const Command* find_command(std::string_view name) {
  const auto table = command_table();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// False leaves the call unanswered and untouched, for the caller to deal with. True means that
// this side owns the answer, even when the answer is a refusal.
bool dispatch_command(const App& app, Invoke& call) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  // A main-thread body works on the caller's own call, so nothing is copied and the body must not
  // keep a reference to it for later.
  if (command->runs == Runs::Main) {
    command->body(app, call);
    return true;
  }
  // The task gets a call of its own; the body's bytes move, the resolver's copies share one
  // answer.
  auto own =
      std::make_shared<Invoke>(Invoke{call.command, std::move(call.body), call.headers, call.window,
                                      call.resolver, call.repeats, call.numbers});
  // The job owns an application handle and a share of the call, so both last until the body
  // returns. Whatever the body starts and leaves running needs its own copies.
  auto job = [app, own, body = command->body] { body(app, *own); };
  // Task and Blocking commands take the same path from here. A Blocking body is itself responsible
  // for moving its slow part to the pool; the table entry alone does not do it.
  if (!command->in_order) {
    app.spawn(std::move(job));
    return true;
  }
  // The queue lives in the state, so an in-order command cannot even be posted without it. The
  // name was known all the same, so the call is rejected here and the result is still true.
  const auto state = app.state<AppState>();
  if (!state) {
    own->resolver.reject(kNoState);
    return true;
  }
  // Posting happens here, on the dispatching thread, and not in the task: calls sent as A then B
  // enter the queue as A then B, although their bodies run on workers. The queue is given the
  // means to start a job as an ordinary task.
  state->settings_order().post([app](state::InOrder::Job j) { app.spawn(std::move(j)); },
                               std::move(job));
  return true;
}

// What a dispatcher shares with the handlers it gave out. The mutex guards the weak pointer, which
// attach writes and the handlers read.
struct Dispatcher::Slot {
  mutable std::mutex mutex;
  std::weak_ptr<shell::detail::Core> core;
};

Dispatcher::Dispatcher() : slot_(std::make_shared<Slot>()) {}

// The handler captures the slot and not the dispatcher, so it may outlive the dispatcher, and an
// attach made after it was handed out still reaches it.
shell::InvokeHandler Dispatcher::handler() const {
  return [slot = slot_](Invoke& call) {
    std::shared_ptr<shell::detail::Core> core;
    {
      // Held only while the weak pointer is turned into a strong one. The body runs outside the
      // lock, so it holds up neither attach nor another call.
      const std::lock_guard lock(slot->mutex);
      core = slot->core.lock();
    }
    // Null before attach and again once the application is gone; the call is then reported as not
    // handled, just like an unknown name.
    if (!core) return false;
    return dispatch_command(App(std::move(core)), call);
  };
}

// Const because only the shared slot changes, not the dispatcher. A second attach replaces the
// application for every handler given out before.
void Dispatcher::attach(const App& app) const {
  const std::lock_guard lock(slot_->mutex);
  slot_->core = app.core();
}

// The callback holds its own application handle, since the system may answer long after the
// command that made the callback has returned.
extension::Emitter emitter(const App& app) {
  return [app](const extension::ExtensionEvent& event) {
    // The event writes itself as text while emit is given a JSON value, so the text is parsed
    // back. This JSON type sorts its keys, so the writer's order is not kept here as it is in
    // json_reply.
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

// The views point at string literals, so they stay valid without an owner.
std::optional<std::string_view> privacy_pane(std::string_view kind) {
  if (kind == "camera") {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
  }
  if (kind == "microphone") {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  }
  return std::nullopt;
}

away::AwayControl away_control(const AppState& state) {
  return away::engine_control(state.engine());
}

std::shared_ptr<auto_camera::CameraControl> camera_control(const App& app,
                                                           std::shared_ptr<AppState> state) {
  // Both lambdas hold the state, so the control keeps it alive for as long as it exists itself.
  // The second one drops the status it reads: the call is made for what the reading does, not for
  // its result.
  return std::make_shared<auto_camera::SystemCameraControl>(
      state->pipeline(), state->tracker(), emitter(app),
      [state] { return state->list_native_cameras(); },
      [state] { (void)state->virtual_camera_status(); });
}

// The text is copied, so a temporary may be passed. It is not parsed or checked here, so the
// caller must hand over complete, valid JSON.
shell::Reply json_reply(std::string_view text) {
  // Our writers fixed the key order and the float forms; the text goes to the page as it is.
  return shell::JsonText{std::string(text)};
}

}  // namespace orvanta::desktop::commands
