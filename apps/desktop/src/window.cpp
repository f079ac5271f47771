// The main window's remembered bounds, appearance, menu and events. The restore rule is a plain
// function over the saved bounds and the monitors; the window calls around it only carry it out.
#include "window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "background.h"
#include "durable_write.h"
#include "orvanta/core/json_read.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"
#include "orvanta/core/numeric.h"
#include "orvanta/platform/process.h"

namespace orvanta::desktop::window {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLogTarget = "orvanta_desktop::window";
constexpr std::string_view kOpenTool = "/usr/bin/open";
// The position in this array is the field's meaning: from_values() reads entries 0 and 1 as
// coordinates and 2 and 3 as lengths. Its size is also the length that parse_bounds() demands of
// the array form.
constexpr std::array<const char*, 4> kKeys = {"x", "y", "width", "height"};

auto logger() {
  return core::log::logger(kLogTarget);
}

std::expected<std::int32_t, std::string> read_coordinate(const json& value, const char* key) {
  // Only JSON integers: 10.0 or 1e2 are not positions in pixels.
  if (value.is_number_integer()) {
    // The stored kind decides the comparison. 18446744073709551615 is held as unsigned; read as a
    // signed 64-bit number it would become -1 and pass the range check, so it is compared as
    // unsigned against 2147483647.
    const bool fits =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
            : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (fits) return static_cast<std::int32_t>(value.get<std::int64_t>());
    return std::unexpected(fmt::format("{} is out of the signed 32-bit range", key));
  }
  return std::unexpected(fmt::format("{} is not an integer", key));
}

// Takes whole and fractional numbers and sets no range. Sizes that are too small or too large are
// dealt with later, by the clamps in restore_placement().
std::expected<double, std::string> read_length(const json& value, const char* key) {
  if (!value.is_number()) return std::unexpected(fmt::format("{} is not a number", key));
  return value.get<double>();
}

// Reports the first field that fails, in the order x, y, width, height. The four pointers must not
// be null; both calls in parse_bounds() see to that.
std::expected<Bounds, std::string> from_values(const std::array<const json*, 4>& v) {
  const auto x = read_coordinate(*v[0], "x");
  if (!x) return std::unexpected(x.error());
  const auto y = read_coordinate(*v[1], "y");
  if (!y) return std::unexpected(y.error());
  const auto width = read_length(*v[2], "width");
  if (!width) return std::unexpected(width.error());
  const auto height = read_length(*v[3], "height");
  if (!height) return std::unexpected(height.error());
  return Bounds{*x, *y, *width, *height};
}

// Goes through core::saturate_cast because a plain cast of a double outside the 64-bit range is
// undefined behaviour, and the argument here is a product with the monitor's scale.
std::int64_t trunc_i64(double v) {
  return core::saturate_cast<std::int64_t>(v);
}

// Clamps while still in 64 bits and narrows afterwards: 3000000000 becomes 2147483647 instead of
// wrapping to a negative position.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(all).str();
}

// An empty argument list still counts as given, so the running process's own arguments are then
// not consulted.
bool started_hidden(const SetupOptions& options) {
  if (options.arguments) return background::started_hidden(*options.arguments);
  return background::started_hidden();
}

}  // namespace

// ---- the bounds file ----

std::expected<Bounds, std::string> parse_bounds(std::string_view text) {
  // The parsed object holds one value per key, so a key written twice can be seen only in the
  // repeats noted during parsing.
  auto parsed = core::json::parse_noting_repeats(text);
  if (!parsed) return std::unexpected(std::string("not JSON"));
  const json& value = parsed->value;
  if (value.is_array()) {
    if (value.size() != kKeys.size()) {
      return std::unexpected(fmt::format("an array of {} values, not 4", value.size()));
    }
    // The pointers lead into `parsed`, which lives until this function returns; from_values()
    // copies the numbers out before that.
    return from_values({&value[0], &value[1], &value[2], &value[3]});
  }
  if (!value.is_object()) return std::unexpected(std::string("neither an object nor an array"));
  // Starts as four null pointers. Each is filled before from_values() runs, because a missing key
  // returns early from the loop.
  std::array<const json*, 4> values{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    for (const auto& r : parsed->repeats) {
      // Only a repeat of one of the four names, noted at depth 0, spoils the file. A repeat of
      // some other key, or one noted at another depth, is ignored.
      if (r.depth == 0 && r.key == kKeys[i]) {
        return std::unexpected(core::json::duplicate_field(kKeys[i]));
      }
    }
    const auto it = value.find(kKeys[i]);
    if (it == value.end()) return std::unexpected(fmt::format("missing key {}", kKeys[i]));
    values[i] = &*it;
  }
  return from_values(values);
}

std::string bounds_json(const Bounds& bounds) {
  // Doubled braces are fmt's escape for a single one. A position of 10, 20 yields
  // {"x":10,"y":20,"width": and the lengths and closing brace are appended after it.
  std::string out = fmt::format(R"({{"x":{},"y":{},"width":)", bounds.x, bounds.y);
  core::json::append_f64(out, bounds.width);
  out += R"(,"height":)";
  core::json::append_f64(out, bounds.height);
  out += '}';
  return out;
}

// ---- restore ----

std::optional<Placement> restore_placement(const Bounds& saved,
                                           const std::vector<shell::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  const shell::PhysicalPosition corner{saved.x, saved.y};
  const auto found = std::find_if(monitors.begin(), monitors.end(), [&](const shell::Monitor& m) {
    // The saved corner and the work areas are both in physical pixels, so they are compared
    // without scaling.
    return m.work_area.contains(corner);
  });
  // A window last seen on a display that has since been unplugged lands here on the first listed
  // monitor, and the clamps below pull its corner into that work area.
  const shell::Monitor& monitor = found != monitors.end() ? *found : monitors.front();
  const auto& area = monitor.work_area;
  // A scale the system cannot mean would turn every size into infinity or nothing.
  const double s = std::isfinite(monitor.scale_factor) && monitor.scale_factor > 0.0
                       ? monitor.scale_factor
                       : 1.0;
  // Widened to 64 bits so that an origin plus an extent, less the window's size, cannot overflow
  // 32 bits.
  const std::int64_t wx = area.position.x;
  const std::int64_t wy = area.position.y;
  const std::int64_t ww = area.size.width;
  const std::int64_t wh = area.size.height;

  // Dividing by the scale turns pixels into points: a work area 2880 pixels wide at scale 2 allows
  // 1440, so a saved 2000 becomes 1440 and a saved 500 becomes 900. The inner max is needed
  // because std::clamp requires its upper limit not to lie below the lower: 1600 pixels at scale 2
  // would allow just 800.
  const double width =
      std::clamp(saved.width, kMinWidth, std::max(kMinWidth, static_cast<double>(ww) / s));
  const double height =
      std::clamp(saved.height, kMinHeight, std::max(kMinHeight, static_cast<double>(wh) / s));
  // The rightmost left edge that keeps the window inside: with an area from 0 to 2880, scale 2 and
  // width 900, it is 2880 - 1800 = 1080, so a saved x of 2000 comes back as 1080. If the window is
  // wider than the area, the max yields wx and the left edges line up.
  const std::int64_t last_left = std::max(wx, wx + ww - trunc_i64(s * width));
  const std::int64_t last_top = std::max(wy, wy + wh - trunc_i64(s * height));
  const std::int64_t x = std::clamp<std::int64_t>(saved.x, wx, last_left);
  const std::int64_t y = std::clamp<std::int64_t>(saved.y, wy, last_top);
  return Placement{{clamp_i32(x), clamp_i32(y)}, {width, height}};
}

void restore(const shell::Window& window, const fs::path& file) {
  const auto text = read_file(file);
  if (!text) return;
  const auto saved = parse_bounds(*text);
  // A NaN would pass through std::clamp unchanged, since every comparison with it is false.
  // Returning here leaves the window with the place and size it already has.
  if (!saved || !std::isfinite(saved->width) || !std::isfinite(saved->height)) return;
  const auto monitors = window.available_monitors();
  if (!monitors) {
    logger()->warn("Could not restore window bounds: {}", monitors.error());
    return;
  }
  const auto placement = restore_placement(*saved, *monitors);
  if (!placement) return;
  // A failed move also skips the resize, so a saved size is not applied at a position it was not
  // fitted to.
  if (const auto moved = window.set_position(placement->position); !moved) {
    logger()->warn("Could not restore window bounds: {}", moved.error());
    return;
  }
  if (const auto sized = window.set_size(placement->size); !sized) {
    logger()->warn("Could not restore window bounds: {}", sized.error());
  }
}

// ---- WindowState ----

struct WindowState::Shared {
  explicit Shared(fs::path p) : path(std::move(p)) {}
  // Constant from construction on, so path() can hand out a reference without a lock. The
  // reference is good for as long as some copy of the WindowState keeps this shared state alive.
  const fs::path path;
  mutable std::mutex bounds_mutex;  // held only to copy or replace the bounds
  // Empty until the first capture() that qualifies; until then save() writes nothing.
  std::optional<Bounds> bounds;
  // Saves come from the main thread and from the runtime; they share one temporary file.
  mutable std::mutex save_mutex;
};

WindowState::WindowState(fs::path path) : shared_(std::make_shared<Shared>(std::move(path))) {}

const fs::path& WindowState::path() const {
  return shared_->path;
}

std::optional<Bounds> WindowState::bounds() const {
  std::lock_guard lock(shared_->bounds_mutex);
  return shared_->bounds;
}

void WindowState::capture(const shell::Window& window) const {
  // A failed query counts as "no": the geometry below still has to qualify.
  if (window.is_fullscreen().value_or(false) || window.is_maximized().value_or(false) ||
      window.is_minimized().value_or(false)) {
    return;
  }
  // Outer position and inner size are the pair that restore() later hands to set_position() and
  // set_size(), so what is recorded here can be applied as it stands.
  const auto position = window.outer_position();
  const auto inner = window.inner_size();
  const auto scale = window.scale_factor();
  // Every early return in this method leaves the bounds of the last qualifying capture in place.
  if (!position || !inner || !scale) return;
  if (!std::isfinite(*scale) || *scale <= 0.0) return;
  // Physical pixels to points: 2400 pixels at scale 2 are remembered as 1200. That way the size
  // still fits when the window returns on a monitor with another scale.
  const double width = inner->width / *scale;
  const double height = inner->height / *scale;
  if (!(width >= kMinWidth && height >= kMinHeight)) return;
  // Taken after the window queries, so no call into the window system runs while the lock is held.
  std::lock_guard lock(shared_->bounds_mutex);
  shared_->bounds = Bounds{position->x, position->y, width, height};
}

void WindowState::save() const {
  // The save lock first, then the copy: of two saves in a row the later writes the newer bounds.
  std::lock_guard saving(shared_->save_mutex);
  // bounds() takes and releases its own lock for the copy, so a capture() on another thread does
  // not wait for the disk work below.
  const auto bounds = this->bounds();
  if (!bounds) return;
  const fs::path& path = shared_->path;
  std::error_code error;
  // A folder that already exists is no error here.
  fs::create_directories(path.parent_path(), error);
  if (error) {
    logger()->warn("Could not remember window bounds: {}", error.message());
    return;
  }
  fs::path temporary = path;
  // "window-bounds.json" becomes "window-bounds.json.tmp" in the same folder, which keeps the
  // rename below within one file system.
  temporary.replace_extension("json.tmp");
  // The result is true when the write failed. The remembered file has not been touched at that
  // point, so the earlier bounds survive.
  if (const auto written = durable_write::write_flushed(temporary, bounds_json(*bounds))) {
    logger()->warn("Could not remember window bounds: {}", written.message());
    return;
  }
  // The rename replaces the old file in one step: a reader finds either the old text or the new
  // one, not a part.
  fs::rename(temporary, path, error);
  if (error) logger()->warn("Could not remember window bounds: {}", error.message());
}

// ---- appearance and menu ----

std::optional<shell::Theme> appearance_theme(const std::optional<std::string>& value) {
  // An unset variable compares unequal to both words, and the match is exact, so "Dark" also
  // follows the system.
  if (value == "dark") return shell::Theme::Dark;
  if (value == "light") return shell::Theme::Light;
  return std::nullopt;
}

// The Help item's id, kRepositoryItem, is what on_menu_event() tests for; change the two together.
shell::Menu menu(const shell::PackageInfo& package) {
  using shell::MenuItem;
  using shell::StandardItem;
  const auto item = MenuItem::standard_item;
  shell::AboutMetadata about;
  about.name = package.name;
  about.version = package.version;
  return shell::Menu{{
      MenuItem::submenu("Orvanta", {MenuItem::about("About Orvanta", std::move(about)),
                                    MenuItem::separator(), item(StandardItem::Hide),
                                    item(StandardItem::HideOthers), item(StandardItem::ShowAll),
                                    MenuItem::separator(), item(StandardItem::Quit)}),
      MenuItem::submenu("Edit", {item(StandardItem::Copy), item(StandardItem::SelectAll)}),
      MenuItem::submenu("View", {item(StandardItem::Fullscreen)}),
      MenuItem::submenu("Window", {item(StandardItem::Minimize), item(StandardItem::Maximize),
                                   MenuItem::separator(), item(StandardItem::CloseWindow)}),
      MenuItem::submenu("Help", {MenuItem::plain(kRepositoryItem, "Orvanta on GitHub")}),
  }};
}

void on_menu_event(const shell::App& app, const shell::MenuEvent& event) {
  if (event.id != kRepositoryItem) return;
  // By absolute path, never a search of PATH; the run waits on the blocking pool, not here.
  app.runtime().spawn_blocking_detached([] {
    // Two kinds of failure are told apart: no result means the tool could not be run, a result
    // without success means it ran and ended with a bad status. Both are just logged, since nobody
    // waits for this job.
    const auto done = platform::process::run(std::string(kOpenTool), {kProjectPage});
    if (!done) {
      logger()->warn("Could not open project help: {}", done.error().message());
    } else if (!done->succeeded()) {
      logger()->warn("Could not open project help: {} ended with status {}", kOpenTool,
                     done->status);
    }
  });
}

// ---- setup and the hook ----

std::expected<void, std::string> setup(const shell::App& app, const SetupOptions& options) {
  const auto main = app.get_window(kMainLabel);
  if (!main) return std::unexpected(std::string("Main window is missing"));
  if (auto themed = main->set_theme(appearance_theme(options.env("ORVANTA_APPEARANCE"))); !themed) {
    return std::unexpected(themed.error());
  }
  const auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / kBoundsFile;
  // Placed while setup() has not yet shown the window, so the user does not see it jump from its
  // default place.
  restore(*main, file);

  const WindowState state(file);
  // Records the starting bounds, so that a close without any earlier move or resize still has
  // something to save.
  state.capture(*main);
  // The managed copy shares its state with `state`. Until this line has run, on_window_event()
  // finds no WindowState and drops its events.
  app.manage(state);

  if (auto set = app.set_menu(menu(app.package_info())); !set) {
    return std::unexpected(set.error());
  }
  app.on_menu_event(on_menu_event);

  if (started_hidden(options)) {
    // The accessory policy takes the application out of the Dock. If that fails, start-up still
    // succeeds and the window stays unshown.
    if (auto policy = app.set_activation_policy(shell::ActivationPolicy::Accessory); !policy) {
      logger()->warn("Could not leave the Dock: {}", policy.error());
    }
    return {};
  }
  if (auto shown = main->show(); !shown) return std::unexpected(shown.error());
  return {};
}

void on_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  const shell::App app = window.app();
  const auto found = app.get_window(window.label());
  if (!found) return;
  const auto state = app.state<WindowState>();
  if (!state) return;  // before setup
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The branches must be `if constexpr`: prevent_close() and theme are used only for their
        // own event types, and a plain `if` would have to compile them for every type. Events of
        // other types do nothing.
        if constexpr (std::is_same_v<E, shell::window_event::Resized> ||
                      std::is_same_v<E, shell::window_event::Moved>) {
          // Kept in memory only; the file is written at the close request, so dragging a window
          // does not cause a stream of file writes.
          state->capture(*found);
          (void)app.emit("window-chrome-changed", nullptr);
        } else if constexpr (std::is_same_v<E, shell::window_event::CloseRequested>) {
          // Closing a window never ends the application: it goes on in the menu bar.
          e.prevent_close();
          // Writes what the last qualifying capture recorded; the window is not queried again
          // here.
          state->save();
          background::hide_window(app);
        } else if constexpr (std::is_same_v<E, shell::window_event::ThemeChanged>) {
          (void)app.emit("window-theme-changed", shell::theme_name(e.theme));
        }
      },
      event);
}

// ---- chrome ----

std::string ChromeInfo::to_text() const {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .key("platform")
      .string(platform)
      .key("theme")
      .string(theme)
      .key("fullscreen")
      .boolean(fullscreen)
      .end_object();
  return out;
}

// A default nlohmann object sorts its keys, so dumping this gives fullscreen, platform, theme. Use
// to_text() where the documented order matters.
nlohmann::json ChromeInfo::to_json() const {
  return {{"platform", platform}, {"theme", theme}, {"fullscreen", fullscreen}};
}

std::expected<ChromeInfo, std::string> window_chrome(const shell::Window& window) {
  const auto theme = window.theme();
  if (!theme) return std::unexpected(theme.error());
  const auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return std::unexpected(fullscreen.error());
  return ChromeInfo{"macos", shell::theme_name(*theme), *fullscreen};
}

// The value returned is the state that was asked for, not one read back after the call: a windowed
// window yields true.
std::expected<bool, std::string> toggle_fullscreen(const shell::Window& window) {
  const auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return std::unexpected(fullscreen.error());
  if (auto set = window.set_fullscreen(!*fullscreen); !set) return std::unexpected(set.error());
  return !*fullscreen;
}

}  // namespace orvanta::desktop::window
