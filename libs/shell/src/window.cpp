// Windows as state: geometry in points and pixels over the monitors' scale factors, visibility,
// focus, full screen, themes; the events a change raises go out on the main thread.
#include "orvanta/shell/window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core.h"

namespace orvanta::shell {

// Keeps each window as a model in a shared Core, found by its label and guarded by one mutex. App
// and Window are light handles that hold the Core and, for a window, the label, so they can
// outlive the window they name. An operation changes the model under the lock and collects events,
// which are posted once the lock is released. After that, operations that the screen must follow
// tell the WindowSurface through notify. Sizes are kept in logical units and positions in physical
// ones, with the scale taken from the monitor at the window's position.
bool PhysicalRect::contains(PhysicalPosition p) const {
  // Widened to 64 bits so that adding the size cannot overflow and a negative position stays
  // negative.
  const auto left = static_cast<std::int64_t>(position.x);
  const auto top = static_cast<std::int64_t>(position.y);
  // The right and bottom edges are exclusive: with a left edge of 0 and a width of 1920, x = 1919
  // is inside and 1920 belongs to the next monitor.
  return p.x >= left && p.x < left + size.width && p.y >= top && p.y < top + size.height;
}

const char* theme_name(Theme theme) {
  return theme == Theme::Dark ? "dark" : "light";
}

void RecordingChannel::send(const nlohmann::json& message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(message);
}

// Returns a copy, so the caller can go through it while other threads keep sending.
std::vector<nlohmann::json> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<nlohmann::json> RecordingChannel::payloads(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& m : messages_) {
    // A message without an "event" key reads as an empty name, but a matching one must have a
    // "payload", or at throws.
    if (m.value("event", "") == event) out.push_back(m.at("payload"));
  }
  return out;
}

void RecordingChannel::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

namespace detail {

// The first monitor in the list counts as the primary one. The pointer leads into the monitors
// list, so it is good only as long as that list is unchanged, which here means while the lock is
// held.
const Monitor* Core::primary() const {
  return monitors.empty() ? nullptr : &monitors.front();
}

// Where areas overlap, the first match in list order wins. A point outside all of them gives null.
const Monitor* Core::monitor_at(PhysicalPosition p) const {
  for (const auto& m : monitors) {
    if (m.area.contains(p)) return &m;
  }
  return nullptr;
}

// Falls back from the monitor under the point to the primary one, and to 1.0 when there are no
// monitors, so callers can multiply and divide without a check of their own.
double Core::scale_at(PhysicalPosition p) const {
  if (const auto* m = monitor_at(p)) return m->scale_factor;
  if (const auto* m = primary()) return m->scale_factor;
  return 1.0;
}

Theme Core::theme_of(const WindowModel& w) const {
  return w.theme_override.value_or(system_theme);
}

// Full screen takes precedence over maximized, and both need a monitor. Otherwise the logical size
// is scaled: 800 by 600 at 1.5 gives 1200 by 900. w.inner itself is left alone, so the earlier
// size returns when the state ends.
PhysicalSize Core::physical_inner(const WindowModel& w) const {
  const Monitor* m = monitor_at(w.outer);
  if (!m) m = primary();
  if (m && w.fullscreen) return m->area.size;
  if (m && w.maximized) return m->work_area.size;
  const double s = scale_at(w.outer);
  return {round_u32(w.inner.width * s), round_u32(w.inner.height * s)};
}

PhysicalPosition Core::physical_outer(const WindowModel& w) const {
  const Monitor* m = monitor_at(w.outer);
  if (!m) m = primary();
  if (m && w.fullscreen) return m->area.position;
  if (m && w.maximized) return m->work_area.position;
  return w.outer;
}

// Gives focus to the window named by label and takes it from the others, or from all when label is
// null. Events arise only where the state changes. It walks the shared map, so the caller must
// hold the lock.
void Core::move_focus(const std::string* label, std::vector<PendingEvent>& events) {
  for (auto& [l, w] : windows) {
    const bool now = label && l == *label;
    if (w.focused != now && !w.destroyed) {
      w.focused = now;
      events.push_back({l, window_event::Focused{now}});
    }
  }
}

// Compares each window's scale with the last one reported, so a change is announced once. The
// event carries the new physical size, since the same logical size covers a different number of
// pixels: 800 points go from 800 to 1600 at scale 2.
void Core::recheck_scales(std::vector<PendingEvent>& events) {
  for (auto& [l, w] : windows) {
    const double s = scale_at(w.outer);
    if (s != w.last_scale && !w.destroyed) {
      w.last_scale = s;
      events.push_back({l, window_event::ScaleFactorChanged{s, physical_inner(w)}});
    }
  }
}

namespace {

LogicalSize clamp_size(LogicalSize size, const std::optional<LogicalSize>& min,
                       const std::optional<LogicalSize>& max) {
  // The maximum is applied first and the minimum last, so the minimum wins if they conflict: a
  // width of 700 with maximum 600 and minimum 800 becomes 800.
  if (max) {
    size.width = std::min(size.width, max->width);
    size.height = std::min(size.height, max->height);
  }
  if (min) {
    size.width = std::max(size.width, min->width);
    size.height = std::max(size.height, min->height);
  }
  return size;
}

}  // namespace

}  // namespace detail

Result<Window> App::create_window(WindowDeclaration declaration) const {
  std::vector<detail::PendingEvent> events;
  // Label and visibility are copied now because the declaration is moved into the model before
  // they are last used.
  const std::string label = declaration.label;
  const bool visible = declaration.visible;
  std::shared_ptr<WindowSurface> surface;
  {
    std::lock_guard lock(core_->mutex);
    auto& windows = core_->windows;
    if (label.empty()) return std::unexpected(std::string("A window needs a label"));
    // The test does not look at the destroyed flag, so a label stays taken as long as its entry is
    // in the map.
    if (windows.contains(label)) {
      return std::unexpected(fmt::format("A window labelled {} exists already", label));
    }
    detail::WindowModel w;
    w.title = declaration.title;
    w.min_size = declaration.min_size;
    w.max_size = declaration.max_size;
    w.inner = detail::clamp_size(declaration.size, w.min_size, w.max_size);
    const Monitor* primary = core_->primary();
    const double s = primary ? primary->scale_factor : 1.0;
    // A declared position is scaled by the primary monitor's factor, even if it lands on another
    // monitor.
    if (declaration.position) {
      w.outer = {detail::round_i32(declaration.position->x * s),
                 detail::round_i32(declaration.position->y * s)};
    } else if (primary) {
      // Centred in the primary monitor's work area, never above or left of it.
      const auto& wa = primary->work_area;
      // Free space in pixels: a work area 2880 wide at scale 2 with an 800-point window leaves
      // 2880 - 1600 = 1280, so the window starts 640 from the left. A window larger than the area
      // gives a negative number, which is raised to 0 below.
      const double free_x = static_cast<double>(wa.size.width) - w.inner.width * s;
      const double free_y = static_cast<double>(wa.size.height) - w.inner.height * s;
      w.outer = {detail::round_i32(wa.position.x + std::max(0.0, std::trunc(free_x / 2))),
                 detail::round_i32(wa.position.y + std::max(0.0, std::trunc(free_y / 2)))};
    }
    w.visible = declaration.visible;
    w.maximized = declaration.maximized;
    w.fullscreen = declaration.fullscreen;
    w.theme_override = declaration.theme;
    // Records the starting scale, so that recheck_scales reports later changes and not the first
    // value.
    w.last_scale = core_->scale_at(w.outer);
    const bool focus = declaration.visible && declaration.focus;
    w.declaration = std::move(declaration);
    windows.emplace(label, std::move(w));
    // The window has to be in the map by now, because move_focus looks for the label there and
    // raises the Focused event for it.
    if (focus) core_->move_focus(&label, events);
    surface = core_->surface;
  }
  // Posted outside the block above, after the lock is released; the surface calls that follow run
  // without the lock as well.
  core_->post_events(std::move(events));
  if (surface) {
    surface->created(label);
    if (visible) surface->changed(label, SurfaceChange::Shown);
  }
  return Window(core_, label);
}

// This only stores the surface: windows that exist already are not announced to it.
void App::set_window_surface(std::shared_ptr<WindowSurface> surface) const {
  std::lock_guard lock(core_->mutex);
  core_->surface = std::move(surface);
}

std::shared_ptr<WindowSurface> App::window_surface() const {
  std::lock_guard lock(core_->mutex);
  return core_->surface;
}

// A destroyed window may still have an entry in the map, so the flag is tested as well as the
// label.
std::optional<Window> App::get_window(const std::string& label) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label);
  if (it == core_->windows.end() || it->second.destroyed) return std::nullopt;
  return Window(core_, label);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->mutex);
  std::vector<Window> out;
  for (const auto& [label, w] : core_->windows) {
    if (!w.destroyed) out.emplace_back(core_, label);
  }
  return out;
}

// ---- Window ----

namespace {

// Runs an operation on the window's model under the lock, after the window's existence and
// the scripted failure of that operation are checked; the events it leaves go out after.
template <typename F>
auto with_window(const std::shared_ptr<detail::Core>& core, const std::string& label, WindowOp op,
                 F&& f)
    -> Result<std::invoke_result_t<F&, detail::WindowModel&, std::vector<detail::PendingEvent>&>> {
  using R = std::invoke_result_t<F&, detail::WindowModel&, std::vector<detail::PendingEvent>&>;
  // Declared outside the lambda so that the events outlast the lock and can be posted after it is
  // released.
  std::vector<detail::PendingEvent> events;
  Result<R> out = [&]() -> Result<R> {
    std::lock_guard lock(core->mutex);
    const auto it = core->windows.find(label);
    if (it == core->windows.end() || it->second.destroyed) {
      return std::unexpected(fmt::format("Window {} no longer exists", label));
    }
    // A scripted failure returns before f runs, so the model stays unchanged and no events arise.
    if (const auto f_it = it->second.failures.find(op); f_it != it->second.failures.end()) {
      return std::unexpected(f_it->second);
    }
    if constexpr (std::is_void_v<R>) {
      // f runs with the lock held, so it works on the model and the Core directly and not through
      // Window's own methods.
      f(it->second, events);
      return {};
    } else {
      return f(it->second, events);
    }
  }();
  core->post_events(std::move(events));
  return out;
}

using Events = std::vector<detail::PendingEvent>;

template <typename T>
Result<T> flatten(Result<Result<T>> r) {
  // The outer error comes from with_window, for a missing window or a scripted failure; the inner
  // one comes from the operation itself. Callers see a single Result.
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}
using Model = detail::WindowModel;

// Tells the window surface of a change that went through, after the model's lock is released.
Result<void> notify(const std::shared_ptr<detail::Core>& core, const std::string& label,
                    SurfaceChange change, Result<void> done) {
  if (!done) return done;
  std::shared_ptr<WindowSurface> surface;
  {
    // The surface is copied under the lock and called without it. The copy keeps it alive if
    // another thread replaces it meanwhile.
    std::lock_guard lock(core->mutex);
    surface = core->surface;
  }
  if (surface) surface->changed(label, change);
  return done;
}

}  // namespace

Window::Window(std::shared_ptr<detail::Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const {
  return App(core_);
}

Result<WindowDeclaration> Window::declaration() const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label_);
  if (it == core_->windows.end() || it->second.destroyed) {
    return std::unexpected(fmt::format("Window {} no longer exists", label_));
  }
  // This is the declaration given at creation; the setters change the model and leave it as it
  // was.
  return it->second.declaration;
}

Result<Theme> Window::theme() const {
  return with_window(core_, label_, WindowOp::Theme,
                     [&](Model& w, Events&) { return core_->theme_of(w); });
}

Result<void> Window::set_theme(std::optional<Theme> theme) const {
  return with_window(core_, label_, WindowOp::SetTheme, [&](Model& w, Events& events) {
    const Theme before = core_->theme_of(w);
    w.theme_override = theme;
    const Theme after = core_->theme_of(w);
    // The effective themes are compared, not the overrides: setting Dark while the system theme is
    // dark raises no event, and clearing an override raises one if the system theme differs from
    // it.
    if (after != before) events.push_back({label_, window_event::ThemeChanged{after}});
  });
}

Result<bool> Window::is_fullscreen() const {
  return with_window(core_, label_, WindowOp::IsFullscreen,
                     [](Model& w, Events&) { return w.fullscreen; });
}

Result<void> Window::set_fullscreen(bool fullscreen) const {
  // with_window is an argument, so the model is changed and its events are posted before notify
  // reaches the surface. The surface is told even when the value was already set, because that
  // counts as success.
  return notify(core_, label_, SurfaceChange::FullScreen,
                with_window(core_, label_, WindowOp::SetFullscreen, [&](Model& w, Events& events) {
                  if (w.fullscreen == fullscreen) return;
                  w.fullscreen = fullscreen;
                  events.push_back({label_, window_event::Resized{core_->physical_inner(w)}});
                }));
}

Result<bool> Window::is_maximized() const {
  return with_window(core_, label_, WindowOp::IsMaximized,
                     [](Model& w, Events&) { return w.maximized; });
}

namespace {
// Both directions use the Maximize key, so a failure scripted for it stops maximize and unmaximize
// alike.
auto set_maximized(const std::shared_ptr<detail::Core>& core, const std::string& label, bool on) {
  return with_window(core, label, WindowOp::Maximize, [&](Model& w, Events& events) {
    if (w.maximized == on) return;
    w.maximized = on;
    events.push_back({label, window_event::Resized{core->physical_inner(w)}});
  });
}
}  // namespace

Result<void> Window::maximize() const {
  return notify(core_, label_, SurfaceChange::Bounds, set_maximized(core_, label_, true));
}
Result<void> Window::unmaximize() const {
  return notify(core_, label_, SurfaceChange::Bounds, set_maximized(core_, label_, false));
}

Result<bool> Window::is_minimized() const {
  return with_window(core_, label_, WindowOp::IsMinimized,
                     [](Model& w, Events&) { return w.minimized; });
}

Result<void> Window::minimize() const {
  return notify(core_, label_, SurfaceChange::Minimized,
                with_window(core_, label_, WindowOp::Minimize, [&](Model& w, Events& events) {
                  w.minimized = true;
                  // A minimized window gives up focus and no other window receives it. unminimize
                  // does not bring it back; that takes a call to set_focus.
                  if (w.focused) core_->move_focus(nullptr, events);
                }));
}

Result<void> Window::unminimize() const {
  return notify(core_, label_, SurfaceChange::Unminimized,
                with_window(core_, label_, WindowOp::Unminimize,
                            [](Model& w, Events&) { w.minimized = false; }));
}

Result<bool> Window::is_visible() const {
  return with_window(core_, label_, WindowOp::IsVisible,
                     [](Model& w, Events&) { return w.visible; });
}

Result<void> Window::show() const {
  return notify(
      core_, label_, SurfaceChange::Shown,
      with_window(core_, label_, WindowOp::Show, [](Model& w, Events&) { w.visible = true; }));
}

Result<void> Window::hide() const {
  return notify(core_, label_, SurfaceChange::Hidden,
                with_window(core_, label_, WindowOp::Hide, [&](Model& w, Events& events) {
                  w.visible = false;
                  if (w.focused) core_->move_focus(nullptr, events);
                }));
}

Result<bool> Window::is_focused() const {
  return with_window(core_, label_, WindowOp::IsFocused,
                     [](Model& w, Events&) { return w.focused; });
}

Result<void> Window::set_focus() const {
  return notify(core_, label_, SurfaceChange::Focused,
                with_window(core_, label_, WindowOp::SetFocus, [&](Model& w, Events& events) {
                  // A hidden or minimized window gets no focus in the model, and the operation
                  // still succeeds.
                  if (w.visible && !w.minimized) core_->move_focus(&label_, events);
                }));
}

Result<PhysicalPosition> Window::outer_position() const {
  return with_window(core_, label_, WindowOp::OuterPosition,
                     [&](Model& w, Events&) { return core_->physical_outer(w); });
}

Result<PhysicalSize> Window::inner_size() const {
  return with_window(core_, label_, WindowOp::InnerSize,
                     [&](Model& w, Events&) { return core_->physical_inner(w); });
}

Result<PhysicalSize> Window::outer_size() const {
  // The model keeps no frame around the content, so the outer size equals the inner one.
  return with_window(core_, label_, WindowOp::OuterSize,
                     [&](Model& w, Events&) { return core_->physical_inner(w); });
}

Result<double> Window::scale_factor() const {
  return with_window(core_, label_, WindowOp::ScaleFactor,
                     [&](Model& w, Events&) { return core_->scale_at(w.outer); });
}

Result<void> Window::set_position(Position position) const {
  return notify(core_, label_, SurfaceChange::Bounds,
                with_window(core_, label_, WindowOp::SetPosition, [&](Model& w, Events& events) {
                  if (const auto* p = std::get_if<PhysicalPosition>(&position)) {
                    w.outer = *p;
                  } else {
                    const auto& l = std::get<LogicalPosition>(position);
                    // The scale is that of the place the window is leaving, not of its target: at
                    // scale 2 a logical x of 100 becomes 200.
                    const double s = core_->scale_at(w.outer);
                    w.outer = {detail::round_i32(l.x * s), detail::round_i32(l.y * s)};
                  }
                  events.push_back({label_, window_event::Moved{core_->physical_outer(w)}});
                  // Comes after the new position is stored, because the scale is looked up there.
                  // A move to a monitor with another factor thus gives Moved first and then
                  // ScaleFactorChanged.
                  core_->recheck_scales(events);
                }));
}

Result<void> Window::set_size(Size size) const {
  return notify(core_, label_, SurfaceChange::Bounds,
                with_window(core_, label_, WindowOp::SetSize, [&](Model& w, Events& events) {
                  LogicalSize logical;
                  if (const auto* p = std::get_if<PhysicalSize>(&size)) {
                    const double s = core_->scale_at(w.outer);
                    // Physical sizes are converted before clamping, since the limits are logical:
                    // 1600 pixels at scale 2 are 800 points.
                    logical = {p->width / s, p->height / s};
                  } else {
                    logical = std::get<LogicalSize>(size);
                  }
                  w.inner = detail::clamp_size(logical, w.min_size, w.max_size);
                  // Raised on each successful call, even for an unchanged size. For a maximized or
                  // full-screen window it carries the monitor's size and not the one just set.
                  events.push_back({label_, window_event::Resized{core_->physical_inner(w)}});
                }));
}

Result<void> Window::set_min_size(std::optional<Size> size) const {
  return with_window(core_, label_, WindowOp::SetMinSize, [&](Model& w, Events& events) {
    // Removing the limit leaves the current size alone, so nothing is raised.
    if (!size) {
      w.min_size.reset();
      return;
    }
    if (const auto* p = std::get_if<PhysicalSize>(&*size)) {
      const double s = core_->scale_at(w.outer);
      w.min_size = LogicalSize{p->width / s, p->height / s};
    } else {
      w.min_size = std::get<LogicalSize>(*size);
    }
    const LogicalSize before = w.inner;
    // A new minimum can enlarge the window at once: 400 by 300 with a minimum of 500 by 200
    // becomes 500 by 300.
    w.inner = detail::clamp_size(w.inner, w.min_size, w.max_size);
    if (w.inner != before) {
      events.push_back({label_, window_event::Resized{core_->physical_inner(w)}});
    }
  });
}

// Reading the title shares the SetTitle key, so a failure scripted for setting it applies here
// too.
Result<std::string> Window::title() const {
  return with_window(core_, label_, WindowOp::SetTitle, [](Model& w, Events&) { return w.title; });
}

Result<void> Window::set_title(std::string title) const {
  return with_window(core_, label_, WindowOp::SetTitle,
                     [&](Model& w, Events&) { w.title = std::move(title); });
}

Result<std::vector<Monitor>> Window::available_monitors() const {
  return flatten(with_window(core_, label_, WindowOp::Monitors,
                             [&](Model&, Events&) -> Result<std::vector<Monitor>> {
                               if (core_->monitor_failure)
                                 return std::unexpected(*core_->monitor_failure);
                               return core_->monitors;
                             }));
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  return flatten(with_window(core_, label_, WindowOp::Monitors,
                             [&](Model& w, Events&) -> Result<std::optional<Monitor>> {
                               if (core_->monitor_failure)
                                 return std::unexpected(*core_->monitor_failure);
                               // There is no fallback to the primary monitor here, unlike in the
                               // geometry methods: a window whose corner lies off all monitors has
                               // no current one.
                               const Monitor* m = core_->monitor_at(w.outer);
                               return m ? std::optional<Monitor>{*m} : std::nullopt;
                             }));
}

Result<std::optional<Monitor>> Window::primary_monitor() const {
  return flatten(with_window(core_, label_, WindowOp::Monitors,
                             [&](Model&, Events&) -> Result<std::optional<Monitor>> {
                               if (core_->monitor_failure)
                                 return std::unexpected(*core_->monitor_failure);
                               const Monitor* m = core_->primary();
                               return m ? std::optional<Monitor>{*m} : std::nullopt;
                             }));
}

// This only raises the request. The model is untouched and the window stays until destroy is
// called.
Result<void> Window::close() const {
  return with_window(core_, label_, WindowOp::Close, [&](Model&, Events& events) {
    events.push_back({label_, window_event::CloseRequested{}});
  });
}

Result<void> Window::destroy() const {
  return with_window(core_, label_, WindowOp::Close, [&](Model& w, Events& events) {
    // Focus has to go before the flag is set, because move_focus skips destroyed windows. The
    // window thus reports the loss of focus first and Destroyed last.
    if (w.focused) core_->move_focus(nullptr, events);
    // The entry is marked, not erased; the flag is what makes later operations report that the
    // window no longer exists.
    w.destroyed = true;
    events.push_back({label_, window_event::Destroyed{}});
  });
}

Result<void> Window::start_dragging() const {
  return with_window(core_, label_, WindowOp::StartDragging, [](Model& w, Events&) { ++w.drags; });
}

Result<void> Window::on_window_event(WindowEventHandler handler) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label_);
  if (it == core_->windows.end() || it->second.destroyed) {
    return std::unexpected(fmt::format("Window {} no longer exists", label_));
  }
  // Handlers add up, while set_channel replaces the channel set before.
  it->second.handlers.push_back(std::move(handler));
  return {};
}

Result<void> Window::set_channel(std::shared_ptr<WindowChannel> channel) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label_);
  if (it == core_->windows.end() || it->second.destroyed) {
    return std::unexpected(fmt::format("Window {} no longer exists", label_));
  }
  it->second.channel = std::move(channel);
  return {};
}

// Posts the event as given: it neither checks that the window exists nor changes the model.
void Window::raise(WindowEvent event) const {
  core_->post_events({{label_, std::move(event)}});
}

// Takes over a position and size in logical units and returns the size after clamping, which may
// differ from the one passed in. Unlike set_position and set_size it raises events only for real
// changes and does not call the surface.
Result<LogicalSize> Window::placed(LogicalPosition outer, LogicalSize inner) const {
  return with_window(core_, label_, WindowOp::SetSize, [&](Model& w, Events& events) {
    // Read before w.outer changes, so the position is converted with the scale of the old place.
    const double s = core_->scale_at(w.outer);
    const PhysicalPosition at{detail::round_i32(outer.x * s), detail::round_i32(outer.y * s)};
    const LogicalSize size = detail::clamp_size(inner, w.min_size, w.max_size);
    if (at != w.outer) {
      w.outer = at;
      events.push_back({label_, window_event::Moved{core_->physical_outer(w)}});
      core_->recheck_scales(events);
    }
    if (size != w.inner) {
      w.inner = size;
      events.push_back({label_, window_event::Resized{core_->physical_inner(w)}});
    }
    return size;
  });
}

// The error is returned by each later operation that goes through with_window with this key, until
// clear_failures is called. A second call for the same key replaces the text.
void Window::fail(WindowOp op, std::string error) const {
  std::lock_guard lock(core_->mutex);
  if (const auto it = core_->windows.find(label_); it != core_->windows.end()) {
    it->second.failures[op] = std::move(error);
  }
}

void Window::clear_failures() const {
  std::lock_guard lock(core_->mutex);
  if (const auto it = core_->windows.find(label_); it != core_->windows.end()) {
    it->second.failures.clear();
  }
}

// The count can still be read after destroy while the entry is in the map; an unknown label gives
// 0.
int Window::drags_started() const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->windows.find(label_);
  return it == core_->windows.end() ? 0 : it->second.drags;
}

}  // namespace orvanta::shell
