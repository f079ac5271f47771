/*
 * Switches the engine's away mode and tells the windows, and reads, trims and stores the scene
 * list that the main page publishes. The toggle, the command and the global shortcut all end in
 * set, which writes the flag, logs it and sends the event. On the scene side, the read functions
 * turn JSON into a SceneBoard or an error text, while publish_scenes cleans a board, stores it in
 * the locked Scenes and then announces it. Events are best effort: a failed emit is dropped.
 */
#include "away.h"

#include <cstdint>
#include <utility>

#include "orvanta/core/json_read.h"
#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"

namespace orvanta::desktop::away {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "orvanta_desktop::away";

// The error helpers return std::unexpected rather than a full result, so readers with different
// value types can return them directly.
std::unexpected<std::string> invalid_type(const Json& found, std::string_view expected) {
  return std::unexpected(core::json::invalid_type(found, expected));
}

std::unexpected<std::string> missing_field(std::string_view name) {
  return std::unexpected("missing field `" + std::string(name) + "`");
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
  return std::unexpected("invalid length " + std::to_string(length) + ", expected " +
                         std::string(expected));
}

std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Takes two forms: ["a","Desk"] and {"id":"a","name":"Desk"} give the same scene. The array must
// have exactly two items, so ["a"] fails with "invalid length 1, expected struct SceneName with 2
// elements". The id is checked before the name, so when both are bad the error speaks of the id.
std::expected<SceneName, std::string> read_scene(const Json& v) {
  if (v.is_array()) {
    constexpr std::string_view kExpected = "struct SceneName with 2 elements";
    if (v.size() != 2) return invalid_length(v.size(), kExpected);
    auto id = read_text(v[0]);
    if (!id) return std::unexpected(id.error());
    auto name = read_text(v[1]);
    if (!name) return std::unexpected(name.error());
    return SceneName{std::move(*id), std::move(*name)};
  }
  if (!v.is_object()) return invalid_type(v, "struct SceneName");
  const auto id_at = v.find("id");
  if (id_at == v.end()) return missing_field("id");
  auto id = read_text(*id_at);
  if (!id) return std::unexpected(id.error());
  const auto name_at = v.find("name");
  if (name_at == v.end()) return missing_field("name");
  auto name = read_text(*name_at);
  if (!name) return std::unexpected(name.error());
  return SceneName{std::move(*id), std::move(*name)};
}

// A null `active` pointer means the field was absent; a JSON null means the same, and both leave
// the board without an active scene. The first bad scene ends the reading with its error, so no
// partial board comes out. Whether the active id names a listed scene is left to clean.
std::expected<SceneBoard, std::string> read_parts(const Json& scenes, const Json* active) {
  if (!scenes.is_array()) return invalid_type(scenes, "a sequence");
  SceneBoard board;
  board.scenes.reserve(scenes.size());
  for (const auto& item : scenes) {
    auto scene = read_scene(item);
    if (!scene) return std::unexpected(scene.error());
    board.scenes.push_back(std::move(*scene));
  }
  if (active != nullptr && !active->is_null()) {
    auto id = read_text(*active);
    if (!id) return std::unexpected(id.error());
    board.active = std::move(*id);
  }
  return board;
}

// Byte length of the first `chars` Unicode characters of UTF-8 text: a character starts at
// every byte that is not a continuation byte, so a cut never splits one.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them alone. For the bytes
    // C3 A9 21 and a limit of 1, C3 is counted, A9 is skipped, and 21 would start a second
    // character, so the answer is 2.
    if ((byte & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  // Reached when the text has no more than `chars` characters; nothing is cut.
  return text.size();
}

// The emits of this module are told to the pages only; a window that cannot take one misses it.
void emit_quietly(const shell::App& app, const std::string& event, const Json& payload) {
  (void)app.emit(event, payload);
}

}  // namespace

// Each function holds its own copy of the engine handle, and its lock lasts for one statement, so
// nothing stays locked between reading the flag and writing it.
AwayControl engine_control(pipeline::SharedEngine engine) {
  return AwayControl{
      .away = [engine] { return engine->lock()->away(); },
      .set_away = [engine](bool on) { engine->lock()->set_away(on); },
  };
}

bool set(const shell::App& app, const AwayControl& control, bool on) {
  control.set_away(on);
  core::log::logger(kLogTarget)->info("Be right back {}", on ? "on" : "off");
  emit_quietly(app, "away-changed", on);
  return on;
}

bool away(const AwayControl& control) {
  return control.away();
}

bool toggle_away(const shell::App& app, const AwayControl& control) {
  // Two lock scopes: the flag is read and the lock released before the set takes it again.
  const bool was = control.away();
  return set(app, control, !was);
}

bool set_away(const shell::App& app, const AwayControl& control, bool on) {
  return set(app, control, on);
}

void register_shortcut(const shell::App& app, AwayControl control) {
  const auto shortcuts = app.global_shortcut();
  const auto log = core::log::logger(kLogTarget);
  if (!shortcuts) {
    log->warn("Could not register the Be right back shortcut: {}", "no global shortcut plug-in");
    return;
  }
  // The handler outlives this call, so it owns the control.
  auto handler = [control = std::move(control)](const shell::App& on_app,
                                                const shell::ShortcutEvent& event) {
    // Acting on the release too would toggle twice for each key press and leave the mode as it
    // was.
    if (event.state == shell::ShortcutState::Pressed) toggle_away(on_app, control);
  };
  const auto done = shortcuts->register_shortcut(std::string(kShortcut), std::move(handler));
  if (!done) log->warn("Could not register the Be right back shortcut: {}", done.error());
}

std::string SceneBoard::to_text() const {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("scenes").begin_array();
  for (const auto& scene : scenes) {
    w.begin_object().key("id").string(scene.id).key("name").string(scene.name).end_object();
  }
  // The key is written even without an active scene, so readers find null rather than a missing
  // field.
  w.end_array().key("active");
  if (active) {
    w.string(*active);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

Json SceneBoard::to_json() const {
  Json list = Json::array();
  // The JSON library takes a braced list of pairs that each begin with a string as an object, so
  // each scene becomes an object and not nested arrays.
  for (const auto& scene : scenes) list.push_back({{"id", scene.id}, {"name", scene.name}});
  Json out = Json::object();
  out["scenes"] = std::move(list);
  out["active"] = active ? Json(*active) : Json(nullptr);
  return out;
}

std::expected<SceneBoard, std::string> read_board(const Json& value) {
  if (value.is_array()) {
    constexpr std::string_view kExpected = "struct SceneBoard with 2 elements";
    if (value.size() != 2) return invalid_length(value.size(), kExpected);
    // The array form has no way to leave the active scene out, so none must be written as null, as
    // in [[],null].
    return read_parts(value[0], &value[1]);
  }
  if (!value.is_object()) return invalid_type(value, "struct SceneBoard");
  const auto scenes = value.find("scenes");
  if (scenes == value.end()) return missing_field("scenes");
  const auto active = value.find("active");
  // The end iterator must not be dereferenced, so a missing field becomes a null pointer.
  // Otherwise the pointer leads into `value` and is used only during this call.
  return read_parts(*scenes, active == value.end() ? nullptr : &*active);
}

std::expected<SceneBoard, std::string> read_board(
    const Json& value, const std::vector<core::json::RepeatedKey>& repeats) {
  // A repeated field of the board (depth 0) or of a scene (depth 2: inside the scene list,
  // whichever form the board takes) is refused; other keys may repeat as they may be unknown.
  for (const auto& r : repeats) {
    // In {"scenes":[{"id":"a","id":"b"}]} the board is at depth 0, the list at 1 and the scene at
    // 2, so the second id is refused. This runs before the shape is checked, so a repeat is
    // reported ahead of a wrong type.
    const bool board_field = r.depth == 0 && (r.key == "scenes" || r.key == "active");
    const bool scene_field = r.depth == 2 && (r.key == "id" || r.key == "name");
    if (board_field || scene_field) return std::unexpected(core::json::duplicate_field(r.key));
  }
  return read_board(value);
}

std::expected<SceneBoard, std::string> parse_board(std::string_view text) {
  auto parsed = core::json::parse_noting_repeats(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_board(parsed->value, parsed->repeats);
}

SceneBoard clean(SceneBoard board) {
  // The size check matters because resize would otherwise pad a short board with empty scenes.
  if (board.scenes.size() > kMaxScenes) board.scenes.resize(kMaxScenes);
  for (auto& scene : board.scenes) scene.name.resize(prefix_bytes(scene.name, kMaxNameChars));
  // Checked after the cut, so an active id that named the thirteenth scene is cleared along with
  // it.
  if (board.active) {
    const auto& id = *board.active;
    bool kept = false;
    for (const auto& scene : board.scenes) kept = kept || scene.id == id;
    if (!kept) board.active.reset();
  }
  return board;
}

Scenes::Scenes() : board_(std::make_unique<Locked<SceneBoard>>()) {}

SceneBoard Scenes::board() const {
  return *board_->lock();
}

void Scenes::replace(SceneBoard board) const {
  *board_->lock() = std::move(board);
}

SceneBoard scene_board(const Scenes& scenes) {
  return scenes.board();
}

void publish_scenes(const shell::App& app, const Scenes& scenes, SceneBoard board) {
  auto cleaned = clean(std::move(board));
  // Built before the move below, which leaves `cleaned` without its contents. The store comes
  // before the event, so a page that answers the event by asking for the board gets the new one.
  const auto payload = cleaned.to_json();
  scenes.replace(std::move(cleaned));
  emit_quietly(app, "scenes-changed", payload);
}

// The stored board stays as it is; its active scene changes only when publish_scenes stores
// another board.
void apply_scene(const shell::App& app, const std::string& id) {
  (void)app.emit_to("main", "apply-scene", id);
}

}  // namespace orvanta::desktop::away
