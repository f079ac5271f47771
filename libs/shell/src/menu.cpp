// Menu items, pictures and tray icons as state; tray events reach the icon's handler on the
// main thread.
#include "orvanta/shell/menu.h"

#include <utility>

#include <fmt/format.h>

#include "core.h"

namespace orvanta::shell {

// Builds menu items and pictures as values, and keeps tray icons in a table inside the shared
// Core. A TrayIcon is only a handle made of the Core and an id: its getters and setters find the
// model anew under the Core's mutex through with_tray(), so handles with the same id see the same
// state. Events take another path: click() fills one in, raise() posts it to the Core, and the
// posted task looks up the icon's handler and calls it.
MenuItem MenuItem::standard_item(StandardItem item) {
  MenuItem m;
  m.kind = Kind::Standard;
  m.standard = item;
  return m;
}

// Starts from standard_item() so that kind and standard are set as for other standard items; an
// absent text stays absent.
MenuItem MenuItem::about(std::optional<std::string> text, AboutMetadata metadata) {
  MenuItem m = standard_item(StandardItem::About);
  m.text = std::move(text);
  m.about_metadata = std::move(metadata);
  return m;
}

MenuItem MenuItem::plain(std::string id, std::string text) {
  MenuItem m;
  m.kind = Kind::Plain;
  m.id = std::move(id);
  m.text = std::move(text);
  return m;
}

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

std::expected<Image, std::string> Image::from_rgba(std::vector<std::uint8_t> rgba,
                                                   std::uint32_t width, std::uint32_t height) {
  // Four bytes for each pixel, so 2 x 3 needs 24. The width is widened first because 65536 x 65536
  // would wrap to 0 in 32 bits.
  const auto expected = static_cast<std::uint64_t>(width) * height * 4;
  // Zero sides need their own test: an empty buffer would match their expected size of 0.
  if (width == 0 || height == 0 || rgba.size() != expected) {
    return std::unexpected(fmt::format("An RGBA picture of {} x {} needs {} bytes, not {}", width,
                                       height, expected, rgba.size()));
  }
  return Image{std::move(rgba), width, height};
}

Result<TrayIcon> App::create_tray(TrayIconDeclaration declaration) const {
  // Held from the check to the insertion, so two calls with the same id cannot both find it free.
  std::lock_guard lock(core_->mutex);
  if (declaration.id.empty()) return std::unexpected(std::string("A tray icon needs an id"));
  if (core_->trays.contains(declaration.id)) {
    return std::unexpected(
        fmt::format("A tray icon with the id {} exists already", declaration.id));
  }
  // Copied before the declaration is moved into the model, since the handle still needs the id
  // afterwards.
  const std::string id = declaration.id;
  // Near the right end of the menu bar of the default display, 22 x 24 points at scale 2.
  core_->trays.emplace(id, detail::TrayModel{std::move(declaration), Rect{PhysicalPosition{2400, 0},
                                                                          PhysicalSize{44, 48}}});
  return TrayIcon(core_, id);
}

std::optional<TrayIcon> App::tray_by_id(const std::string& id) const {
  std::lock_guard lock(core_->mutex);
  if (!core_->trays.contains(id)) return std::nullopt;
  return TrayIcon(core_, id);
}

TrayIcon::TrayIcon(std::shared_ptr<detail::Core> core, std::string id)
    : core_(std::move(core)), id_(std::move(id)) {}

namespace {
// Runs f on the icon's model with the Core's mutex held. The plain auto return type makes the
// result a copy, so no reference into the table escapes the lock. An id that is not in the table
// makes at() throw std::out_of_range.
template <typename F>
auto with_tray(detail::Core& core, const std::string& id, F&& f) {
  std::lock_guard lock(core.mutex);
  return f(core.trays.at(id));
}
}  // namespace

std::optional<Image> TrayIcon::icon() const {
  return with_tray(*core_, id_, [](detail::TrayModel& t) { return t.declaration.icon; });
}
bool TrayIcon::icon_as_template() const {
  return with_tray(*core_, id_,
                   [](detail::TrayModel& t) { return t.declaration.icon_as_template; });
}
std::optional<std::string> TrayIcon::tooltip() const {
  return with_tray(*core_, id_, [](detail::TrayModel& t) { return t.declaration.tooltip; });
}
std::optional<Menu> TrayIcon::menu() const {
  return with_tray(*core_, id_, [](detail::TrayModel& t) { return t.declaration.menu; });
}
bool TrayIcon::menu_on_left_click() const {
  return with_tray(*core_, id_,
                   [](detail::TrayModel& t) { return t.declaration.menu_on_left_click; });
}
void TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
  with_tray(*core_, id_, [&](detail::TrayModel& t) { t.declaration.tooltip = std::move(tooltip); });
}
void TrayIcon::set_icon(std::optional<Image> icon) const {
  with_tray(*core_, id_, [&](detail::TrayModel& t) { t.declaration.icon = std::move(icon); });
}
void TrayIcon::set_menu(std::optional<Menu> menu) const {
  with_tray(*core_, id_, [&](detail::TrayModel& t) { t.declaration.menu = std::move(menu); });
}
Rect TrayIcon::rect() const {
  return with_tray(*core_, id_, [](detail::TrayModel& t) { return t.rect; });
}
void TrayIcon::set_rect(Rect rect) const {
  with_tray(*core_, id_, [&](detail::TrayModel& t) { t.rect = rect; });
}

void TrayIcon::raise(TrayEvent event) const {
  event.id = id_;
  // The task holds a plain pointer, so a queued event does not keep the Core alive by itself; the
  // Core must still exist when the task runs.
  detail::Core* core = core_.get();
  core_->post([core, event = std::move(event)] {
    TrayEventHandler handler;
    {
      std::lock_guard lock(core->mutex);
      // Looked up when the task runs, not when the event was raised: an icon gone by then drops
      // the event, and a present one uses its current handler.
      const auto it = core->trays.find(event.id);
      if (it == core->trays.end()) return;
      // Copied out so that the call below happens after the lock is released and the handler can
      // use the tray methods, which take the same mutex.
      handler = it->second.declaration.on_event;
    }
    if (handler) handler(core->app(), event);
  });
}

void TrayIcon::click(MouseButton button, ButtonState state) const {
  TrayEvent event;
  event.kind = TrayEvent::Kind::Click;
  event.rect = rect();
  // The click is placed at the rect's own position. If the rect holds another kind of position,
  // event.position keeps its default.
  if (const auto* p = std::get_if<PhysicalPosition>(&event.rect.position)) event.position = *p;
  event.button = button;
  event.state = state;
  raise(std::move(event));
}

}  // namespace orvanta::shell
