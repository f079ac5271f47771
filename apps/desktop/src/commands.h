// The command dispatcher: the one table of the pages' commands (name, where the body runs, the
// body), argument taking with its fixed refusals, replies, and the plumbing the bodies share.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auto_camera.h"
#include "away.h"
#include "extension.h"
#include "orvanta/shell/app.h"
#include "state.h"

namespace orvanta::desktop::commands {

// The application version, as app_version answers it and the start-up line names it.
inline constexpr std::string_view kAppVersion = "0.2.1";

// Where a command's body runs.
enum class Runs {
  Main,      // on the main thread, answered before the dispatcher returns
  Task,      // as a task on the async runtime
  Blocking,  // a task whose slow part moves to the runtime's blocking pool
};

// A body answers its call through the call's resolver, now or later. Task and blocking bodies
// are called on a runtime worker with a call of their own.
using Body = void (*)(const shell::App& app, shell::Invoke& call);

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
  // Task bodies that must land in the order they were dispatched (the settings road).
  bool in_order = false;
};

// Every command this build answers.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Answers whether the call named a command of the table; when it did, the call is answered now
// (main-thread commands) or later (task commands). Called on the main thread.
bool dispatch_command(const shell::App& app, shell::Invoke& call);

// The shell's invoke handler over dispatch_command. The shell hands the handler no application,
// so the handler is given one once the application is built (attach); it holds it weakly, so the
// application does not keep itself alive through its own handler.
class Dispatcher {
 public:
  Dispatcher();
  shell::InvokeHandler handler() const;
  void attach(const shell::App& app) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// Runs `work(app)` on the blocking pool with its own copy of the handle, then `then` with its
// result as a task (no runtime worker waits meanwhile). A work that ended with an unexpected
// failure answers "The camera task did not finish: {}".
template <typename T>
using Outcome = std::expected<T, std::string>;
template <typename T>
void off_the_window_thread(const shell::App& app, std::function<Outcome<T>(const shell::App&)> work,
                           std::function<void(Outcome<T>)> then) {
  app.spawn_blocking([app, work = std::move(work)]() { return work(app); },
                     [then = std::move(then)](shell::Joined<Outcome<T>> joined) {
                       if (!joined) {
                         then(std::unexpected("The camera task did not finish: " + joined.error()));
                       } else {
                         then(std::move(*joined));
                       }
                     });
}

// The callback that tells every window about a camera-extension answer ("camera-extension");
// a failed emit is logged as a warning and goes no further.
extension::Emitter emitter(const shell::App& app);

// Away mode over the application state's engine.
away::AwayControl away_control(const state::AppState& state);
// The meeting camera's view of the application: the state's pipeline, tracker, camera listing
// and status read, with the "camera-extension" emitter.
std::shared_ptr<auto_camera::CameraControl> camera_control(const shell::App& app,
                                                           std::shared_ptr<state::AppState> state);

// The platform object: {"os":"macos","camera_backend":"CoreMediaIO Camera Extension"}.
std::string platform_info_json();

// The System Settings address of a privacy pane: "camera" or "microphone", exactly; none else.
std::optional<std::string_view> privacy_pane(std::string_view kind);

// A compact JSON text as the shell's reply value.
shell::Reply json_reply(std::string_view text);

}  // namespace orvanta::desktop::commands
