// The main window: its remembered place and size across runs ("window-bounds.json"), its forced
// appearance, the application menu, close-into-hide, and the chrome the main page draws around.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/shell/app.h"

namespace orvanta::desktop::window {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kBoundsFile = "window-bounds.json";
// The window's configured minimum: smaller sizes are never remembered, and restores raise to it.
inline constexpr double kMinWidth = 900.0;
inline constexpr double kMinHeight = 600.0;
// The page that the Help menu's one item opens.
inline constexpr const char* kProjectPage = "https://github.com/orvanta/orvanta";
inline constexpr const char* kRepositoryItem = "repository";

// The remembered geometry: outer position in physical pixels, inner size in logical points.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double width = 0.0;
  double height = 0.0;
  bool operator==(const Bounds&) const = default;
};

// Reads the file's text: an object with all four keys (each once; other keys ignored) or an array
// of the four values in order; x and y integers within the signed 32-bit range. The error says
// what was wrong (callers ignore it: unreadable bounds are simply not restored).
std::expected<Bounds, std::string> parse_bounds(std::string_view text);
// {"x":..,"y":..,"width":..,"height":..}, compact.
std::string bounds_json(const Bounds& bounds);

// Where and how large the window comes back: physical outer position, logical inner size.
struct Placement {
  shell::PhysicalPosition position;
  shell::LogicalSize size;
  bool operator==(const Placement&) const = default;
};
// The saved bounds fitted to the first monitor whose work area holds their top-left corner (the
// first monitor when none does): the size raised to the minimum and cut to the work area, then
// the corner moved so the window lies inside it where it fits. None when `monitors` is empty.
std::optional<Placement> restore_placement(const Bounds& saved,
                                           const std::vector<shell::Monitor>& monitors);
// Reads the file and places the window; failures of the window calls are logged, unreadable
// files ignored.
void restore(const shell::Window& window, const std::filesystem::path& file);

// Managed state: where the bounds file lives and the last bounds worth remembering. Copies share
// one state; every member is safe from any thread.
class WindowState {
 public:
  explicit WindowState(std::filesystem::path path);

  const std::filesystem::path& path() const;
  std::optional<Bounds> bounds() const;
  // Records the window's bounds unless it is full screen, maximised or minimised, a query fails,
  // or it is smaller than the minimum size.
  void capture(const shell::Window& window) const;
  // Writes the recorded bounds (nothing recorded: the file is left alone) through a temporary
  // file and a rename. One save at a time, and each writes the newest bounds.
  void save() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The forced theme of ORVANTA_APPEARANCE: exactly "dark" or "light"; anything else follows the
// system.
std::optional<shell::Theme> appearance_theme(const std::optional<std::string>& value);

// The application menu: Orvanta, Edit, View, Window, Help.
shell::Menu menu(const shell::PackageInfo& package);
// The menu handler: "repository" opens the project page without waiting for it.
void on_menu_event(const shell::App& app, const shell::MenuEvent& event);

struct SetupOptions {
  shell::EnvLookup env = shell::process_env;
  // The process's arguments after the program's name; none: read from the running process.
  std::optional<std::vector<std::string>> arguments;
};
// Theme, restore, WindowState, the menu, then the first show (or the menu bar alone when started
// with "--hidden"). An error ends start-up.
std::expected<void, std::string> setup(const shell::App& app, const SetupOptions& options = {});

// The app-wide window-event hook, for every window of the application.
void on_window_event(const shell::Window& window, const shell::WindowEvent& event);

// The reply of window_chrome.
struct ChromeInfo {
  std::string platform = "macos";
  std::string theme;
  bool fullscreen = false;
  bool operator==(const ChromeInfo&) const = default;
  // {"platform":..,"theme":..,"fullscreen":..} in that order.
  std::string to_text() const;
  nlohmann::json to_json() const;
};
std::expected<ChromeInfo, std::string> window_chrome(const shell::Window& window);
// The new full-screen state.
std::expected<bool, std::string> toggle_fullscreen(const shell::Window& window);

}  // namespace orvanta::desktop::window
