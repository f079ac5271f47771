// The application builder, the event loop on the main thread, command dispatch with the
// shell's own commands and their capabilities, and events to the windows' listeners.
#include "orvanta/shell/app.h"
#include "orvanta/shell/updater.h"

#include <fmt/format.h>
#include <algorithm>
#include <set>
#include <utility>

#include "core.h"
#include "orvanta/core/log.h"
#include "orvanta/core/numeric.h"
#include "orvanta/platform/dispatch.h"

namespace orvanta::shell {

namespace {

const char* kLogTarget = "orvanta_shell";

// Takes an exception_ptr so that both catch blocks of run_pending can pass on whatever was thrown.
// The failure goes to the log alone, and the loop carries on with the next task.
void log_main_failure(std::exception_ptr failure) {
  core::log::logger(kLogTarget)
      ->error("A main-thread task failed: {}", detail::failure_text(failure));
}

// The empty name is refused first because all_of is true on an empty range. The ranges are plain
// ASCII whatever the locale: "library:item-2" passes, while "a b" fails on the space and any byte
// of a non-ASCII letter fails too.
bool valid_event_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::string event_name_error(const std::string& name) {
  return fmt::format(
      "Invalid event name \"{}\": use letters, digits and the characters - / : _ only", name);
}

// The shell's own commands and the permissions that grant each.
struct ShellCommand {
  const char* name;
  // Holding any one of these is enough; they are alternatives, not a set to be held together.
  std::vector<std::string> granted_by;
};

// The table is built once, on first use, and returned by reference, so iterators into it stay
// valid. A new entry also needs its own branch in run_shell_command, which treats whatever is
// neither the drag nor the listen command as unlisten.
const std::vector<ShellCommand>& shell_commands() {
  static const std::vector<ShellCommand> commands = {
      {kListenCommand, {"event:default", "event:allow-listen"}},
      {kUnlistenCommand, {"event:default", "event:allow-unlisten"}},
      {kStartDraggingCommand, {"window:allow-start-dragging"}},
  };
  return commands;
}

// The argument texts match the application's own dispatcher.
std::expected<nlohmann::json, std::string> argument(const Invoke& call, const char* key) {
  const auto prefix = fmt::format("invalid args `{}` for command `{}`: ", key, call.command);
  if (std::holds_alternative<Bytes>(call.body)) {
    return std::unexpected(
        prefix + fmt::format("command {} expected a value for key {} but the IPC call used a "
                             "bytes payload",
                             call.command, key));
  }
  const auto& body = std::get<nlohmann::json>(call.body);
  // Both tests must come before body.at(key), which throws on a non-object and on a missing key. A
  // key that is present with the value null passes, so callers still have to check the type.
  if (!body.is_object() || !body.contains(key)) {
    return std::unexpected(prefix +
                           fmt::format("command {} missing required key {}", call.command, key));
  }
  return body.at(key);
}

}  // namespace

// ---- Core ----

namespace detail {

std::int32_t round_i32(double v) {
  return core::round_saturate<std::int32_t>(v);
}
std::uint32_t round_u32(double v) {
  return core::round_saturate<std::uint32_t>(v);
}

// Appends a task for the main thread; tasks run in the order they were posted, and those posted
// before the setup step ends wait in the queue. The waiter is notified after the lock is released,
// so it does not wake up just to block on the mutex.
void Core::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex);
    if (exited) return;  // the loop is over: the task would never run
    main_tasks.push_back(std::move(task));
  }
  wake.notify_all();
}

// Queues one task per event, keeping their order. Callers gather the events under the lock and
// call this after releasing it, as deliver and set_monitors do, because post takes the same mutex.
void Core::post_events(std::vector<PendingEvent> events) {
  for (auto& e : events) {
    // The raw pointer is deliberate: the task sits in this Core's own queue, so a shared_ptr here
    // would make the Core own itself. While the task runs, the App handle that turns the loop
    // keeps the Core alive.
    post([this, e = std::move(e)] { deliver(e); });
  }
}

// Runs as a main-thread task. The window's own handlers come first, then the app-wide hook, then
// the run handler, and last the default action: a close that nobody prevented marks the window
// destroyed, and a Destroyed event removes it from the map.
void Core::deliver(const PendingEvent& pending) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex);
    const auto it = windows.find(pending.label);
    if (it == windows.end()) return;
    // A destroyed window still reports its Destroyed event, and nothing after it.
    if (it->second.destroyed && !std::holds_alternative<window_event::Destroyed>(pending.event)) {
      return;
    }
    // Copied so the handlers run without the lock: they may call window operations that take it,
    // and may add handlers without disturbing the loop below. One added during this delivery first
    // sees the next event.
    handlers = it->second.handlers;
  }
  const Window window(shared_from_this(), pending.label);
  for (const auto& handler : handlers) handler(window, pending.event);
  if (window_hook) window_hook(window, pending.event);
  if (run_handler) run_handler(app(), run_event::Window{pending.label, pending.event});

  if (const auto* close = std::get_if<window_event::CloseRequested>(&pending.event)) {
    // Read once all handlers have had their say. Copies of the event share one flag, so
    // prevent_close() on any copy is seen here.
    if (!close->close_prevented()) {
      std::vector<PendingEvent> events;
      {
        std::lock_guard lock(mutex);
        // Looked up again because the handlers ran unlocked and may have destroyed the window
        // meanwhile; without the second check a second Destroyed event could be queued.
        auto it = windows.find(pending.label);
        if (it != windows.end() && !it->second.destroyed) {
          if (it->second.focused) move_focus(nullptr, events);
          // The entry is marked, not erased: its handlers are still needed when the queued
          // Destroyed event is delivered. From here on listen, unlisten and emit_to already treat
          // the window as gone.
          it->second.destroyed = true;
          events.push_back({pending.label, window_event::Destroyed{}});
        }
      }
      post_events(std::move(events));
    }
  } else if (std::holds_alternative<window_event::Destroyed>(pending.event)) {
    std::lock_guard lock(mutex);
    windows.erase(pending.label);
  }
}

// Called on the main thread for each call that App::invoke queued. Names starting with "shell:"
// stop here, so the application's handler cannot see or replace them, not even an unknown one.
void Core::dispatch(Invoke& call) {
  if (call.command.starts_with("shell:")) {
    run_shell_command(call);
    return;
  }
  bool handled = false;
  try {
    // Returning true means the handler has taken the call and answers it through the resolver;
    // false means the command is not its own. With no handler set, the result is false and the
    // call ends as not found.
    handled = invoke_handler && invoke_handler(call);
  } catch (...) {
    // The exception becomes a rejection, so the page gets an answer rather than only a log line
    // appearing. The same text goes to both.
    const auto text = failure_text(std::current_exception());
    core::log::logger(kLogTarget)->error("The command {} failed: {}", call.command, text);
    call.resolver.reject(fmt::format("The command {} failed: {}", call.command, text));
    return;
  }
  if (!handled) call.resolver.reject(fmt::format("Command {} not found", call.command));
}

// Looks the command up, checks the permission, then acts, so an unknown name is reported as not
// found whatever the window may do. It runs outside the try block of dispatch: failures here have
// to be turned into rejections by hand.
void Core::run_shell_command(Invoke& call) {
  const auto& commands = shell_commands();
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [&](const ShellCommand& c) { return call.command == c.name; });
  if (command == commands.end()) {
    call.resolver.reject(fmt::format("Command {} not found", call.command));
    return;
  }
  bool granted = false;
  // Permissions add up over all capabilities that list the calling window, and nothing is granted
  // by default. With application_context, "main" may start a drag through "window-toolbar";
  // "panel" has only "default" and is refused, since "window:default" is compared as a whole name
  // and does not cover "window:allow-start-dragging".
  for (const auto& capability : context.capabilities) {
    if (std::find(capability.windows.begin(), capability.windows.end(), call.window) ==
        capability.windows.end()) {
      continue;
    }
    for (const auto& permission : capability.permissions) {
      if (std::find(command->granted_by.begin(), command->granted_by.end(), permission) !=
          command->granted_by.end()) {
        granted = true;
      }
    }
  }
  if (!granted) {
    call.resolver.reject(
        fmt::format("Command {} is not allowed in the window {}", call.command, call.window));
    return;
  }

  const Window window(shared_from_this(), call.window);
  if (call.command == kStartDraggingCommand) {
    const auto done = window.start_dragging();
    if (done) {
      call.resolver.resolve(nullptr);
    } else {
      call.resolver.reject(done.error());
    }
    return;
  }
  if (call.command == kListenCommand) {
    const auto event = argument(call, "event");
    if (!event) return call.resolver.reject(event.error());
    if (!event->is_string()) {
      return call.resolver.reject(
          fmt::format("invalid args `event` for command `{}`: expected a string", call.command));
    }
    const auto id = window.listen(event->get<std::string>());
    if (!id) return call.resolver.reject(id.error());
    // The page needs this id twice: it comes back in the "id" field of the event messages, and it
    // is what unlisten takes.
    call.resolver.resolve(*id);
    return;
  }
  // unlisten
  const auto id = argument(call, "id");
  if (!id) return call.resolver.reject(id.error());
  // The JSON library keeps unsigned, signed and floating-point numbers apart: parsed from text, 3
  // passes, while -1 and 3.0 are refused.
  if (!id->is_number_unsigned()) {
    return call.resolver.reject(fmt::format(
        "invalid args `id` for command `{}`: expected an unsigned integer", call.command));
  }
  // Searches the calling window's listeners alone, so a page cannot remove another window's. An id
  // that is not there still resolves with null.
  const auto removed = window.unlisten(id->get<std::uint64_t>());
  if (!removed) return call.resolver.reject(removed.error());
  call.resolver.resolve(nullptr);
}

}  // namespace detail

// ---- Context ----

Context application_context() {
  Context context;
  WindowDeclaration main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Orvanta";
  main.size = {1120.0, 720.0};
  main.min_size = LogicalSize{900.0, 600.0};
  // Building the application does not show this window; it stays hidden until something calls
  // show() on it.
  main.visible = false;
  main.title_bar_style = TitleBarStyle::Overlay;
  main.hidden_title = true;
  main.traffic_light_position = LogicalPosition{18.0, 28.0};
  context.windows.push_back(std::move(main));
  // Labels and permissions are compared as text when a command runs, so a capability can name a
  // window that is not declared above, as "panel" here.
  context.capabilities = {
      {"default",
       {"main", "panel"},
       {"app:default", "event:default", "image:default", "menu:default", "path:default",
        "resources:default", "tray:default", "webview:default", "window:default"}},
      {"window-toolbar", {"main"}, {"window:allow-start-dragging"}},
  };
  context.updater = build_updater_config();
  return context;
}

// ---- Builder ----

struct Builder::Parts {
  // One value per type. A shared_ptr<void> made from a typed shared_ptr keeps the deleter of the
  // real type, so the values are destroyed properly although the type is erased.
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::shared_ptr<LoginItem> login_item;
  std::shared_ptr<GlobalShortcut> global_shortcut;
  std::shared_ptr<UpdaterPlugin> updater;
  SetupHook setup;
  WindowEventHook window_hook;
  InvokeHandler invoke_handler;
  BuildOptions options;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
// Defined here, after Parts, because destroying the held Parts needs its complete type. A
// moved-from builder holds no Parts: it may be assigned to or destroyed, but not configured or
// built.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // The first value of a type stays and a later one is dropped without a word. The setters below
  // work the other way round: the last call replaces what was set before.
  parts_->state.try_emplace(type, std::move(value));
}
Builder& Builder::login_item(std::shared_ptr<LoginItem> plugin) {
  parts_->login_item = std::move(plugin);
  return *this;
}
Builder& Builder::global_shortcut(std::shared_ptr<GlobalShortcut> plugin) {
  parts_->global_shortcut = std::move(plugin);
  return *this;
}
Builder& Builder::updater(std::shared_ptr<UpdaterPlugin> plugin) {
  parts_->updater = std::move(plugin);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  parts_->window_hook = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::options(BuildOptions options) {
  parts_->options = std::move(options);
  return *this;
}

// Moves the hooks, plug-ins and state out of the builder, so a builder is good for one build. The
// Core is filled in first, then the windows are created, then the plug-ins are attached, which
// lets a plug-in find the declared windows.
std::expected<App, std::string> Builder::build(Context context) {
  auto core = std::make_shared<detail::Core>();
  auto& p = *parts_;
  // Copied, not moved, because the thread counts are read from p.options again below.
  core->options = p.options;
  core->context = std::move(context);
  core->setup = std::move(p.setup);
  core->window_hook = std::move(p.window_hook);
  core->invoke_handler = std::move(p.invoke_handler);
  core->login_item = std::move(p.login_item);
  core->global_shortcut = std::move(p.global_shortcut);
  core->updater = std::move(p.updater);
  core->state = std::move(p.state);
  // A count of 0 is raised to 1, so both kinds of work have at least one thread.
  core->runtime = std::make_unique<Runtime>(std::max<std::size_t>(1, p.options.task_threads),
                                            std::max<std::size_t>(1, p.options.blocking_threads));
  // A built-in display of 1440 x 900 points at scale 2, the menu bar taking 37 points.
  core->monitors = {
      Monitor{"Built-in Display", {{0, 0}, {2880, 1800}}, {{0, 74}, {2880, 1726}}, 2.0}};
  const App app(core);
  // The first window that cannot be created ends the build with its error, before any plug-in is
  // attached.
  for (const auto& declaration : core->context.windows) {
    auto made = app.create_window(declaration);
    if (!made) return std::unexpected(made.error());
  }
  // The casts give the list a single element type. A plug-in that was not set gives a null
  // pointer, which stays null through the cast and is skipped.
  for (Plugin* plugin : {static_cast<Plugin*>(core->login_item.get()),
                         static_cast<Plugin*>(core->global_shortcut.get()),
                         static_cast<Plugin*>(core->updater.get())}) {
    if (plugin) plugin->attach(app);
  }
  return app;
}

// ---- App: state and loop ----

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

// Answers false when the type already has a value; that one stays and the new one is dropped.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mutex);
  return core_->state.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

// Makes the calling thread the main thread, runs the setup step, then raises Ready. The started
// mark is not taken back, so a second start is refused even after a failed setup or an exit.
std::expected<void, std::string> App::start(RunEventHandler on_run_event) const {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->started) return std::unexpected(std::string("The event loop runs already"));
    core_->started = true;
    core_->main_thread = std::this_thread::get_id();
    core_->run_handler = std::move(on_run_event);
  }
  if (core_->setup) {
    std::expected<void, std::string> done;
    // The setup step runs without the lock, so it may use the whole App. An exception takes the
    // same path as a returned error.
    try {
      done = core_->setup(*this);
    } catch (...) {
      done = std::unexpected(detail::failure_text(std::current_exception()));
    }
    if (!done) {
      // Declared outside the locked block so the tasks are destroyed after the lock is released:
      // what they captured may run code that takes the mutex again.
      std::deque<std::function<void()>> dropped;
      {
        std::lock_guard lock(core_->mutex);
        core_->exited = true;
        core_->exit_code = 1;
        dropped.swap(core_->main_tasks);
      }
      core::log::logger(kLogTarget)->error("The setup step failed: {}", done.error());
      return std::unexpected(done.error());
    }
  }
  {
    std::lock_guard lock(core_->mutex);
    // Opens run_pending. Tasks posted during the setup step have been waiting for this, and under
    // run() they start after the Ready handler has returned.
    core_->set_up = true;
  }
  if (core_->run_handler) core_->run_handler(*this, run_event::Ready{});
  return {};
}

// Runs one turn of the loop and answers how many tasks ran, failed ones included, plus the count
// from the platform's main queue. With three tasks queued, the first of which posts a fourth, this
// turn runs three and the next one the fourth.
std::size_t App::run_pending() const {
  std::size_t ran = 0;
  std::size_t queued = 0;
  {
    std::lock_guard lock(core_->mutex);
    // Nothing is dispatched before the setup step has finished, even when it turns the loop.
    if (!core_->set_up || core_->exited) return 0;
    queued = core_->main_tasks.size();
  }
  // Only what was queued on entry: a task that queues another does not keep this turn going.
  for (std::size_t i = 0; i < queued; ++i) {
    std::function<void()> task;
    {
      std::lock_guard lock(core_->mutex);
      // Checked again for each task: the one before may have ended the application, or turned the
      // loop itself and emptied the queue below the count taken on entry.
      if (core_->exited || core_->main_tasks.empty()) break;
      task = std::move(core_->main_tasks.front());
      core_->main_tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      log_main_failure(std::current_exception());
    }
    ++ran;
  }
  // One of the tasks above may have been the exit; after it the platform's queue is left alone.
  if (!exited()) {
    try {
      ran += static_cast<std::size_t>(platform::main_queue_drain());
    } catch (...) {
      log_main_failure(std::current_exception());
    }
  }
  return ran;
}

std::expected<int, std::string> App::run(RunEventHandler on_run_event) const {
  if (auto started = start(std::move(on_run_event)); !started) {
    return std::unexpected(started.error());
  }
  while (!exited()) {
    run_pending();
    // The wait's condition is tested under the mutex that post takes, so a task posted between
    // run_pending and this line is seen at once and its wake-up is not lost.
    std::unique_lock lock(core_->mutex);
    if (core_->exited) break;
    // The platform's main queue does not wake us, so a waiting loop looks at it now and then.
    core_->wake.wait_for(lock, core_->options.main_queue_poll,
                         [&] { return !core_->main_tasks.empty() || core_->exited; });
  }
  return exit_code().value_or(0);
}

bool App::exited() const {
  std::lock_guard lock(core_->mutex);
  return core_->exited;
}

std::optional<int> App::exit_code() const {
  std::lock_guard lock(core_->mutex);
  return core_->exit_code;
}

void App::run_on_main(std::function<void()> task) const {
  core_->post(std::move(task));
}

// False on every thread until start() has recorded the main thread.
bool App::on_main_thread() const {
  std::lock_guard lock(core_->mutex);
  return core_->started && core_->main_thread == std::this_thread::get_id();
}

// Queues the end rather than stopping at once: tasks posted earlier still run, those behind it are
// dropped. The first call decides the code: after exit(0), an exit(2) does nothing.
void App::exit(int code) const {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->exit_queued) return;
    core_->exit_queued = true;
  }
  detail::Core* core = core_.get();
  core_->post([core, code] {
    const App app = core->app();
    // Both events go out before exited is set, so the handler still finds a working application.
    // Nothing is read back from it, so the exit goes ahead; tasks it posts now are dropped below.
    if (core->run_handler) core->run_handler(app, run_event::ExitRequested{code});
    if (core->run_handler) core->run_handler(app, run_event::Exit{});
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(core->mutex);
      core->exited = true;
      core->exit_code = code;
      dropped.swap(core->main_tasks);
    }
    core->wake.notify_all();
  });
}

// Records the wish and leaves by the normal exit; starting the program again is up to whoever
// reads restart_requested(). If an exit(3) is already queued, the mark is still set but the code
// stays 3.
void App::restart() const {
  {
    std::lock_guard lock(core_->mutex);
    core_->restart = true;
  }
  exit(0);
}

bool App::restart_requested() const {
  std::lock_guard lock(core_->mutex);
  return core_->restart;
}

void App::invoke(Invoke call) const {
  detail::Core* core = core_.get();
  // A std::function must be copyable, so the call is held by a shared_ptr: copying the task does
  // not copy the call, and dispatch gets the one object it may change.
  auto shared = std::make_shared<Invoke>(std::move(call));
  core_->post([core, shared] { core->dispatch(*shared); });
}

Runtime& App::runtime() const {
  return *core_->runtime;
}

// ---- events ----

namespace {

// What to send, gathered under the lock and used after it. The shared_ptr keeps the channel alive
// if the window is destroyed or given another channel in between.
struct Delivery {
  std::shared_ptr<WindowChannel> channel;
  std::vector<std::uint64_t> ids;
};

// The caller must hold the mutex. A window without a channel, or without a listener for this
// event, adds nothing: the event is not kept for listeners that come later.
void collect(const detail::WindowModel& w, const std::string& event, std::vector<Delivery>& out) {
  if (w.destroyed || !w.channel) return;
  Delivery d{w.channel, {}};
  for (const auto& [id, name] : w.listeners) {
    if (name == event) d.ids.push_back(id);
  }
  if (!d.ids.empty()) out.push_back(std::move(d));
}

// Called without the lock, so a slow channel does not hold up the rest of the application.
// Listeners 4 and 7 on one window give two messages that differ in "id" alone.
void send_all(const std::vector<Delivery>& deliveries, const std::string& event,
              const nlohmann::json& payload) {
  for (const auto& d : deliveries) {
    for (const auto id : d.ids) {
      d.channel->send({{"event", event}, {"payload", payload}, {"id", id}});
    }
  }
}

}  // namespace

// Sends on the calling thread before returning, not through the task queue. Having no listener at
// all is a success. A listener removed just after the list was gathered may still get this event.
Result<void> App::emit(const std::string& event, const nlohmann::json& payload) const {
  if (!valid_event_name(event)) return std::unexpected(event_name_error(event));
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [label, w] : core_->windows) collect(w, event, deliveries);
  }
  send_all(deliveries, event, payload);
  return {};
}

Result<void> App::emit_to(const std::string& label, const std::string& event,
                          const nlohmann::json& payload) const {
  if (!valid_event_name(event)) return std::unexpected(event_name_error(event));
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(core_->mutex);
    const auto it = core_->windows.find(label);
    // A missing window is an error, unlike a window that exists but has no channel or listener,
    // for which the call succeeds and sends nothing.
    if (it == core_->windows.end() || it->second.destroyed) {
      return std::unexpected(fmt::format("No window is labelled {}", label));
    }
    collect(it->second, event, deliveries);
  }
  send_all(deliveries, event, payload);
  return {};
}

Result<std::uint64_t> Window::listen(std::string event) const {
  if (!valid_event_name(event)) return std::unexpected(event_name_error(event));
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label_);
  if (it == core_->windows.end() || it->second.destroyed) {
    return std::unexpected(fmt::format("Window {} no longer exists", label_));
  }
  // One counter serves all windows and is advanced under the lock, so no two listeners share an
  // id, whichever window they belong to.
  const auto id = core_->next_listener++;
  it->second.listeners.emplace(id, std::move(event));
  return id;
}

Result<void> Window::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label_);
  if (it == core_->windows.end() || it->second.destroyed) {
    return std::unexpected(fmt::format("Window {} no longer exists", label_));
  }
  it->second.listeners.erase(id);  // an unknown id is already gone: nothing to do
  return {};
}

// ---- the rest of the application ----

Result<std::vector<Monitor>> App::available_monitors() const {
  std::lock_guard lock(core_->mutex);
  if (core_->monitor_failure) return std::unexpected(*core_->monitor_failure);
  return core_->monitors;
}

Result<std::optional<Monitor>> App::primary_monitor() const {
  std::lock_guard lock(core_->mutex);
  if (core_->monitor_failure) return std::unexpected(*core_->monitor_failure);
  // The first monitor in the list counts as the primary. No monitors is a success with an empty
  // value, distinct from the scripted failure above.
  if (core_->monitors.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>{core_->monitors.front()};
}

void App::set_monitors(std::vector<Monitor> monitors) const {
  std::vector<detail::PendingEvent> events;
  {
    std::lock_guard lock(core_->mutex);
    core_->monitors = std::move(monitors);
    // Done under the same lock as the new list, so no other thread sees the new monitors before
    // the windows were checked against them. The resulting events are posted once the lock is
    // free.
    core_->recheck_scales(events);
  }
  core_->post_events(std::move(events));
}

void App::fail_monitors(std::optional<std::string> error) const {
  std::lock_guard lock(core_->mutex);
  // An empty optional ends the failure, and the monitor queries answer again.
  core_->monitor_failure = std::move(error);
}

Theme App::system_theme() const {
  std::lock_guard lock(core_->mutex);
  return core_->system_theme;
}

void App::set_system_theme(Theme theme) const {
  std::vector<detail::PendingEvent> events;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->system_theme == theme) return;
    core_->system_theme = theme;
    for (const auto& [label, w] : core_->windows) {
      // A window with its own theme goes on showing it, so nothing changed for it and it gets no
      // event.
      if (!w.destroyed && !w.theme_override) {
        events.push_back({label, window_event::ThemeChanged{theme}});
      }
    }
  }
  core_->post_events(std::move(events));
}

Result<void> App::set_activation_policy(ActivationPolicy policy) const {
  std::lock_guard lock(core_->mutex);
  core_->policy = policy;
  return {};
}

ActivationPolicy App::activation_policy() const {
  std::lock_guard lock(core_->mutex);
  return core_->policy;
}

Result<void> App::set_menu(Menu menu) const {
  // All items are checked before the stored menu is touched, so a refused menu leaves the earlier
  // one in place. An empty menu is accepted.
  for (const auto& item : menu.items) {
    if (item.kind != MenuItem::Kind::Submenu) {
      return std::unexpected(std::string("The application menu takes submenus only"));
    }
  }
  std::lock_guard lock(core_->mutex);
  core_->menu = std::move(menu);
  return {};
}

std::optional<Menu> App::menu() const {
  std::lock_guard lock(core_->mutex);
  return core_->menu;
}

void App::on_menu_event(MenuEventHandler handler) const {
  std::lock_guard lock(core_->mutex);
  core_->menu_handlers.push_back(std::move(handler));
}

void App::click_menu_item(const std::string& id) const {
  detail::Core* core = core_.get();
  core_->post([core, id] {
    std::vector<MenuEventHandler> handlers;
    {
      std::lock_guard lock(core->mutex);
      // Copied when the task runs, not when the item was clicked, so handlers added in between are
      // called too. They run unlocked and may add further ones.
      handlers = core->menu_handlers;
    }
    const App app = core->app();
    for (const auto& handler : handlers) handler(app, MenuEvent{id});
  });
}

void App::click_standard_item(StandardItem item) const {
  detail::Core* core = core_.get();
  core_->post([core, item] {
    const App app = core->app();
    // Quit comes before the search for the focused window because it must work without one; the
    // other items do nothing when no window has the focus.
    if (item == StandardItem::Quit) return app.exit(0);
    std::optional<Window> focused;
    {
      std::lock_guard lock(core->mutex);
      for (const auto& [label, w] : core->windows) {
        if (w.focused && !w.destroyed) focused.emplace(core->shared_from_this(), label);
      }
    }
    if (!focused) return;
    switch (item) {
      case StandardItem::CloseWindow:
        (void)focused->close();
        break;
      case StandardItem::Minimize:
        (void)focused->minimize();
        break;
      case StandardItem::Maximize:
        // The item toggles. A query that fails counts as not maximized, so the window is then
        // asked to maximize.
        if (focused->is_maximized().value_or(false)) {
          (void)focused->unmaximize();
        } else {
          (void)focused->maximize();
        }
        break;
      case StandardItem::Fullscreen:
        (void)focused->set_fullscreen(!focused->is_fullscreen().value_or(false));
        break;
      default:
        break;  // the others act on the text or the application's visibility, not modelled
    }
  });
}

std::shared_ptr<LoginItem> App::login_item() const {
  // Null when no plug-in was set. Read without the lock, as Builder::build fills it in before it
  // returns the App.
  return core_->login_item;
}
std::shared_ptr<GlobalShortcut> App::global_shortcut() const {
  return core_->global_shortcut;
}

Result<UpdaterBuilder> App::updater_builder() const {
  if (!core_->updater) return std::unexpected(std::string("The updater plug-in is not installed"));
  // Works on a copy, so what the caller changes on the builder does not reach the context. The
  // running version is filled in from the package, replacing whatever the configuration held.
  auto config = core_->context.updater;
  config.current_version = core_->context.package.version;
  return UpdaterBuilder(core_->updater, std::move(config));
}

Result<std::filesystem::path> App::app_config_dir() const {
  return app_dir(BaseDir::Config, core_->context.package.identifier, core_->options.env);
}

Result<std::filesystem::path> App::app_cache_dir() const {
  return app_dir(BaseDir::Cache, core_->context.package.identifier, core_->options.env);
}

const PackageInfo& App::package_info() const {
  return core_->context.package;
}
const Context& App::config() const {
  return core_->context;
}

void App::reopen() const {
  detail::Core* core = core_.get();
  core_->post([core] {
    bool visible = false;
    {
      std::lock_guard lock(core->mutex);
      // Worked out when the task runs, so tasks queued earlier that show or hide a window are
      // taken into account.
      for (const auto& [label, w] : core->windows) visible = visible || (w.visible && !w.destroyed);
    }
    if (core->run_handler) core->run_handler(core->app(), run_event::Reopen{visible});
  });
}

}  // namespace orvanta::shell
