/*
 * Assembles the whole desktop application on the simulated platform and checks what its user and
 * its front end would then see. The usual path is build_app with the fixture's options, start with
 * on_run_event, then commands through invoke, with pending work run before windows, files or the
 * exit are looked at. Each test has its own home folder, given both in the process environment and
 * in the options' lookup, so logs and saved settings stay out of the real one. Simulator scripts
 * have to be in place before build_app, because the analysis models are made there and not in
 * start.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "auto_camera.h"
#include "core_fixture.h"
#include "orvanta/core/settings.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/vdevice_control.h"
#include "orvanta/platform/sim/vision_control.h"
#include "vision_fixture.h"
#include "window.h"
#include "window_fixture.h"

namespace orvanta::desktop::startup {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using nlohmann::json;
using testing::Reply;

// A home of its own for each test: the log and the application's folders go there.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    home_ = fs::temp_directory_path() /
            ("orvanta-startup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Settings or logs left by an earlier run would otherwise be taken up by this start-up as its
    // own.
    fs::remove_all(home_);
    // HOME is then set for code that reads the process environment, and XDG_STATE_HOME is cleared
    // because it would move the state folder, and the log with it, out of this home.
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override {
    fs::remove_all(home_);
    // Opens any gate a test left shut, so that a worker still held in a creation can end. Without
    // it the wait below would run out.
    sim::reset();
    // The analysis services' workers end once the application is gone; none may outlive the
    // process's own end.
    EXPECT_TRUE(testing::eventually([] { return worker_thread::running() == 0; }));
  }

  Options options(std::vector<std::string> arguments = {}) const {
    Options o;
    // Answers for HOME alone; other variables read as unset, whatever the machine running the
    // tests has set. The path is copied in, so the options do not depend on the fixture.
    o.shell.env = [home = home_.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    o.arguments = [arguments] { return arguments; };
    return o;
  }

  static Reply call(const shell::App& app, std::string command, json body = json::object(),
                    std::string window = "main") {
    Reply reply;
    app.invoke(shell::Invoke{
        std::move(command), std::move(body), {}, std::move(window), reply.resolver(), {}, {}});
    // An EXPECT, because a fatal assertion can only stand in a function that returns void. After a
    // missing reply the caller therefore carries on and fails on the text too.
    EXPECT_TRUE(reply.wait(&app));
    return reply;
  }

  fs::path home_;
};

// The update settings of the run's environment replace the build's in the updater's
// configuration; without them the build's stay.
TEST_F(StartUp, TheRunsUpdateSettingsTakeThePlaceOfTheBuilds) {
  // Read from the build's own context and not written out here, so the test holds for whatever
  // endpoints and key the build was given.
  const auto build = shell::application_context().updater;
  struct Case {
    const char* name;
    bool set;
    std::vector<std::string> endpoints;
    std::string pubkey;
  };
  const std::vector<Case> cases = {
      {"the build's", false, build.endpoints, build.pubkey},
      {"the run's", true, {"https://127.0.0.1:9/latest.json"}, "a2V5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    // The old lookup is copied into the new one before the assignment replaces it. Names other
    // than the two update variables still go to it, which keeps HOME pointing at the test's
    // folder.
    o.shell.env = [inner = o.shell.env,
                   set = c.set](const char* name) -> std::optional<std::string> {
      const std::string_view n(name);
      if (set && n == "ORVANTA_UPDATE_FEED") return "https://127.0.0.1:9/latest.json";
      if (set && n == "ORVANTA_UPDATE_PUBKEY") return "a2V5";
      return inner(name);
    };
    auto app = build_app(o);
    ASSERT_TRUE(app.has_value()) << app.error();
    const auto updates = app->updater_builder();
    ASSERT_TRUE(updates.has_value()) << updates.error();
    // The run's single feed stands in for the whole list of endpoints and is not added to it.
    EXPECT_EQ(updates->config().endpoints, c.endpoints);
    EXPECT_EQ(updates->config().pubkey, c.pubkey);
  }
}

// In a process of its own, so that this start-up is the one that opens the log.
TEST_F(StartUp, TheLogBeginsWithTheStartLine) {
  // This style starts the test program anew for the child instead of only forking, so the child
  // has neither threads nor an open log from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path log = home_ / ".local" / "state" / "Orvanta" / "orvanta.log";
  // The child goes through SetUp again under its own process id, so home_ and log are its own
  // inside the block. It prints the line it read, both to match the pattern "first line" and to
  // show the text on a failure, and leaves by _Exit, which skips destructors and exit handlers.
  EXPECT_EXIT(
      {
        const auto app = build_app(options());
        std::ifstream in(log);
        std::string first;
        std::getline(in, first);
        const bool ok = app.has_value() &&
                        std::regex_match(first, std::regex("[0-9]+ INFO orvanta_desktop: Orvanta "
                                                           "0\\.2\\.1 started"));
        std::fprintf(stderr, "first line: %s\n", first.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first line");
}

TEST_F(StartUp, AfterStartTheMainWindowShowsAndTheEngineHoldsTheDefaults) {
  auto app = build_app(options());
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->start(on_run_event).has_value());
  EXPECT_EQ(app->get_window("main")->is_visible(), true);

  const auto settings = json::parse(call(*app, "get_settings").text());
  // Compared first with what the writer makes of a default Settings, then with literal values. The
  // first check alone would not notice a default that was changed in Settings itself.
  EXPECT_EQ(settings, json::parse(core::write_settings(core::Settings{})));
  EXPECT_EQ(settings.at("background"), json({{"mode", "none"}}));
  EXPECT_EQ(settings.at("output_width"), 1280);
  EXPECT_EQ(settings.at("output_height"), 720);
  EXPECT_EQ(settings.at("output_fps"), 30);
  EXPECT_EQ(settings.at("framing").at("zoom"), 1.0);
  EXPECT_EQ(settings.at("cutout"), json({{"cutoff", 0.5}, {"softness", 0.5}, {"steadiness", 0.5}}));
  EXPECT_EQ(settings.at("noise"), "off");
  EXPECT_EQ(call(*app, "app_version").text(), "\"0.2.1\"");
}

TEST_F(StartUp, HiddenLeavesTheMainWindowHiddenUntilTheDockIconIsClicked) {
  struct Case {
    std::vector<std::string> arguments;
    bool visible;
  };
  // The argument must match whole and in case, so "--Hidden" and "hidden" have no effect. Its
  // place among other arguments does not matter.
  const Case cases[] = {
      {{}, true},           {{"--hidden"}, false}, {{"--verbose", "--hidden"}, false},
      {{"--Hidden"}, true}, {{"hidden"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto app = build_app(options(c.arguments));
    ASSERT_TRUE(app.has_value()) << app.error();
    ASSERT_TRUE(app->start(on_run_event).has_value());
    const auto main = app->get_window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->is_visible(), c.visible);
    // Stands for the click on the Dock icon. It shows a hidden window and must leave a visible one
    // visible, so all cases end the same.
    app->reopen();
    app->run_pending();
    EXPECT_EQ(main->is_visible(), true);
  }
}

TEST_F(StartUp, QuitStopsTheRunningCamera) {
  sim::vdevice::add_device(sim::vdevice::orvanta_device());
  auto app = build_app(options());
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->start(on_run_event).has_value());
  const auto state = app->state<state::AppState>();
  ASSERT_TRUE(state);
  const auto started = state->start_virtual_camera(sim::capture::kSyntheticCameraId);
  ASSERT_TRUE(started.has_value()) << started.error();
  // Confirmed before quitting, so that Idle further down means stopped and not never started.
  ASSERT_EQ(state->pipeline()->snapshot().state, pipeline::PipelineState::Running);

  EXPECT_EQ(call(*app, "quit_app").text(), "null");
  // The command's reply does not by itself mean that the exit has happened; work still queued is
  // run before the application is asked.
  app->run_pending();
  EXPECT_TRUE(app->exited());
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(state->pipeline()->snapshot().state, pipeline::PipelineState::Idle);
  // The pipeline's state alone could say Idle while a session lived on, so the simulator is asked
  // whether the capture itself was let go.
  EXPECT_EQ(sim::live_objects("capture_session"), 0);
}

// The desktop's commands on the application as start-up assembles it: every value and plug-in
// they inject is there, and their replies keep their writers' key order.
TEST_F(StartUp, TheDesktopCommandsAnswerOnTheAssembledApplication) {
  auto app = build_app(options());
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->start(on_run_event).has_value());
  // The theme comes from the simulated system, so the expected replies are built around it and not
  // tied to light or dark.
  const std::string theme = shell::theme_name(app->system_theme());
  struct Case {
    const char* command;
    json body;
    std::string reply;
  };
  // The cases share one application and depend on their order. A read after a refused call shows
  // the old value still standing: a board without scenes leaves scene "b" in place, and "off"
  // leaves the meeting camera enabled. The replies are compared as text, so key order counts:
  // "scenes" comes before "active", where a plain json object would sort them the other way.
  const Case cases[] = {
      {"window_chrome",
       {},
       R"({"platform":"macos","theme":")" + theme + R"(","fullscreen":false})"},
      {"toggle_fullscreen", {}, "true"},
      {"window_chrome", {}, R"({"platform":"macos","theme":")" + theme + R"(","fullscreen":true})"},
      {"toggle_fullscreen", {}, "false"},
      {"window_visible", {}, "true"},
      {"fit_menu_panel", {{"height", 120}}, "null"},
      {"fit_menu_panel",
       {{"height", "tall"}},
       "error: invalid args `height` for command `fit_menu_panel`: invalid type: string \"tall\", "
       "expected f64"},
      {"hide_menu_panel", {}, "null"},
      {"open_settings", {}, "null"},
      {"show_main_window", {}, "null"},
      {"open_at_login", {}, "false"},
      {"set_open_at_login", {{"enabled", true}}, "true"},
      {"open_at_login", {}, "true"},
      {"away", {}, "false"},
      {"set_away", {{"away", true}}, "true"},
      {"away", {}, "true"},
      {"toggle_away", {}, "false"},
      {"set_away",
       {{"away", 1}},
       "error: invalid args `away` for command `set_away`: invalid type: integer `1`, expected a "
       "boolean"},
      {"scene_board", {}, R"({"scenes":[],"active":null})"},
      {"publish_scenes",
       {{"board", {{"active", "b"}, {"scenes", {{{"name", "Calm"}, {"id", "b"}}}}}}},
       "null"},
      {"scene_board", {}, R"({"scenes":[{"id":"b","name":"Calm"}],"active":"b"})"},
      {"publish_scenes",
       {{"board", {{"active", "b"}}}},
       "error: invalid args `board` for command `publish_scenes`: missing field `scenes`"},
      {"scene_board", {}, R"({"scenes":[{"id":"b","name":"Calm"}],"active":"b"})"},
      {"apply_scene", {{"id", "not on the board"}}, "null"},
      {"set_meeting_camera", {{"name", "Desk camera"}}, "null"},
      {"meeting_camera_enabled", {}, "true"},
      {"set_meeting_camera_enabled",
       {{"enabled", "off"}},
       "error: invalid args `enabled` for command `set_meeting_camera_enabled`: invalid type: "
       "string \"off\", expected a boolean"},
      {"meeting_camera_enabled", {}, "true"},
      {"set_meeting_camera_enabled", {{"enabled", false}}, "false"},
      {"meeting_camera_enabled", {}, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body.dump());
    // A case written with {} holds a JSON null, which is sent as an empty object of arguments.
    EXPECT_EQ(call(*app, c.command, c.body.is_null() ? json::object() : c.body).text(), c.reply);
  }

  const auto config = app->app_config_dir();
  ASSERT_TRUE(config.has_value());
  // The choice is on disk while the application is still running, so saving it does not wait for a
  // quit.
  EXPECT_EQ(testing::read_text(*config / "meeting-camera.json"), R"({"enabled":false})");
  // The command that set this name answered only null, so its effect is read from the managed
  // value.
  EXPECT_EQ(app->state<auto_camera::MeetingCamera>()->name(), "Desk camera");
  // Open at login is this program started hidden, in the session's autostart folder.
  const auto entry =
      testing::read_text(home_ / ".config" / "autostart" / "app.orvanta.desktop.desktop");
  EXPECT_NE(entry.find("--hidden"), std::string::npos) << entry;
}

// The analysis services as start-up registers them, and what they answer when Vision never
// finishes making their models: start-up waits for each in turn, then carries on without them.
TEST_F(StartUp, TheAnalysisServicesAnswerOnTheAssembledApplication) {
  struct Case {
    const char* command;
    shell::Body body;
    std::string working;  // the reply when the models were made
    std::string silent;   // the reply when their creation never returned
  };
  const auto picture = testing::jpeg(64, 48, 120);
  // The two queries still answer when no model was made, with false for availability, while the
  // commands that need a model give an error sentence.
  const Case cases[] = {
      {"segmenter_info", json::object(),
       R"({"backend":"apple-vision","quality":"balanced","available":true,"diagnostics":false})",
       R"({"backend":"apple-vision","quality":"balanced","available":false,"diagnostics":false})"},
      {"segment_person", testing::ovi1(1, 0, 0, picture), "bytes",
       "error: Native person segmentation unavailable"},
      {"faces_available", json::object(), "true", "false"},
      {"detect_faces", picture, R"({"faces":[],"hands":[],"eyes":[]})",
       "error: Face finding is not available on this Mac"},
      {"eye_contact_maps", picture, "bytes", "error: Face finding is not available on this Mac"},
  };
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "Vision never answers" : "Vision answers");
    // Clears the gates and scripts of the previous round, so each round's models are made under
    // its own conditions.
    sim::reset();
    if (silent) sim::vision::hold(sim::vision::Gate::Creation);
    auto o = options();
    // A model that is made is waited for as long as it takes (a loaded machine may take longer
    // than any short wait); one that never comes is given up on soon.
    const std::chrono::milliseconds ready =
        silent ? std::chrono::milliseconds(20) : testing::kPatience;
    o.segmentation.ready = o.faces.ready = ready;
    auto app = build_app(o);
    ASSERT_TRUE(app.has_value()) << app.error();
    // The three workers were started, one after another, each left waiting for Vision.
    if (silent) {
      // The short wait may be over before a worker has even reached the gate, so the count is
      // polled and not read once.
      EXPECT_TRUE(
          testing::eventually([] { return sim::vision::held(sim::vision::Gate::Creation) == 3; }));
    }
    ASSERT_TRUE(app->start(on_run_event).has_value());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      Reply reply;
      // Sent directly and not through call, which takes a JSON body: here some bodies are raw
      // bytes.
      app->invoke(shell::Invoke{c.command, c.body, {}, "main", reply.resolver(), {}, {}});
      ASSERT_TRUE(reply.wait(&*app));
      EXPECT_EQ(reply.text(), silent ? c.silent : c.working);
    }
  }
}

TEST_F(StartUp, ABoardWhoseTextRepeatsAFieldIsRefusedAndTheStoredOneKept) {
  auto app = build_app(options());
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->start(on_run_event).has_value());
  // A parsed JSON object holds each key once, so a repeat in the text would be lost. The invoke
  // therefore carries the repeated keys beside the body, filed under the argument they belong to,
  // here "board".
  Reply reply;
  // As the transport hands over {"board":{"scenes":[],"scenes":[{"id":"a","name":"A"}]}}.
  app->invoke(shell::Invoke{"publish_scenes",
                            json{{"board", {{"scenes", {{{"id", "a"}, {"name", "A"}}}}}}},
                            {},
                            "main",
                            reply.resolver(),
                            {{"board", {core::json::RepeatedKey{{}, 0, "scenes"}}}},
                            {}});
  ASSERT_TRUE(reply.wait(&*app));
  EXPECT_EQ(reply.text(),
            "error: invalid args `board` for command `publish_scenes`: duplicate field `scenes`");
  // The body by itself was a valid board with scene "a". That the board is still empty shows that
  // the repeated key alone was enough to refuse it.
  EXPECT_EQ(call(*app, "scene_board").text(), R"({"scenes":[],"active":null})");
}

TEST_F(StartUp, QuitRemembersTheMainWindowsBounds) {
  auto app = build_app(options());
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_TRUE(app->start(on_run_event).has_value());
  const auto main = app->get_window("main");
  ASSERT_TRUE(main);
  // The position is given in physical pixels and the size in logical ones. The saved file must
  // give back the same numbers, 40 and 60 for the one, 1000 x 700 for the other.
  ASSERT_TRUE(main->set_position(shell::PhysicalPosition{40, 60}).has_value());
  ASSERT_TRUE(main->set_size(shell::LogicalSize{1000, 700}).has_value());
  // Settles the move and the resize before the quit, so that the bounds saved are these and not
  // those of the start.
  app->run_pending();
  EXPECT_EQ(call(*app, "quit_app").text(), "null");
  app->run_pending();
  ASSERT_TRUE(app->exited());
  const auto config = app->app_config_dir();
  ASSERT_TRUE(config.has_value());
  // Read with the program's own parser, which keeps the test free of the file's layout and shows
  // that what was written can be read back.
  const auto saved = window::parse_bounds(testing::read_text(*config / "window-bounds.json"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->width, 1000);
  EXPECT_EQ(saved->height, 700);
  EXPECT_EQ(saved->x, 40);
  EXPECT_EQ(saved->y, 60);
}

TEST_F(StartUp, AMissingMainWindowEndsTheSetupBeforeTheTray) {
  auto app = build_app(options());
  ASSERT_TRUE(app.has_value()) << app.error();
  // Falls between the two steps on purpose: build_app has already made the window, and start is
  // the one that looks for it.
  ASSERT_TRUE(app->get_window("main")->destroy().has_value());
  const auto started = app->start(on_run_event);
  // The failed setup comes back to the caller as an error value; the process does not end by
  // itself.
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Main window is missing");
  // The window is looked up before the tray and the panel are made, so a setup that ends here
  // leaves neither behind.
  EXPECT_FALSE(app->tray_by_id("orvanta").has_value());
  EXPECT_FALSE(app->get_window("panel").has_value());
}

}  // namespace
}  // namespace orvanta::desktop::startup
