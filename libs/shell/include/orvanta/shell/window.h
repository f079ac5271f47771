// Windows by label: their creation options, the operations the application calls on them, the
// events they raise, and the outgoing channel through which their page receives events.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/shell/geometry.h"

namespace orvanta::shell {

namespace detail {
struct Core;
}

template <typename T>
using Result = std::expected<T, std::string>;

enum class TitleBarStyle { Visible, Transparent, Overlay };

// The macOS visual-effect background behind a transparent window.
enum class EffectMaterial { Popover, Menu, HudWindow, Sidebar, WindowBackground, UnderWindow };
enum class EffectState { FollowsWindowActiveState, Active, Inactive };
struct VisualEffect {
  EffectMaterial material = EffectMaterial::WindowBackground;
  EffectState state = EffectState::FollowsWindowActiveState;
  std::optional<double> radius;
  bool operator==(const VisualEffect&) const = default;
};

// What a window is created from: an entry of the configuration or a window built in code.
struct WindowDeclaration {
  std::string label;
  std::string url;  // the page, a path of the application's own pages ("index.html")
  std::string title;
  LogicalSize size{800.0, 600.0};  // inner size
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: the shell places the window
  bool visible = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  bool fullscreen = false;
  std::optional<Theme> theme;  // none: follow the system
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;  // focused at creation
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool transparent = false;
  bool maximized = false;
  bool content_protected = false;
  bool center = false;
  std::optional<VisualEffect> effects;
};

namespace window_event {
struct Resized {
  PhysicalSize size;  // inner size
};
struct Moved {
  PhysicalPosition position;  // outer position
};
// A close the user or the application asked for; a handler that prevents it keeps the window.
struct CloseRequested {
  void prevent_close() const { prevented->store(true); }
  bool close_prevented() const { return prevented->load(); }
  std::shared_ptr<std::atomic<bool>> prevented = std::make_shared<std::atomic<bool>>(false);
};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct ScaleFactorChanged {
  double scale_factor = 1.0;
  PhysicalSize inner_size;
};
struct ThemeChanged {
  Theme theme = Theme::Light;
};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Resized, window_event::Moved, window_event::CloseRequested,
                 window_event::Destroyed, window_event::Focused, window_event::ScaleFactorChanged,
                 window_event::ThemeChanged>;

// The operations a test can make fail, one name each.
enum class WindowOp {
  Theme,
  SetTheme,
  IsFullscreen,
  SetFullscreen,
  IsMaximized,
  Maximize,
  IsMinimized,
  Minimize,
  Unminimize,
  IsVisible,
  Show,
  Hide,
  IsFocused,
  SetFocus,
  OuterPosition,
  InnerSize,
  OuterSize,
  ScaleFactor,
  SetPosition,
  SetSize,
  SetMinSize,
  Monitors,
  Close,
  StartDragging,
  SetTitle,
};

// Where a window's page receives its event messages: {"event": name, "payload": value,
// "id": listener id}, one per listener. Called on the emitting thread; must be thread-safe.
class WindowChannel {
 public:
  virtual ~WindowChannel() = default;
  virtual void send(const nlohmann::json& message) = 0;
};

// Keeps every message it is sent (tests, and pages that are not connected yet).
class RecordingChannel final : public WindowChannel {
 public:
  void send(const nlohmann::json& message) override;
  std::vector<nlohmann::json> messages() const;
  // The payloads of the messages for one event, in order.
  std::vector<nlohmann::json> payloads(const std::string& event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> messages_;
};

// What changed in a window for the screen to follow (the surface reads the new state from the
// model).
enum class SurfaceChange { Shown, Hidden, Focused, Minimized, Unminimized, FullScreen, Bounds };

// Where windows appear on screen: the transport opens a window's page when it is shown and
// drives its browser window after. Called on the thread that made the change, after it went
// through, outside the model's lock; must be thread-safe.
class WindowSurface {
 public:
  virtual ~WindowSurface() = default;
  // A window was created (before it is first shown).
  virtual void created(const std::string& label) = 0;
  virtual void changed(const std::string& label, SurfaceChange change) = 0;
};

class App;
class Window;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;

// A cheap handle on a window by label. Operations on a window that was destroyed fail with
// "Window {label} no longer exists". Usable from any thread.
class Window {
 public:
  Window(std::shared_ptr<detail::Core> core, std::string label);

  const std::string& label() const { return label_; }
  // The application the window belongs to (handlers use it rather than keep a copy of their
  // own, which would keep the application alive for ever).
  App app() const;
  // The options it was created with.
  Result<WindowDeclaration> declaration() const;

  // The theme it shows: its override, or the system's when it has none.
  Result<Theme> theme() const;
  // Sets or clears the override; a change of the shown theme raises ThemeChanged.
  Result<void> set_theme(std::optional<Theme> theme) const;

  Result<bool> is_fullscreen() const;
  Result<void> set_fullscreen(bool fullscreen) const;
  Result<bool> is_maximized() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<bool> is_minimized() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<bool> is_visible() const;
  Result<void> show() const;
  Result<void> hide() const;
  Result<bool> is_focused() const;
  // Gives a shown window the keyboard focus; a hidden one keeps waiting for show().
  Result<void> set_focus() const;

  // Outer position of the frame, physical pixels (the frame adds nothing to the content here).
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  // The scale factor of the monitor the window is on (the primary's when it is on none).
  Result<double> scale_factor() const;
  Result<void> set_position(Position position) const;
  // Sets the inner size, kept within the minimum and maximum sizes.
  Result<void> set_size(Size size) const;
  Result<void> set_min_size(std::optional<Size> size) const;
  Result<std::string> title() const;
  Result<void> set_title(std::string title) const;

  Result<std::vector<Monitor>> available_monitors() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;

  // Asks to close, as the window's close button does: CloseRequested goes through the handlers
  // and the app-wide hook; unless one prevents it, the window is destroyed.
  Result<void> close() const;
  // Destroys the window at once (Destroyed is still raised).
  Result<void> destroy() const;
  // Starts a drag of the window by the pointer, as a title-bar drag region does.
  Result<void> start_dragging() const;

  // A handler for this window's events alone; the app-wide hook sees them as well.
  Result<void> on_window_event(WindowEventHandler handler) const;

  // The page's side: its outgoing channel and its event listeners.
  Result<void> set_channel(std::shared_ptr<WindowChannel> channel) const;
  Result<std::uint64_t> listen(std::string event) const;
  Result<void> unlisten(std::uint64_t id) const;

  // The system's side, for tests and the transport: raises an event as the system would
  // (delivered on the main thread), scripts failures, and counts drags.
  void raise(WindowEvent event) const;
  // The system's side: the user moved or resized the window on screen (in logical units, as a
  // browser reports them). The model takes the geometry, the size held to the window's limits,
  // and raises Moved and Resized for what changed; the surface is not told, the change came from
  // it. Answers the size the model keeps, which the screen must take when it differs.
  Result<LogicalSize> placed(LogicalPosition outer, LogicalSize inner) const;
  void fail(WindowOp op, std::string error) const;
  void clear_failures() const;
  int drags_started() const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string label_;
};

}  // namespace orvanta::shell
