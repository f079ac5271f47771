// The menu-bar mode: the panel under the tray icon, the activation-policy switches that follow
// the main window, the autostart entry that opens the application at login, and the restart.
#include "background.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "durable_write.h"
#include "orvanta/core/log.h"
#include "orvanta/core/numeric.h"
#include "window.h"

namespace orvanta::desktop::background {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvanta_desktop::background";
// Used by toggle_panel when scale_factor() fails, so the panel can still be placed.
constexpr double kDefaultScale = 2.0;  // when the panel cannot say which screen it is on
constexpr double kPanelGap = 6.0;      // points between the icon and the panel

auto logger() {
  return core::log::logger(kLogTarget);
}

std::optional<shell::Window> main_window(const shell::App& app) {
  return app.get_window(window::kMainLabel);
}

void emit(const shell::App& app, const char* event, const nlohmann::json& payload) {
  (void)app.emit(event, payload);  // nobody listening, or a page gone: nothing to do
}

// A physical position is in pixels already and passes unscaled; a logical one is multiplied by s,
// so 10.5 points at scale 2.0 become 21 pixels. panel_position can then add up either kind in one
// unit.
std::pair<double, double> physical(const shell::Position& p, double s) {
  if (const auto* at = std::get_if<shell::PhysicalPosition>(&p)) return {at->x, at->y};
  const auto& at = std::get<shell::LogicalPosition>(p);
  return {at.x * s, at.y * s};
}

std::pair<double, double> physical(const shell::Size& size, double s) {
  if (const auto* in = std::get_if<shell::PhysicalSize>(&size)) return {in->width, in->height};
  const auto& in = std::get<shell::LogicalSize>(size);
  return {in.width * s, in.height * s};
}

// ---- the icon ----

// How much of the pixel at (px, py) the camera covers, from 4 x 4 samples: a rounded body on the
// left and a lens wedge on the right, as the menu bar draws its monochrome symbols.
double camera_coverage(int px, int py) {
  // The samples sit at offsets 0.125, 0.375, 0.625 and 0.875 in both directions, so coverage moves
  // in steps of 1/16 and slanted or rounded edges get partial alpha.
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      const double x = px + (sx + 0.5) / 4.0;
      const double y = py + (sy + 0.5) / 4.0;
      // Body: 4..30 x 12..32 with corners of radius 4.
      const double cx = std::clamp(x, 8.0, 26.0);
      // (cx, cy) is the point of the inner rectangle 8..26 x 16..28 nearest to the sample, and the
      // distance to it rounds the corners. In pixel (5, 13) just the sample (5.125, 13.125) falls
      // outside, with 2 * 2.875 * 2.875 = 16.53 against 16, so that pixel is covered 15/16.
      const double cy = std::clamp(y, 16.0, 28.0);
      const bool body = x >= 4.0 && x <= 30.0 && y >= 12.0 && y <= 32.0 &&
                        (x - cx) * (x - cx) + (y - cy) * (y - cy) <= 16.0;
      // Lens: a wedge from x 32 to 40 that opens from 6 to 20 points high around y 22.
      const double half = 3.0 + (x - 32.0) * (7.0 / 8.0);
      // The strip between x 30 and 32 belongs to neither shape, which keeps the lens visibly apart
      // from the body.
      const bool lens = x >= 32.0 && x <= 40.0 && std::abs(y - 22.0) <= half;
      inside += (body || lens) ? 1 : 0;
    }
  }
  return inside / 16.0;
}

// ---- the autostart entry ----

bool valid_utf8(std::string_view text) {
  // Walks one code point at a time: the lead byte gives the length and the top bits, and each byte
  // after it adds six more. A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above
  // matches no branch and fails.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The sequence ends at i + extra, which must lie inside the text. A two-byte lead standing
    // last gives i + 1 == size and is refused before text[i + k] could read past the end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // A code below kLeast took more bytes than it needs: C0 80 decodes to 0, under the 0x80 that
    // two bytes start at. Surrogates, such as ED A0 80 for 0xD800, are no characters of their own
    // and fail too.
    if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The entry is read line by line, so a newline inside a value would end it and turn the rest into
// a line of its own. Tabs fail as well, being below 0x20.
std::expected<void, std::string> check_value(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative without the cast and count as a
    // control character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return std::unexpected(fmt::format("\"{}\" holds a control character", text));
    }
  }
  if (!valid_utf8(text)) return std::unexpected(fmt::format("\"{}\" is not UTF-8 text", text));
  return {};
}

// One argument of an Exec line: quoted when it holds a character the line reserves, with the
// quoting characters escaped; "%" doubled, since a lone one starts a field code.
std::string exec_argument(std::string_view arg, bool always_quote) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  // An empty argument needs its quotes, or it would vanish from the line.
  const bool quote = always_quote || arg.empty() || arg.find_first_of(kReserved) != arg.npos;
  std::string out;
  if (quote) out += '"';
  for (const char c : arg) {
    // The four escaped characters are all in kReserved, so finding one also turns quoting on. For
    // example, a$b becomes "a\$b", while 50% becomes 50%% without quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The entry file's string escapes: a backslash is written twice.
std::string escape_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Runs over the finished Exec value, after exec_argument: the \$ made there is stored as \\$.
    // A reader undoes the two layers in the opposite order, so swapping them here would change the
    // command.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string trim(std::string_view text) {
  // Dropping the carriage return lets a file with CRLF line ends read like one with LF. Text made
  // up of these blanks alone gives an empty string.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == text.npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::string error_text(const std::error_code& error) {
  return error.message();
}

// Shared by every login item in the process. Together with the process id it keeps temporary names
// apart, as in .app.desktop.123.0.tmp followed by .app.desktop.123.1.tmp.
std::atomic<unsigned> temporary_counter{0};

}  // namespace

// ---- the panel and the icon ----

shell::WindowDeclaration panel_declaration() {
  // The window is built hidden; toggle_panel shows it once it has a place under the icon.
  shell::WindowDeclaration d;
  d.label = kPanelLabel;
  d.url = "tray.html";
  d.title = "Orvanta";
  d.size = {kPanelWidth, kPanelHeight};
  d.visible = false;
  d.decorations = false;
  d.resizable = false;
  d.always_on_top = true;
  d.shadow = true;
  d.transparent = true;
  // Always active: the panel keeps its look while another window has the focus.
  d.effects = shell::VisualEffect{shell::EffectMaterial::Popover, shell::EffectState::Active, 12.0};
  return d;
}

std::vector<std::uint8_t> tray_icon_rgba() {
  // Rows follow one another at four bytes a pixel, and the colour bytes keep their initial 0.
  // Pixel (1, 0) has its alpha at byte 7, and the last pixel, (43, 43), at byte 7743.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kIconSide) * kIconSide * 4, 0);
  for (int y = 0; y < static_cast<int>(kIconSide); ++y) {
    for (int x = 0; x < static_cast<int>(kIconSide); ++x) {
      // Black with coverage as alpha: a template image keeps only the alpha.
      rgba[(static_cast<std::size_t>(y) * kIconSide + x) * 4 + 3] =
          core::to_byte(camera_coverage(x, y) * 255.0);
    }
  }
  return rgba;
}

bool is_panel_click(const shell::TrayEvent& event) {
  // Accepting the press as well as the release would toggle twice in one click, opening the panel
  // and closing it again.
  return event.kind == shell::TrayEvent::Kind::Click &&
         (event.button == shell::MouseButton::Left || event.button == shell::MouseButton::Right) &&
         event.state == shell::ButtonState::Up;
}

shell::PhysicalPosition panel_position(const shell::Rect& icon, double s) {
  const auto [left, top] = physical(icon.position, s);
  const auto [width, height] = physical(icon.size, s);
  // At scale 2.0, an icon 48 pixels wide and high at (1000, 0) gives x = 1000 + 24 - 304 = 720 and
  // y = 48 + 12 = 60. With the icon at x 100 the sum is -180, which becomes 0.
  const double x = std::max(0.0, left + width / 2.0 - (kPanelWidth / 2.0) * s);
  const double y = top + height + kPanelGap * s;
  return {core::saturate_cast<std::int32_t>(x), core::saturate_cast<std::int32_t>(y)};
}

bool panel_height_fits(double height) {
  return std::isfinite(height) && height >= kPanelMinHeight && height <= kPanelMaxHeight;
}

std::expected<void, std::string> setup_tray(const shell::App& app) {
  // The panel comes before the icon because toggle_panel looks it up by label and silently does
  // nothing when it is not found.
  const auto panel = app.create_window(panel_declaration());
  if (!panel) return std::unexpected(panel.error());
  (void)panel->set_size(shell::LogicalSize{kPanelWidth, kPanelHeight});
  // Clicking anywhere else closes the panel, as a menu would.
  const auto watched =
      panel->on_window_event([](const shell::Window& w, const shell::WindowEvent& e) {
        // Gaining the focus and other window events pass by. The app is taken from the window, so
        // the handler, which outlives this call, captures no reference to the parameter.
        if (const auto* focus = std::get_if<shell::window_event::Focused>(&e);
            focus && !focus->focused) {
          hide_panel(w.app());
        }
      });
  if (!watched) return std::unexpected(watched.error());

  auto icon = shell::Image::from_rgba(tray_icon_rgba(), kIconSide, kIconSide);
  if (!icon) return std::unexpected(icon.error());
  shell::TrayIconDeclaration tray;
  tray.id = kTrayId;
  tray.icon = std::move(*icon);
  tray.icon_as_template = true;
  tray.tooltip = "Orvanta";
  // Without a menu, left and right clicks are both left to on_event, which opens the panel for
  // either.
  tray.menu = std::nullopt;
  tray.menu_on_left_click = false;
  tray.on_event = [](const shell::App& a, const shell::TrayEvent& event) {
    if (is_panel_click(event)) toggle_panel(a, event.rect);
  };
  if (auto made = app.create_tray(std::move(tray)); !made) return std::unexpected(made.error());
  return {};
}

void toggle_panel(const shell::App& app, const shell::Rect& icon) {
  const auto panel = app.get_window(kPanelLabel);
  if (!panel) return;
  // A visibility that cannot be read counts as hidden, so the click still brings the panel up.
  if (panel->is_visible().value_or(false)) {
    (void)panel->hide();
    return;
  }
  // The position is set before show, so the panel does not appear at its former place first. It
  // takes the focus last, because it is losing the focus that closes it again.
  const double s = panel->scale_factor().value_or(kDefaultScale);
  (void)panel->set_position(panel_position(icon, s));
  (void)panel->show();
  (void)panel->set_focus();
  emit(app, "panel-shown", nullptr);
}

void hide_panel(const shell::App& app) {
  if (const auto panel = app.get_window(kPanelLabel)) (void)panel->hide();
}

void show_window(const shell::App& app) {
  // The panel is always on top and would otherwise stay over the main window. The switch to
  // Regular happens even without a main window, but the event is then not sent.
  hide_panel(app);
  (void)app.set_activation_policy(shell::ActivationPolicy::Regular);
  if (const auto main = main_window(app)) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    emit(app, "window-visibility", true);
  }
}

void hide_window(const shell::App& app) {
  // Reverses show_window: the window goes first, then the Dock icon. The policy changes even when
  // there is no main window.
  if (const auto main = main_window(app)) {
    // The page hears it while it is still shown, before its timers slow down.
    emit(app, "window-visibility", false);
    (void)main->hide();
  }
  (void)app.set_activation_policy(shell::ActivationPolicy::Accessory);
}

void open_settings(const shell::App& app) {
  // The window is brought up before the event, so the settings open in a visible page.
  show_window(app);
  if (main_window(app)) emit(app, "open-settings", nullptr);
}

void fit_menu_panel(const shell::App& app, double height) {
  // A height out of range is ignored, not clamped: 600 is taken, 601 leaves the panel at its
  // present size.
  if (!panel_height_fits(height)) return;
  if (const auto panel = app.get_window(kPanelLabel)) {
    (void)panel->set_size(shell::LogicalSize{kPanelWidth, height});
  }
}

bool window_visible(const shell::App& app) {
  const auto main = main_window(app);
  // A missing window and a failed query both count as not visible.
  return main && main->is_visible().value_or(false);
}

// ---- launch arguments ----

std::vector<std::string> process_arguments() {
  // The kernel separates the arguments with NUL bytes, so spaces and newlines inside one survive.
  // If the file cannot be opened, the loop never runs and the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    // The first piece is the program's name and is skipped. Empty arguments are kept, so positions
    // stay true.
    if (!first) out.push_back(arg);
    first = false;
  }
  return out;
}

bool started_hidden(std::span<const std::string> arguments) {
  // The whole argument has to match: "--hidden=1" does not count.
  return std::find(arguments.begin(), arguments.end(), kHiddenArgument) != arguments.end();
}

bool started_hidden() {
  return started_hidden(process_arguments());
}

// ---- open at login ----

bool open_at_login(const shell::App& app) {
  // A missing item or a failed query reads as off; the reason is not passed on.
  const auto item = app.login_item();
  return item && item->is_enabled().value_or(false);
}

std::expected<bool, std::string> set_open_at_login(const shell::App& app, bool enabled) {
  const auto item = app.login_item();
  if (!item) {
    return std::unexpected(
        std::string("Could not change Open at login: the login item is not available"));
  }
  // Both branches give the same result type, so one test covers turning on and off.
  if (auto changed = enabled ? item->enable() : item->disable(); !changed) {
    return std::unexpected(fmt::format("Could not change Open at login: {}", changed.error()));
  }
  logger()->info("open at login turned {}", enabled ? "on" : "off");
  // Answers with the state read back, which may differ from the request. The request itself is
  // returned only when that reading fails.
  return item->is_enabled().value_or(enabled);
}

// ---- restart ----

std::expected<void, std::string> restart_mac(const platform::process::Limits& limits) {
  // Success means that the request was handed over, not that the restart has happened.
  const auto done =
      platform::process::run(kRestartTool, {"-e", std::string(kRestartScript)}, limits);
  if (!done) {
    // A script that overstays or talks too much did start: the request is on its way.
    if (platform::process::overran(done.error())) return {};
    return std::unexpected(
        fmt::format("Could not ask macOS to restart: {}", done.error().message()));
  }
  // The tool ran to its end but reported failure, so its status goes into the message.
  if (!done->succeeded()) {
    return std::unexpected(fmt::format("Could not ask macOS to restart: {} ended with status {}",
                                       kRestartTool, done->status));
  }
  return {};
}

// ---- the autostart entry ----

std::expected<std::string, std::string> autostart_entry(const std::string& name,
                                                        const fs::path& executable,
                                                        std::span<const std::string> arguments) {
  // Name, path and arguments are each checked before they are written, so an error never comes
  // with a partial entry.
  if (auto ok = check_value(name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_value(executable.native()); !ok) return std::unexpected(ok.error());
  // The path is quoted even when it needs no quotes; arguments are quoted on demand. /opt/a b/app
  // with --hidden gives "/opt/a b/app" --hidden.
  std::string exec = exec_argument(executable.native(), true);
  for (const auto& arg : arguments) {
    if (auto ok = check_value(arg); !ok) return std::unexpected(ok.error());
    exec += ' ';
    exec += exec_argument(arg, false);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(name), escape_value(exec));
}

fs::path current_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  // An empty path stands for failure, and enable() refuses to write an entry for it.
  return error ? fs::path() : path;
}

std::shared_ptr<shell::LoginItem> login_item(const shell::PackageInfo& package,
                                             shell::EnvLookup env) {
  // The path is read once, when the item is made, and the item keeps it from then on.
  return std::make_shared<AutostartLoginItem>(
      package.identifier, package.name, current_executable(),
      std::vector<std::string>{kHiddenArgument}, std::move(env));
}

// These fields are const, so they can be read without the lock; mutex_ guards the work on the
// entry file.
AutostartLoginItem::AutostartLoginItem(std::string identifier, std::string name,
                                       fs::path executable, std::vector<std::string> arguments,
                                       shell::EnvLookup env)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      env_(std::move(env)) {}

// Asks env_ anew on each call, so enable, disable and is_enabled follow the environment as it is
// at that moment.
shell::PluginResult<fs::path> AutostartLoginItem::entry_path() const {
  // The base directories count an empty or relative value as unset.
  if (const auto base = env_("XDG_CONFIG_HOME"); base && !base->empty() && base->front() == '/') {
    return fs::path(*base) / "autostart" / (identifier_ + ".desktop");
  }
  // Reached also when XDG_CONFIG_HOME holds a relative value such as "conf".
  if (const auto home = env_("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "autostart" / (identifier_ + ".desktop");
  }
  return std::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
}

// Everything that can fail without touching the disk is settled first; the lock is taken only for
// the file work.
shell::PluginResult<void> AutostartLoginItem::enable() {
  if (executable_.empty() || !executable_.is_absolute()) {
    return std::unexpected(std::string("the program's own path is unknown"));
  }
  const auto text = autostart_entry(name_, executable_, arguments_);
  if (!text) return std::unexpected(text.error());
  const auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(mutex_);
  std::error_code error;
  // Directories that exist already are no error here.
  fs::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(error_text(error));
  // A name of its own, not ending in ".desktop", so the session never reads it half-written.
  const fs::path temporary =
      path->parent_path() / fmt::format(".{}.{}.{}.tmp", path->filename().native(), ::getpid(),
                                        temporary_counter.fetch_add(1));
  // The text is complete in the temporary file before the entry's own name is touched, so a failed
  // write leaves the former entry as it was.
  error = durable_write::write_flushed(temporary, *text, 0644, /*exclusive=*/true);
  // A name that is taken already is not ours to remove.
  if (error == std::errc::file_exists) return std::unexpected(error_text(error));
  // Both names are in one directory, so the rename replaces an existing entry in a single step.
  if (!error) fs::rename(temporary, *path, error);
  if (error) {
    // The clean-up has its own error code, so the caller hears why the write or rename failed, not
    // how the removal went.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(error_text(error));
  }
  return {};
}

shell::PluginResult<void> AutostartLoginItem::disable() {
  const auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // Keeps a removal from falling between the write and the rename of an enable() on the same item.
  std::lock_guard lock(mutex_);
  std::error_code error;
  fs::remove(*path, error);  // an entry that is not there is already off
  if (error) return std::unexpected(error_text(error));
  return {};
}

shell::PluginResult<bool> AutostartLoginItem::is_enabled() {
  const auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(mutex_);
  std::error_code error;
  const auto status = fs::status(*path, error);
  // Tested before error, because fs::status may set the error for a missing path too, and a
  // missing entry just means off.
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return std::unexpected(error_text(error));
  if (!fs::is_regular_file(status)) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("could not read {}", path->native()));
  // The session skips an entry that says Hidden=true or that is switched off.
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    const std::string l = trim(line);
    // Keys count only inside the [Desktop Entry] group; a Hidden=true under another heading has no
    // effect.
    if (l.starts_with('[')) {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // Splits at the first "=", so a value may hold more of them. Trimming both halves lets "Hidden
    // = true" match.
    const auto eq = l.find('=');
    if (eq == l.npos) continue;
    const std::string key = trim(std::string_view(l).substr(0, eq));
    const std::string value = trim(std::string_view(l).substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // Neither key is required: an entry without them counts as enabled.
  return true;
}

}  // namespace orvanta::desktop::background
