// The application's shared state behind every App, Window and TrayIcon handle: one mutex over
// the model, the main thread's task queue, and the hooks given at build time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "orvanta/shell/app.h"

namespace orvanta::shell::detail {

struct WindowModel {
  WindowDeclaration declaration;
  std::string title;
  LogicalSize inner;       // the inner size outside full screen and maximised
  PhysicalPosition outer;  // the outer position outside full screen and maximised
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool destroyed = false;
  std::optional<Theme> theme_override;
  double last_scale = 1.0;  // to raise ScaleFactorChanged when it changes
  std::vector<WindowEventHandler> handlers;
  std::shared_ptr<WindowChannel> channel;
  std::map<std::uint64_t, std::string> listeners;  // id -> event name
  std::map<WindowOp, std::string> failures;
  int drags = 0;
};

struct TrayModel {
  TrayIconDeclaration declaration;
  Rect rect;
};

// A window event waiting to be delivered once the lock is released.
struct PendingEvent {
  std::string label;
  WindowEvent event;
};

struct Core : std::enable_shared_from_this<Core> {
  BuildOptions options;
  Context context;
  SetupHook setup;
  WindowEventHook window_hook;
  InvokeHandler invoke_handler;
  std::shared_ptr<LoginItem> login_item;
  std::shared_ptr<GlobalShortcut> global_shortcut;
  std::shared_ptr<UpdaterPlugin> updater;
  std::unique_ptr<Runtime> runtime;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::map<std::string, WindowModel> windows;
  std::vector<Monitor> monitors;
  std::optional<std::string> monitor_failure;
  Theme system_theme = Theme::Light;
  ActivationPolicy policy = ActivationPolicy::Regular;
  std::optional<Menu> menu;
  std::vector<MenuEventHandler> menu_handlers;
  std::map<std::string, TrayModel> trays;
  std::uint64_t next_listener = 1;
  std::shared_ptr<WindowSurface> surface;

  // The loop. Queued tasks hold the core by raw pointer: the core owns them, and they run only
  // through a handle that keeps it alive.
  std::deque<std::function<void()>> main_tasks;
  RunEventHandler run_handler;
  std::thread::id main_thread;
  bool started = false;
  bool set_up = false;  // the setup step has finished: the loop may turn
  bool exit_queued = false;
  bool exited = false;
  std::optional<int> exit_code;
  bool restart = false;

  App app() { return App(shared_from_this()); }
  void post(std::function<void()> task);
  // Queues the events' delivery on the main thread; call without the lock.
  void post_events(std::vector<PendingEvent> events);
  // On the main thread: the window's handlers, the app-wide hook, the run-event callback;
  // then a CloseRequested that nobody prevented destroys the window.
  void deliver(const PendingEvent& pending);
  void dispatch(Invoke& call);
  void run_shell_command(Invoke& call);

  // With the lock held.
  double scale_at(PhysicalPosition p) const;
  const Monitor* monitor_at(PhysicalPosition p) const;
  const Monitor* primary() const;
  Theme theme_of(const WindowModel& w) const;
  // Focus moves to the window (none: focus leaves every window); the events say who lost it.
  void move_focus(const std::string* label, std::vector<PendingEvent>& events);
  // Rechecks each window's scale factor after a move or a change of monitors.
  void recheck_scales(std::vector<PendingEvent>& events);
  PhysicalSize physical_inner(const WindowModel& w) const;
  PhysicalPosition physical_outer(const WindowModel& w) const;
};

std::int32_t round_i32(double v);
std::uint32_t round_u32(double v);

}  // namespace orvanta::shell::detail
