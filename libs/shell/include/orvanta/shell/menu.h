// The application menu and the menu-bar (tray) icon as state: what the application sets, and
// the clicks that the system (tests, the transport) raises on them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/shell/geometry.h"

namespace orvanta::shell {

namespace detail {
struct Core;
}

class App;

// The platform's own items, with their standard titles, shortcuts and actions.
enum class StandardItem {
  About,
  Separator,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  CloseWindow,
  Services,
};

struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> short_version;
  std::optional<std::string> copyright;
  std::optional<std::string> credits;
  std::optional<std::string> website;
  bool operator==(const AboutMetadata&) const = default;
};

struct MenuItem {
  enum class Kind { Standard, Plain, Submenu };

  static MenuItem standard_item(StandardItem item);
  static MenuItem separator() { return standard_item(StandardItem::Separator); }
  static MenuItem about(std::optional<std::string> text, AboutMetadata metadata);
  static MenuItem plain(std::string id, std::string text);
  static MenuItem submenu(std::string text, std::vector<MenuItem> items);

  Kind kind = Kind::Plain;
  StandardItem standard = StandardItem::Separator;  // for Standard
  std::string id;                                   // for Plain
  std::optional<std::string> text;                  // none: the standard title
  bool enabled = true;
  std::optional<std::string> accelerator;
  std::optional<AboutMetadata> about_metadata;  // for About
  std::vector<MenuItem> items;                  // for Submenu
  bool operator==(const MenuItem&) const = default;
};

// The top level of the application menu: one submenu per title of the menu bar.
struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

struct MenuEvent {
  std::string id;
};
using MenuEventHandler = std::function<void(const App&, const MenuEvent&)>;

// An RGBA picture, rows of width x 4 bytes.
struct Image {
  // Fails unless the bytes are exactly width x height x 4 and both sides are non-zero.
  static std::expected<Image, std::string> from_rgba(std::vector<std::uint8_t> rgba,
                                                     std::uint32_t width, std::uint32_t height);
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Image&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };  // Up: released

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;             // the icon's id
  PhysicalPosition position;  // the pointer
  Rect rect;                  // the icon's place in the menu bar
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};
using TrayEventHandler = std::function<void(const App&, const TrayEvent&)>;

struct TrayIconDeclaration {
  std::string id;
  std::optional<Image> icon;
  bool icon_as_template = false;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  TrayEventHandler on_event;
};

// A handle on a tray icon by id.
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<detail::Core> core, std::string id);
  const std::string& id() const { return id_; }

  std::optional<Image> icon() const;
  bool icon_as_template() const;
  std::optional<std::string> tooltip() const;
  std::optional<Menu> menu() const;
  bool menu_on_left_click() const;
  void set_tooltip(std::optional<std::string> tooltip) const;
  void set_icon(std::optional<Image> icon) const;
  void set_menu(std::optional<Menu> menu) const;

  // The system's side: the icon's place in the menu bar, and an event on it (delivered to the
  // icon's handler on the main thread; a click carries the icon's place).
  Rect rect() const;
  void set_rect(Rect rect) const;
  void raise(TrayEvent event) const;
  void click(MouseButton button, ButtonState state) const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::string id_;
};

}  // namespace orvanta::shell
