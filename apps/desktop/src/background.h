// The menu-bar mode: the tray icon and the panel that drops down under it, the switch between the
// regular mode (main window, Dock icon) and the menu bar alone, "--hidden", open at login, restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "orvanta/platform/process.h"
#include "orvanta/shell/app.h"

namespace orvanta::desktop::background {

inline constexpr const char* kPanelLabel = "panel";
inline constexpr const char* kTrayId = "orvanta";
inline constexpr double kPanelWidth = 304.0;
inline constexpr double kPanelHeight = 206.0;  // at creation; the page sets it afterwards
inline constexpr double kPanelMinHeight = 80.0;
inline constexpr double kPanelMaxHeight = 600.0;
inline constexpr std::uint32_t kIconSide = 44;
inline constexpr const char* kHiddenArgument = "--hidden";
inline constexpr const char* kRestartTool = "/usr/bin/osascript";
inline constexpr const char* kRestartScript =
    "tell application \"loginwindow\" to \xC2\xAB"
    "event aevtrrst\xC2\xBB";

// The panel window as it is built at run time.
shell::WindowDeclaration panel_declaration();
// The menu-bar picture: a camera in black on transparent, 44 x 44 RGBA, tinted by the system.
std::vector<std::uint8_t> tray_icon_rgba();

// Only a released left or right click opens or closes the panel.
bool is_panel_click(const shell::TrayEvent& event);
// The panel's outer position, centred under the icon and 6 points below it, never left of 0.
shell::PhysicalPosition panel_position(const shell::Rect& icon, double scale);
// The heights the page may give the panel: finite, 80 to 600.
bool panel_height_fits(double height);

std::expected<void, std::string> setup_tray(const shell::App& app);
void toggle_panel(const shell::App& app, const shell::Rect& icon);
void hide_panel(const shell::App& app);
void show_window(const shell::App& app);
void hide_window(const shell::App& app);
void open_settings(const shell::App& app);
void fit_menu_panel(const shell::App& app, double height);
bool window_visible(const shell::App& app);

// The running process's arguments after the program's name.
std::vector<std::string> process_arguments();
bool started_hidden(std::span<const std::string> arguments);
bool started_hidden();

bool open_at_login(const shell::App& app);
std::expected<bool, std::string> set_open_at_login(const shell::App& app, bool enabled);

// How long restart_mac waits for the script to hand its request over (it only sends an event).
inline constexpr platform::process::Limits kRestartLimits{std::chrono::milliseconds{5'000},
                                                          std::size_t{1} << 16};
std::expected<void, std::string> restart_mac(
    const platform::process::Limits& limits = kRestartLimits);

// The open-at-login item as a desktop session starts it: an autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (or ~/.config/autostart/) that runs the
// executable with its arguments. Written through a temporary file and a rename.
class AutostartLoginItem final : public shell::LoginItem {
 public:
  AutostartLoginItem(std::string identifier, std::string name, std::filesystem::path executable,
                     std::vector<std::string> arguments, shell::EnvLookup env = shell::process_env);

  shell::PluginResult<void> enable() override;
  shell::PluginResult<void> disable() override;
  // The entry exists and the session has not been told to skip it.
  shell::PluginResult<bool> is_enabled() override;

  shell::PluginResult<std::filesystem::path> entry_path() const;

 private:
  const std::string identifier_;
  const std::string name_;
  const std::filesystem::path executable_;
  const std::vector<std::string> arguments_;
  const shell::EnvLookup env_;
  std::mutex mutex_;  // one change at a time
};

// The entry's text; an error when a value cannot be written into it (control characters or text
// that is not UTF-8).
std::expected<std::string, std::string> autostart_entry(const std::string& name,
                                                        const std::filesystem::path& executable,
                                                        std::span<const std::string> arguments);
// The program file of the running process.
std::filesystem::path current_executable();
// The application's login item: this executable started with "--hidden", its entry found
// through `env`.
std::shared_ptr<shell::LoginItem> login_item(const shell::PackageInfo& package,
                                             shell::EnvLookup env = shell::process_env);

}  // namespace orvanta::desktop::background
