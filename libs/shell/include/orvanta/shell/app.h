// The application builder and the application handle: managed state by type, plug-ins, the
// setup hook, command dispatch, the main-thread event loop, events, windows, monitors, menus,
// the tray, the activation policy and the application's directories.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/shell/geometry.h"
#include "orvanta/shell/invoke.h"
#include "orvanta/shell/menu.h"
#include "orvanta/shell/paths.h"
#include "orvanta/shell/plugins.h"
#include "orvanta/shell/runtime.h"
#include "orvanta/shell/window.h"

namespace orvanta::shell {

struct PackageInfo {
  std::string name = "Orvanta";
  std::string version = "0.2.1";
  std::string identifier = "app.orvanta.desktop";
};

// Grants the listed windows the listed permissions of the shell's own commands.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// What the application is built from: identity, the configured windows, the capabilities and
// the updater plug-in's settings.
struct Context {
  PackageInfo package;
  std::vector<WindowDeclaration> windows;
  std::vector<Capability> capabilities;
  UpdaterConfig updater;
};

// The application's own configuration: the main window (created hidden, overlay title bar),
// the "default" capability for the main window and the panel, and "window-toolbar" (the window
// drag) for the main window alone.
Context application_context();

// The shell's own commands that pages may call, by name, each with the permissions that grant it.
inline constexpr const char* kListenCommand = "shell:event.listen";
inline constexpr const char* kUnlistenCommand = "shell:event.unlisten";
inline constexpr const char* kStartDraggingCommand = "shell:window.start_dragging";

namespace run_event {
struct Ready {};
// The user clicked the Dock icon while the application runs.
struct Reopen {
  bool has_visible_windows = false;
};
struct ExitRequested {
  int code = 0;
};
// The event loop ends.
struct Exit {};
struct Window {
  std::string label;
  WindowEvent event;
};
}  // namespace run_event

using RunEvent = std::variant<run_event::Ready, run_event::Reopen, run_event::ExitRequested,
                              run_event::Exit, run_event::Window>;

enum class ActivationPolicy { Regular, Accessory, Prohibited };

class App;
using SetupHook = std::function<std::expected<void, std::string>(const App&)>;
using WindowEventHook = std::function<void(const Window&, const WindowEvent&)>;
// The application's dispatcher: answers whether it handled the call.
using InvokeHandler = std::function<bool(Invoke&)>;
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;

struct BuildOptions {
  std::size_t task_threads = 4;
  std::size_t blocking_threads = 32;
  // How often a waiting event loop looks at the platform's main dispatch queue.
  std::chrono::milliseconds main_queue_poll{5};
  EnvLookup env = process_env;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // One value per type: a second value of a type is dropped and the first kept.
  template <typename T>
  Builder& manage(T value) {
    manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
    return *this;
  }
  Builder& login_item(std::shared_ptr<LoginItem> plugin);
  Builder& global_shortcut(std::shared_ptr<GlobalShortcut> plugin);
  Builder& updater(std::shared_ptr<UpdaterPlugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& options(BuildOptions options);

  // Creates the configured windows and attaches the plug-ins.
  std::expected<App, std::string> build(Context context);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// A cheap, copyable handle on the application (shared ownership), usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<detail::Core> core);

  // Managed state. manage answers whether the value was kept (false: one of that type exists).
  template <typename T>
  bool manage(T value) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  // Null when no value of that type is registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // The event loop, on the calling thread, which becomes the main thread: the setup hook runs
  // first (its error ends the run with its text), then the loop runs main-thread tasks, command
  // dispatch, system events and the platform's main dispatch queue until exit; answers the
  // exit code.
  std::expected<int, std::string> run(RunEventHandler on_run_event) const;
  // The same loop stepped by its caller: start runs the setup hook and Ready, run_pending runs
  // what is queued at the moment (answers how much ran, zero once exited).
  std::expected<void, std::string> start(RunEventHandler on_run_event) const;
  std::size_t run_pending() const;
  bool exited() const;
  std::optional<int> exit_code() const;

  // Queues a task for the main thread, from any thread (also from the main thread: it runs at
  // the next turn of the loop, after what is queued before it).
  void run_on_main(std::function<void()> task) const;
  bool on_main_thread() const;
  // Ends the loop: ExitRequested, then Exit, reach the run-event callback on the main thread.
  void exit(int code) const;
  // Exits, and asks for a new process of the application once this one has ended.
  void restart() const;
  bool restart_requested() const;

  // A page's command call, from any thread: dispatched on the main thread in arrival order,
  // never before the setup hook has finished.
  void invoke(Invoke call) const;

  Runtime& runtime() const;
  template <typename F>
  void spawn(F task) const {
    runtime().spawn(std::move(task));
  }
  template <typename F, typename Then>
  void spawn_blocking(F work, Then then) const {
    runtime().spawn_blocking(std::move(work), std::move(then));
  }

  // Events to the listeners of every window, or of one window.
  Result<void> emit(const std::string& event, const nlohmann::json& payload) const;
  Result<void> emit_to(const std::string& label, const std::string& event,
                       const nlohmann::json& payload) const;

  // Where shown windows appear (none: they live in the model alone).
  void set_window_surface(std::shared_ptr<WindowSurface> surface) const;
  std::shared_ptr<WindowSurface> window_surface() const;

  std::optional<Window> get_window(const std::string& label) const;
  std::vector<Window> windows() const;
  Result<Window> create_window(WindowDeclaration declaration) const;

  // Monitors: the first of the list is the primary one.
  Result<std::vector<Monitor>> available_monitors() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  void set_monitors(std::vector<Monitor> monitors) const;
  void fail_monitors(std::optional<std::string> error) const;

  Theme system_theme() const;
  // The system's side: windows without an override follow and raise ThemeChanged.
  void set_system_theme(Theme theme) const;

  Result<void> set_activation_policy(ActivationPolicy policy) const;
  ActivationPolicy activation_policy() const;

  Result<void> set_menu(Menu menu) const;
  std::optional<Menu> menu() const;
  void on_menu_event(MenuEventHandler handler) const;
  // The system's side: the user chose an item. A plain item's id goes to the menu handlers; a
  // standard item does its own work (Quit exits, Close Window asks the focused window to close,
  // Minimize, Maximize and Full Screen act on the focused window).
  void click_menu_item(const std::string& id) const;
  void click_standard_item(StandardItem item) const;

  Result<TrayIcon> create_tray(TrayIconDeclaration declaration) const;
  std::optional<TrayIcon> tray_by_id(const std::string& id) const;

  // Plug-ins; null when the builder was given none.
  std::shared_ptr<LoginItem> login_item() const;
  std::shared_ptr<GlobalShortcut> global_shortcut() const;
  Result<UpdaterBuilder> updater_builder() const;

  Result<std::filesystem::path> app_config_dir() const;
  Result<std::filesystem::path> app_cache_dir() const;
  const PackageInfo& package_info() const;
  const Context& config() const;

  // The system's side: a click on the Dock icon.
  void reopen() const;

  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace orvanta::shell
