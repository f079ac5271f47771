// Away mode ("Be right back"): the one road that switches the engine's away scene, from the
// pages, the global shortcut and the toggle; and the scene board the main page publishes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "locked.h"
#include "orvanta/core/json_read.h"
#include "orvanta/shell/app.h"
#include "pipeline.h"

namespace orvanta::desktop::away {

// The global shortcut that toggles away mode.
inline constexpr std::string_view kShortcut = "Control+Alt+KeyB";
// Most scenes a board keeps, and the longest name, in Unicode characters.
inline constexpr std::size_t kMaxScenes = 12;
inline constexpr std::size_t kMaxNameChars = 40;

// How away mode reaches the engine's flag: both calls take the engine lock for the one read or
// write and release it before returning. The application makes one over its `AppState`.
struct AwayControl {
  std::function<bool()> away;          // the engine's current flag
  std::function<void(bool)> set_away;  // the engine's set_away
};

// The control over the shared engine itself.
AwayControl engine_control(pipeline::SharedEngine engine);

// Sets the engine's flag, logs "Be right back on|off" and sends "away-changed" to every window,
// also when the flag did not change; answers `on`.
bool set(const shell::App& app, const AwayControl& control, bool on);
// The engine's current flag.
bool away(const AwayControl& control);
// Reads the flag, then sets the other value in a second lock scope; answers the new value.
bool toggle_away(const shell::App& app, const AwayControl& control);
// The set_away command: answers `on`.
bool set_away(const shell::App& app, const AwayControl& control, bool on);

// Binds the global shortcut: a press toggles away mode, a release does nothing. A refused
// registration (another application holds the keys) is logged; start-up goes on without it.
void register_shortcut(const shell::App& app, AwayControl control);

struct SceneName {
  std::string id;
  std::string name;
  bool operator==(const SceneName&) const = default;
};

// The main page's saved scenes, in its order, and the one that is active.
struct SceneBoard {
  std::vector<SceneName> scenes;
  std::optional<std::string> active;
  bool operator==(const SceneBoard&) const = default;

  // {"scenes":[{"id":…,"name":…},…],"active":… or null}, compact, in that order.
  std::string to_text() const;
  // The same as a value (its keys sorted).
  nlohmann::json to_json() const;
};

// Reads a board from a parsed value: an object ("scenes" required, "active" missing or null for
// none, other keys ignored) or the array [scenes, active]. The error is the reader's description.
std::expected<SceneBoard, std::string> read_board(const nlohmann::json& value);
// The same, refusing a board or scene field that the value's text repeated (the parsed value
// kept only the last of them).
std::expected<SceneBoard, std::string> read_board(
    const nlohmann::json& value, const std::vector<core::json::RepeatedKey>& repeats);
// Reads a board from JSON text, with the same refusal of a repeated field.
std::expected<SceneBoard, std::string> parse_board(std::string_view text);

// The board as publish_scenes keeps it: the first 12 scenes, each name cut to its first 40
// characters, and the active id only when it names a kept scene.
SceneBoard clean(SceneBoard board);

// The last published board (empty at start), behind a lock held only to copy or replace it.
class Scenes {
 public:
  Scenes();
  SceneBoard board() const;
  void replace(SceneBoard board) const;

 private:
  std::unique_ptr<Locked<SceneBoard>> board_;  // boxed, so the managed value can move in
};

// The scene_board command: a copy of the stored board.
SceneBoard scene_board(const Scenes& scenes);
// The publish_scenes command: cleans, stores and sends "scenes-changed" to every window.
void publish_scenes(const shell::App& app, const Scenes& scenes, SceneBoard board);
// The apply_scene command: "apply-scene" with the id, to the main window alone.
void apply_scene(const shell::App& app, const std::string& id);

}  // namespace orvanta::desktop::away
