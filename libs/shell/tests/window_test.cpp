// Windows as state: geometry in both units over the monitors, full screen and maximised
// geometry, themes, focus, close requests through the hook, and events to the pages.
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/shell/app.h"

namespace orvanta::shell {
namespace {

using testing::Answers;
using testing::build;
using testing::call;

// The two screens meet at x = 2880, so a window's left edge decides which one it is on. Each work
// area is shorter than its full area, by 74 pixels here and 25 on the right, which keeps full
// screen and maximised sizes distinguishable.
const Monitor kLeft{"left", {{0, 0}, {2880, 1800}}, {{0, 74}, {2880, 1726}}, 2.0};
const Monitor kRight{"right", {{2880, 0}, {1920, 1080}}, {{2880, 25}, {1920, 1055}}, 1.0};

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app.set_monitors({kLeft, kRight});
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a started
    // app.
    ASSERT_TRUE(app.start({}).has_value());
  }
  // Looks the window up afresh on each call and dereferences the result unchecked, so it must not
  // be called once "main" has been destroyed.
  Window main() const { return *app.get_window("main"); }

  // GoogleTest builds a new fixture for each test, so themes, scripted failures and destroyed
  // windows do not carry over.
  App app = build();
};

TEST_F(ShellWindow, GeometryRoundTripsInBothUnits) {
  struct Case {
    const char* name;
    Position position;
    Size size;
    PhysicalPosition outer;
    PhysicalSize inner;
    double scale;
  };
  // The rows run in order on one window, so each sets both position and size. Logical values are
  // multiplied by the scale: 1000 x 700 becomes 2000 x 1400 at 2.0. In the minimum-size row the
  // width 500 is raised to 900, giving 1800 pixels, while the height 5000 becomes 10000 although
  // the screen is only 1800 high.
  const Case cases[] = {
      {"physical on the scale-2 screen",
       PhysicalPosition{100, 200},
       LogicalSize{1000, 700},
       {100, 200},
       {2000, 1400},
       2.0},
      {"logical on the scale-2 screen",
       LogicalPosition{50, 100},
       PhysicalSize{2000, 1400},
       {100, 200},
       {2000, 1400},
       2.0},
      {"on the second screen",
       PhysicalPosition{3000, 100},
       LogicalSize{1000, 700},
       {3000, 100},
       {1000, 700},
       1.0},
      {"below the minimum size",
       PhysicalPosition{0, 74},
       LogicalSize{500, 5000},
       {0, 74},
       {1800, 10000},
       2.0},
      {"off every screen: the primary's scale",
       PhysicalPosition{-5000, 0},
       LogicalSize{900, 600},
       {-5000, 0},
       {1800, 1200},
       2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Position first: a logical size converts with the scale of the screen the window is on.
    ASSERT_TRUE(main().set_position(c.position).has_value());
    ASSERT_TRUE(main().set_size(c.size).has_value());
    EXPECT_EQ(main().outer_position(), c.outer);
    EXPECT_EQ(main().inner_size(), c.inner);
    EXPECT_EQ(main().scale_factor(), c.scale);
  }
}

TEST_F(ShellWindow, FullScreenAndMaximisedFillTheirScreen) {
  // Starting on the second screen proves that the window fills the screen it is on, not the
  // primary one.
  ASSERT_TRUE(main().set_position(PhysicalPosition{3000, 100}).has_value());
  ASSERT_TRUE(main().set_size(LogicalSize{1000, 700}).has_value());
  ASSERT_TRUE(main().set_fullscreen(true).has_value());
  EXPECT_EQ(main().is_fullscreen(), true);
  EXPECT_EQ(main().inner_size(), kRight.area.size);
  EXPECT_EQ(main().outer_position(), kRight.area.position);
  ASSERT_TRUE(main().set_fullscreen(false).has_value());
  ASSERT_TRUE(main().maximize().has_value());
  // Maximised stops at the work area, 1920 x 1055, whereas full screen covered all 1920 x 1080.
  EXPECT_EQ(main().inner_size(), kRight.work_area.size);
  ASSERT_TRUE(main().unmaximize().has_value());
  // Leaving both gives back the window's own place and size.
  EXPECT_EQ(main().inner_size(), (PhysicalSize{1000, 700}));
  EXPECT_EQ(main().outer_position(), (PhysicalPosition{3000, 100}));
}

TEST_F(ShellWindow, ChangesRaiseTheirEventsThroughTheHookOnTheMainThread) {
  // Declared before the app because the hook holds a reference to it and must not outlive it.
  std::vector<std::string> seen;
  Builder builder;
  builder.on_window_event([&](const Window& w, const WindowEvent& e) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          // The label changes when the hook runs off the main thread, so the final list comparison
          // checks the thread as well as the events.
          const bool main_thread = w.app().on_main_thread();
          std::string what = w.label() + (main_thread ? " " : " (off the main thread) ");
          // Each event type has different members, so the choice must be made at compile time; a
          // plain if would not compile for the other alternatives.
          if constexpr (std::is_same_v<T, window_event::Resized>) {
            what +=
                "resized " + std::to_string(ev.size.width) + "x" + std::to_string(ev.size.height);
          } else if constexpr (std::is_same_v<T, window_event::Moved>) {
            what += "moved " + std::to_string(ev.position.x) + "," + std::to_string(ev.position.y);
          } else if constexpr (std::is_same_v<T, window_event::ThemeChanged>) {
            what += std::string("theme ") + theme_name(ev.theme);
          } else if constexpr (std::is_same_v<T, window_event::Focused>) {
            what += ev.focused ? "focused" : "unfocused";
          } else if constexpr (std::is_same_v<T, window_event::ScaleFactorChanged>) {
            // The cast gives "1" where std::to_string on a double would give "1.000000".
            what += "scale " + std::to_string(static_cast<int>(ev.scale_factor));
          } else {
            // Unexpected kinds are recorded too, so a stray event breaks the comparison instead of
            // passing unnoticed.
            what += "other";
          }
          seen.push_back(what);
        },
        e);
  });
  const App hooked = build(std::move(builder));
  hooked.set_monitors({kLeft, kRight});
  ASSERT_TRUE(hooked.start({}).has_value());
  const Window w = *hooked.get_window("main");
  ASSERT_TRUE(w.set_size(LogicalSize{1000, 700}).has_value());
  // Crossing from scale 2 to scale 1 raises two events, the move first and then the scale change,
  // with no further resize.
  ASSERT_TRUE(w.set_position(PhysicalPosition{3000, 0}).has_value());
  ASSERT_TRUE(w.set_theme(Theme::Dark).has_value());
  ASSERT_TRUE(w.set_theme(Theme::Dark).has_value());  // no change, no event
  hooked.set_system_theme(Theme::Dark);               // overridden: no event either
  // Must come before set_focus(), since a hidden window does not take the focus. Showing adds no
  // entry of its own to the list.
  ASSERT_TRUE(w.show().has_value());
  ASSERT_TRUE(w.set_focus().has_value());
  // Hiding the focused window takes its focus away, which is where the last entry, "main
  // unfocused", comes from.
  ASSERT_TRUE(w.hide().has_value());
  EXPECT_TRUE(seen.empty());  // nothing is delivered outside the loop
  hooked.run_pending();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"main resized 2000x1400", "main moved 3000,0", "main scale 1",
                                      "main theme dark", "main focused", "main unfocused"}));
}

TEST_F(ShellWindow, ThemeFollowsTheSystemUnlessOverridden) {
  EXPECT_EQ(main().theme(), Theme::Light);
  app.set_system_theme(Theme::Dark);
  EXPECT_EQ(main().theme(), Theme::Dark);
  ASSERT_TRUE(main().set_theme(Theme::Light).has_value());
  EXPECT_EQ(main().theme(), Theme::Light);
  // An empty theme removes the override. The system's Dark, set earlier and masked by Light, shows
  // through again.
  ASSERT_TRUE(main().set_theme(std::nullopt).has_value());
  EXPECT_EQ(main().theme(), Theme::Dark);
}

TEST_F(ShellWindow, FocusGoesToOneShownWindowAtATime) {
  const auto panel = app.create_window(testing::panel_declaration());
  ASSERT_TRUE(panel.has_value());
  // Asking a hidden window to take the focus succeeds as a call but changes nothing, so the state
  // has to be checked separately.
  ASSERT_TRUE(main().set_focus().has_value());
  EXPECT_EQ(main().is_focused(), false);  // hidden windows wait for show()
  ASSERT_TRUE(main().show().has_value());
  ASSERT_TRUE(main().set_focus().has_value());
  ASSERT_TRUE(panel->show().has_value());
  // No call unfocuses the main window; it loses the focus because the panel takes it.
  ASSERT_TRUE(panel->set_focus().has_value());
  EXPECT_EQ(main().is_focused(), false);
  EXPECT_EQ(panel->is_focused(), true);
  ASSERT_TRUE(main().minimize().has_value());
  EXPECT_EQ(main().is_minimized(), true);
  ASSERT_TRUE(main().unminimize().has_value());
  EXPECT_EQ(main().is_minimized(), false);
}

TEST_F(ShellWindow, MonitorsAndTheCurrentOne) {
  // x = 2900 is 20 pixels into the right screen, and y = 10 is above its work area, which starts
  // at 25. The full area therefore decides the current monitor.
  ASSERT_TRUE(main().set_position(PhysicalPosition{2900, 10}).has_value());
  EXPECT_EQ(main().current_monitor()->value().name, "right");
  EXPECT_EQ(main().primary_monitor()->value().name, "left");
  EXPECT_EQ(main().available_monitors()->size(), 2u);
  ASSERT_TRUE(main().set_position(PhysicalPosition{-10, -10}).has_value());
  // Being on no screen is a successful answer holding an empty optional, not an error. The
  // window's corner decides: its body would still overlap the left screen.
  EXPECT_FALSE(main().current_monitor()->has_value());
  app.fail_monitors("the display server went away");
  // The scripted failure reaches queries made through a window and through the app alike, with its
  // text unchanged.
  EXPECT_EQ(main().available_monitors().error(), "the display server went away");
  EXPECT_EQ(app.primary_monitor().error(), "the display server went away");
}

TEST_F(ShellWindow, ScriptedFailuresAndGoneWindows) {
  // A failure is scripted for one operation, so inner_size() still works. It is set through one
  // temporary handle and seen through another, because the state belongs to the app and not to the
  // handle.
  main().fail(WindowOp::OuterPosition, "no position");
  EXPECT_EQ(main().outer_position().error(), "no position");
  EXPECT_TRUE(main().inner_size().has_value());
  main().clear_failures();
  EXPECT_TRUE(main().outer_position().has_value());

  ASSERT_TRUE(main().destroy().has_value());
  EXPECT_FALSE(app.get_window("main").has_value());
  // Built straight from the core and the label because a lookup no longer finds the window. Calls
  // on such a handle answer an error.
  const Window gone(app.core(), "main");
  EXPECT_EQ(gone.show().error(), "Window main no longer exists");
}

TEST_F(ShellWindow, TheMinimumSizeHoldsFromCreation) {
  auto declaration = testing::panel_declaration();
  declaration.label = "small";
  // Both sides are below the minimum, so 300 x 200 applies, which is 600 x 400 pixels at scale 2.
  declaration.size = {100, 100};
  declaration.min_size = LogicalSize{300, 200};
  const auto small = app.create_window(declaration);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->inner_size(), (PhysicalSize{600, 400}));
  // The configured main window opens at its configured size.
  EXPECT_EQ(main().inner_size(), (PhysicalSize{2240, 1440}));
}

// A hook that turns a close into a hide keeps the window; without it the window goes.
TEST(ShellClose, TheHookCanTurnACloseIntoAHide) {
  struct Case {
    const char* name;
    bool prevent;
    bool exists_after;
  };
  const Case cases[] = {{"prevented and hidden", true, true}, {"not prevented", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    Builder builder;
    builder.on_window_event([&](const Window& w, const WindowEvent& e) {
      // The close can only be prevented through the event itself, while the hook is handling it.
      if (const auto* close = std::get_if<window_event::CloseRequested>(&e)) {
        events.push_back("close requested");
        if (c.prevent) {
          close->prevent_close();
          (void)w.hide();
        }
      }
      if (std::holds_alternative<window_event::Destroyed>(e)) events.push_back("destroyed");
    });
    const App app = build(std::move(builder));
    ASSERT_TRUE(app.start({}).has_value());
    const Window main = *app.get_window("main");
    ASSERT_TRUE(main.show().has_value());
    ASSERT_TRUE(main.close().has_value());
    // Handling a close can queue more work, such as the destruction, so the loop runs until a pass
    // handles nothing.
    while (app.run_pending() > 0) {
    }
    EXPECT_EQ(app.get_window("main").has_value(), c.exists_after);
    if (c.exists_after) {
      EXPECT_EQ(main.is_visible(), false);
      EXPECT_EQ(events, std::vector<std::string>{"close requested"});
    } else {
      // The order matters: the hook is asked first, and hears of the destruction only after
      // letting the close go on.
      EXPECT_EQ(events, (std::vector<std::string>{"close requested", "destroyed"}));
    }
  }
}

// Pages listen through the shell's command; events reach every listener or one window's.
TEST(ShellEvents, EmitReachesEveryWindowAndEmitToOnlyOne) {
  const App app = build();
  const auto panel = app.create_window(testing::panel_declaration());
  ASSERT_TRUE(panel.has_value());
  auto main_channel = std::make_shared<RecordingChannel>();
  auto panel_channel = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(app.get_window("main")->set_channel(main_channel).has_value());
  ASSERT_TRUE(panel->set_channel(panel_channel).has_value());
  ASSERT_TRUE(app.start({}).has_value());

  Answers main_ids;
  Answers panel_ids;
  // Both pages listen for both events, so a message that misses the panel later was held back by
  // its target and not by a lack of listeners.
  for (const char* event : {"away-changed", "apply-scene"}) {
    app.invoke(call(kListenCommand, "main", main_ids.resolver(), {{"event", event}}));
    app.invoke(call(kListenCommand, "panel", panel_ids.resolver(), {{"event", event}}));
  }
  app.run_pending();
  // Fatal, because the next line indexes the answers. They arrive in call order, so index 0
  // belongs to "away-changed".
  ASSERT_EQ(panel_ids.all().size(), 2u);
  const auto panel_away_id = std::get<nlohmann::json>(*panel_ids.all()[0]);

  ASSERT_TRUE(app.emit("away-changed", true).has_value());
  ASSERT_TRUE(app.emit_to("main", "apply-scene", "scene-1").has_value());
  ASSERT_TRUE(app.emit("scenes-changed", nullptr).has_value());  // nobody listens

  // The messages are already there without another run_pending(): emitting writes to the channels
  // directly, while the listen commands needed the loop.
  EXPECT_EQ(main_channel->payloads("away-changed"), std::vector<nlohmann::json>{true});
  EXPECT_EQ(panel_channel->payloads("away-changed"), std::vector<nlohmann::json>{true});
  EXPECT_EQ(main_channel->payloads("apply-scene"), std::vector<nlohmann::json>{"scene-1"});
  EXPECT_TRUE(panel_channel->payloads("apply-scene").empty());
  // One message in total shows that neither "apply-scene", sent to main, nor the unheard
  // "scenes-changed" got here.
  ASSERT_EQ(panel_channel->messages().size(), 1u);
  EXPECT_EQ(panel_channel->messages()[0],
            (nlohmann::json{{"event", "away-changed"}, {"payload", true}, {"id", panel_away_id}}));

  // Unlistening stops the panel's messages; the main window still gets its own.
  Answers unlisten;
  // Takes the event name together with the id that listening returned, and removes that one
  // listener.
  app.invoke(call(kUnlistenCommand, "panel", unlisten.resolver(),
                  {{"event", "away-changed"}, {"id", panel_away_id}}));
  app.run_pending();
  EXPECT_EQ(unlisten.last(), "null");
  ASSERT_TRUE(app.emit("away-changed", false).has_value());
  EXPECT_EQ(panel_channel->payloads("away-changed"), std::vector<nlohmann::json>{true});
  EXPECT_EQ(main_channel->payloads("away-changed"), (std::vector<nlohmann::json>{true, false}));

  // An unknown label is an error, whereas an event without listeners is not.
  EXPECT_EQ(app.emit_to("nowhere", "apply-scene", "x").error(), "No window is labelled nowhere");
}

}  // namespace
}  // namespace orvanta::shell
