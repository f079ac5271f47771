// Away mode through the engine's flag, its event and its shortcut; the scene board's reader,
// its cleaning, and where its events go.
#include "away.h"
#include "log_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/core/frame.h"
#include "orvanta/core/log.h"
#include "orvanta/core/settings.h"
#include "orvanta/engine/engine.h"

namespace orvanta::desktop::away {
namespace {

using nlohmann::json;

// An application with the main window and the panel, each listening to this module's events.
class AwayApp : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may dereference app_ and index
  // channels_ unchecked. The build already supplies a window labelled "main", which is looked up
  // below; only the panel has to be created.
  void SetUp() override {
    shortcuts_ = std::make_shared<shell::StandInGlobalShortcut>();
    shell::Builder builder;
    builder.global_shortcut(shortcuts_);
    auto built = builder.build(shell::application_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    shell::WindowDeclaration panel;
    panel.label = "panel";
    panel.url = "tray.html";
    panel.visible = false;
    ASSERT_TRUE(app_->create_window(panel).has_value());
    // The order of the labels fixes the indexes that main_events and panel_events rely on: channel
    // 0 is main, channel 1 is the panel.
    for (const auto* label : {"main", "panel"}) {
      auto channel = std::make_shared<shell::RecordingChannel>();
      const auto window = app_->get_window(label);
      ASSERT_TRUE(window.has_value());
      ASSERT_TRUE(window->set_channel(channel).has_value());
      // Both windows listen to the same three events, including the one meant for main alone, so
      // an empty panel recording means the event was not sent there rather than not listened for.
      for (const auto* event : {"away-changed", "scenes-changed", "apply-scene"}) {
        ASSERT_TRUE(window->listen(event).has_value());
      }
      channels_.push_back(channel);
    }
    ASSERT_TRUE(app_->start({}).has_value());
  }

  const shell::App& app() const { return *app_; }
  std::vector<json> main_events(const char* event) const { return channels_[0]->payloads(event); }
  std::vector<json> panel_events(const char* event) const { return channels_[1]->payloads(event); }

  // Members are initialised in declaration order, so engine_ has to stay above control_, which is
  // built from it. Tests then read the engine directly to check what went through the control.
  pipeline::SharedEngine engine_ = std::make_shared<Locked<engine::Engine>>(core::Settings{});
  AwayControl control_ = engine_control(engine_);
  // Shared with the builder, so a test can press keys on the same object that the app registers
  // with.
  std::shared_ptr<shell::StandInGlobalShortcut> shortcuts_;
  // Empty until SetUp, because an App comes only from a build that can fail.
  std::optional<shell::App> app_;
  std::vector<std::shared_ptr<shell::RecordingChannel>> channels_;
};

TEST_F(AwayApp, EverySetIsAnnouncedAndARepeatedOnKeepsTheFrozenPicture) {
  CapturedLog log{"orvanta_desktop::away"};
  EXPECT_TRUE(set_away(app(), control_, true));
  // An away frame freezes the still that later away frames show.
  auto bright = core::VideoFrame::new_bgra(64, 36, 1);
  // Every byte becomes 200, so a still taken from this frame can be told apart from one taken from
  // the dark frame below.
  std::fill(bright.data.begin(), bright.data.end(), std::uint8_t{200});
  (void)engine_->lock()->process_video(bright);
  ASSERT_TRUE(engine_->lock()->away_still().has_value());
  // Kept as a separate value to compare with after the next frame. The lock guard is a temporary
  // that ends with this statement, so no lock is held when the control is used next.
  const auto still = *engine_->lock()->away_still();

  EXPECT_TRUE(set_away(app(), control_, true));
  EXPECT_TRUE(away(control_));
  // A dropped still would be frozen anew from this dark frame.
  (void)engine_->lock()->process_video(core::VideoFrame::new_bgra(64, 36, 2));
  ASSERT_TRUE(engine_->lock()->away_still().has_value());
  // Compares the pixels, since a still merely being present would not show which of the two frames
  // it came from.
  EXPECT_EQ(engine_->lock()->away_still()->data, still.data);

  // Switching off answers the new flag, false, and also drops the still, so the next away period
  // has to freeze a new one.
  EXPECT_FALSE(set(app(), control_, false));
  EXPECT_FALSE(away(control_));
  EXPECT_FALSE(engine_->lock()->away_still().has_value());

  // Three calls give three events in each window: the second "on" changes nothing in the engine
  // but is still announced and logged.
  const std::vector<json> expected{true, true, false};
  EXPECT_EQ(main_events("away-changed"), expected);
  EXPECT_EQ(panel_events("away-changed"), expected);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Be right back on", "Be right back on",
                                                   "Be right back off"}));
}

TEST_F(AwayApp, ToggleAnswersTheNewFlag) {
  EXPECT_TRUE(toggle_away(app(), control_));
  EXPECT_TRUE(engine_->lock()->away());
  EXPECT_FALSE(toggle_away(app(), control_));
  EXPECT_FALSE(engine_->lock()->away());
  EXPECT_EQ(main_events("away-changed"), (std::vector<json>{true, false}));
}

TEST_F(AwayApp, TheShortcutTogglesOnEachPressAndIgnoresReleases) {
  register_shortcut(app(), control_);
  ASSERT_TRUE(shortcuts_->is_registered(std::string(kShortcut)));
  const std::string keys(kShortcut);

  // Press and release are both queued up before pending work runs. If the release toggled too, the
  // flag would be back to off and two events would be recorded instead of one.
  ASSERT_TRUE(shortcuts_->press(keys));
  ASSERT_TRUE(shortcuts_->release(keys));
  app().run_pending();
  EXPECT_TRUE(engine_->lock()->away());
  EXPECT_EQ(main_events("away-changed"), (std::vector<json>{true}));

  // This time pending work runs between press and release, so a release handled on its own must
  // also leave the flag off and add no third event.
  ASSERT_TRUE(shortcuts_->press(keys));
  app().run_pending();
  ASSERT_TRUE(shortcuts_->release(keys));
  app().run_pending();
  EXPECT_FALSE(engine_->lock()->away());
  EXPECT_EQ(main_events("away-changed"), (std::vector<json>{true, false}));
}

TEST_F(AwayApp, AShortcutHeldElsewhereIsLoggedAndTheCommandsStillWork) {
  CapturedLog log{"orvanta_desktop::away"};
  // The key has to be taken before register_shortcut runs, so that the registration itself fails.
  // That failure ends in one log line and nothing is registered.
  shortcuts_->hold_elsewhere(std::string(kShortcut));
  register_shortcut(app(), control_);
  EXPECT_FALSE(shortcuts_->is_registered(std::string(kShortcut)));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Could not register the Be right back shortcut: The shortcut "
                                      "Control+Alt+KeyB is already taken by another application"}));
  // Toggling goes through the control and not the shortcut, so it works without a registration.
  EXPECT_TRUE(toggle_away(app(), control_));
}

// No shortcut object is given to the builder here. register_shortcut returns nothing to its
// caller, so the log line is the one sign of the failure; the test pins its prefix and leaves the
// reason open.
TEST(AwayShortcut, WithoutTheShortcutPluginStartUpGoesOn) {
  auto built = shell::Builder().build(shell::application_context());
  ASSERT_TRUE(built.has_value());
  auto engine = std::make_shared<Locked<engine::Engine>>(core::Settings{});
  CapturedLog log{"orvanta_desktop::away"};
  register_shortcut(*built, engine_control(engine));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("Could not register the Be right back shortcut: "));
}

// Ids and names count from 1: board_of(2) holds s1 "Scene 1" and s2 "Scene 2". The active id is
// stored unchecked, which lets the cases build boards that cleaning must correct, such as 13
// scenes with s13 active.
SceneBoard board_of(std::size_t count, std::optional<std::string> active = {}) {
  SceneBoard board;
  for (std::size_t i = 1; i <= count; ++i) {
    board.scenes.push_back({"s" + std::to_string(i), "Scene " + std::to_string(i)});
  }
  board.active = std::move(active);
  return board;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SceneBoardCleaning, KeepsTwelveScenesFortyCharacterNamesAndAKeptActiveId) {
  struct Case {
    const char* what;
    SceneBoard given;
    SceneBoard kept;
  };
  // The limit counts characters, not bytes: these 80 bytes must survive whole, and one more "é"
  // must be cut off.
  const std::string forty_wide = repeat("\xC3\xA9", 40);  // "é" x 40: 80 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";           // one character, four bytes
  // The active id is judged against the scenes that remain. With 13 scenes, s13 is cut, so an
  // active "s13" becomes none, while "s12" stays. The match is exact, so "S1" does not find "s1".
  // In the emoji case, 39 letters and two emoji make 41 characters; the kept 40 take 39 + 4 = 43
  // bytes.
  const Case cases[] = {
      {"thirteen scenes, the 13th active", board_of(13, "s13"), board_of(12)},
      {"twelve scenes, the 12th active", board_of(12, "s12"), board_of(12, "s12")},
      {"no scenes with an active id", board_of(0, "s1"), board_of(0)},
      {"an active id that names no scene", board_of(2, "s9"), board_of(2)},
      {"an active id that differs in case", board_of(2, "S1"), board_of(2)},
      {"41 characters are cut to 40",
       {{{"a", repeat("x", 41)}}, "a"},
       {{{"a", repeat("x", 40)}}, "a"}},
      {"40 two-byte characters stay whole", {{{"a", forty_wide}}, {}}, {{{"a", forty_wide}}, {}}},
      {"41 two-byte characters lose the last one",
       {{{"a", forty_wide + "\xC3\xA9"}}, {}},
       {{{"a", forty_wide}}, {}}},
      {"a cut never splits a four-byte character",
       {{{"a", repeat("y", 39) + emoji + emoji}}, {}},
       {{{"a", repeat("y", 39) + emoji}}, {}}},
      {"duplicate ids pass unchanged",
       {{{"d", "One"}, {"d", "Two"}}, "d"},
       {{{"d", "One"}, {"d", "Two"}}, "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clean(c.given), c.kept);
  }
}

TEST(SceneBoardReader, ObjectAndArrayFormsNullActiveAndRefusals) {
  struct Case {
    const char* text;
    std::optional<SceneBoard> board;  // none: refused with `error`
    // Compared exactly for refused texts; accepted rows leave it empty and it is not read.
    const char* error;
  };
  const SceneBoard one{{{"a", "Calm"}}, "a"};
  const SceneBoard one_idle{{{"a", "Calm"}}, {}};
  // Objects take their keys in any order and skip unknown ones, even repeated, while a repeated
  // known key is refused, also when its second value is null. Arrays go by position: scenes then
  // active, id then name, and the two forms may be nested in each other. A missing "active" key
  // reads as null, but an array board must have both elements, so [[]] fails with length 1.
  const Case cases[] = {
      {R"({"scenes":[{"id":"a","name":"Calm"}],"active":"a"})", one, ""},
      {R"({"active":"a","scenes":[{"name":"Calm","id":"a"}],"extra":[1,2]})", one, ""},
      {R"({"scenes":[{"id":"a","name":"Calm"}],"active":null})", one_idle, ""},
      {R"({"scenes":[{"id":"a","name":"Calm"}]})", one_idle, ""},
      {R"([[{"id":"a","name":"Calm"}],"a"])", one, ""},
      {R"([[["a","Calm"]],null])", one_idle, ""},
      {R"({"scenes":[],"active":null})", SceneBoard{}, ""},
      {R"({"scenes":[],"scenes":[{"id":"a","name":"Calm"}]})", {}, "duplicate field `scenes`"},
      {R"({"scenes":[{"id":"a","id":"b","name":"Calm"}]})", {}, "duplicate field `id`"},
      {R"({"scenes":[],"active":"a","active":null})", {}, "duplicate field `active`"},
      {R"([[{"id":"a","name":"Calm","name":"Still"}],null])", {}, "duplicate field `name`"},
      {R"({"scenes":[],"note":1,"note":2})", SceneBoard{}, ""},
      {R"({"active":"a"})", {}, "missing field `scenes`"},
      {R"({"scenes":[{"id":"a"}]})", {}, "missing field `name`"},
      {R"({"scenes":[{"name":"Calm"}]})", {}, "missing field `id`"},
      {R"({"scenes":[{"id":7,"name":"Calm"}]})",
       {},
       "invalid type: integer `7`, expected a string"},
      {R"({"scenes":{"id":"a"}})", {}, "invalid type: map, expected a sequence"},
      {R"({"scenes":[],"active":false})", {}, "invalid type: boolean `false`, expected a string"},
      {R"({"scenes":["a"]})", {}, "invalid type: string \"a\", expected struct SceneName"},
      {R"([[]])", {}, "invalid length 1, expected struct SceneBoard with 2 elements"},
      {R"("board")", {}, "invalid type: string \"board\", expected struct SceneBoard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_board(c.text);
    // Tests whether a board is expected at all, so the row expecting an empty SceneBoard{} still
    // counts as accepted.
    if (c.board) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.board);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Text that breaks off is refused too; the wording of that error is left open.
  EXPECT_FALSE(parse_board(R"({"scenes":[)").has_value());
}

TEST_F(AwayApp, ABoardIsEmptyUntilPublishedThenStoredCleanAndAnnouncedToEveryWindow) {
  Scenes scenes;
  const auto empty = scene_board(scenes);
  EXPECT_EQ(empty, SceneBoard{});
  // A board without an active scene writes the key as null instead of leaving it out.
  EXPECT_EQ(empty.to_json(), json::parse(R"({"scenes":[],"active":null})"));

  // Thirteen scenes go in; twelve with no active id are stored, and the event carries that cleaned
  // board, not the one passed in.
  publish_scenes(app(), scenes, board_of(13, "s13"));
  EXPECT_EQ(scene_board(scenes), board_of(12));
  const std::vector<json> expected{board_of(12).to_json()};
  EXPECT_EQ(main_events("scenes-changed"), expected);
  EXPECT_EQ(panel_events("scenes-changed"), expected);

  // Each publish replaces the board whole.
  publish_scenes(app(), scenes, board_of(1, "s1"));
  EXPECT_EQ(scene_board(scenes), board_of(1, "s1"));
  EXPECT_EQ(scene_board(scenes).to_json(),
            json::parse(R"({"scenes":[{"id":"s1","name":"Scene 1"}],"active":"s1"})"));
}

TEST_F(AwayApp, ApplySceneGoesToTheMainWindowAloneWhateverTheId) {
  Scenes scenes;
  publish_scenes(app(), scenes, board_of(2));
  // The board holds only s1 and s2, yet the id is passed on: apply_scene is not given the board,
  // so it cannot check against it. The payload is the bare id string.
  apply_scene(app(), "not-on-the-board");
  EXPECT_EQ(main_events("apply-scene"), (std::vector<json>{"not-on-the-board"}));
  EXPECT_TRUE(panel_events("apply-scene").empty());
}

}  // namespace
}  // namespace orvanta::desktop::away
