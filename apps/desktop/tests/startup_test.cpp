#include "startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core_fixture.h"
#include "orvanta/core/settings.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/vdevice_control.h"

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
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override {
    fs::remove_all(home_);
    sim::reset();
  }

  Options options(std::vector<std::string> arguments = {}) const {
    Options o;
    o.shell.env = [home = home_.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    o.arguments = [arguments] { return arguments; };
    return o;
  }

  static Reply call(const shell::App& app, std::string command) {
    Reply reply;
    app.invoke(shell::Invoke{std::move(command), json::object(), {}, "main", reply.resolver()});
    EXPECT_TRUE(reply.wait(&app));
    return reply;
  }

  fs::path home_;
};

// In a process of its own, so that this start-up is the one that opens the log.
TEST_F(StartUp, TheLogBeginsWithTheStartLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path log = home_ / ".local" / "state" / "Orvanta" / "orvanta.log";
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
  ASSERT_EQ(state->pipeline()->snapshot().state, pipeline::PipelineState::Running);

  EXPECT_EQ(call(*app, "quit_app").text(), "null");
  app->run_pending();
  EXPECT_TRUE(app->exited());
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(state->pipeline()->snapshot().state, pipeline::PipelineState::Idle);
  EXPECT_EQ(sim::live_objects("capture_session"), 0);
}

TEST(ProcessArguments, LeaveOutTheProgramsName) {
  const auto arguments = process_arguments();
  for (const auto& a : arguments) EXPECT_FALSE(a.ends_with("orvanta_desktop_tests")) << a;
}

}  // namespace
}  // namespace orvanta::desktop::startup
