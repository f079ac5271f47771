// The plug-in stand-ins and the menu and tray state: what the application sets, and the
// user's presses and clicks reaching its handlers on the main thread.
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/shell/app.h"

namespace orvanta::shell {
namespace {

using testing::build;

TEST(ShellShortcut, APressRunsTheHandlerOnTheMainThread) {
  auto shortcuts = std::make_shared<StandInGlobalShortcut>();
  const App app = build(std::move(Builder().global_shortcut(shortcuts)));
  ASSERT_TRUE(app.start({}).has_value());
  std::vector<std::string> seen;
  ASSERT_TRUE(
      app.global_shortcut()
          ->register_shortcut("Control+Alt+KeyB",
                              [&](const App& a, const ShortcutEvent& e) {
                                // Thread and state go into one string, so the single comparison at
                                // the end checks the thread, the kind of event and the order
                                // together.
                                seen.push_back(
                                    std::string(a.on_main_thread() ? "main " : "other ") +
                                    (e.state == ShortcutState::Pressed ? "pressed" : "released"));
                              })
          .has_value());
  // The result tells whether the shortcut is registered: KeyB is, KeyC was never registered and
  // gives false.
  EXPECT_TRUE(shortcuts->press("Control+Alt+KeyB"));
  EXPECT_TRUE(shortcuts->release("Control+Alt+KeyB"));
  EXPECT_FALSE(shortcuts->press("Control+Alt+KeyC"));
  // A press only queues the event. The handler waits for run_pending, so code that presses a key
  // must run the queue before it looks for an effect.
  EXPECT_TRUE(seen.empty());
  app.run_pending();
  EXPECT_EQ(seen, (std::vector<std::string>{"main pressed", "main released"}));
}

TEST(ShellShortcut, RegistrationRefusals) {
  struct Case {
    const char* shortcut;
    const char* error;
  };
  // The first two rows depend on the setup below: one shortcut is already registered here, the
  // other is held elsewhere. The remaining rows fail on their text alone, and the error quotes
  // both the whole shortcut and, where there is one, the part at fault.
  const Case cases[] = {
      {"Control+Alt+KeyB", "The shortcut Control+Alt+KeyB is already registered"},
      {"Control+Shift+KeyH",
       "The shortcut Control+Shift+KeyH is already taken by another "
       "application"},
      {"Hyper+KeyB", "Unknown shortcut \"Hyper+KeyB\": \"Hyper\" is not a modifier"},
      {"Control+Alt", "Unknown shortcut \"Control+Alt\": it ends with a modifier, not a key"},
      {"Control+", "Unknown shortcut \"Control+\": it names no key"},
      {"Control+Key B", "Unknown shortcut \"Control+Key B\": \"Key B\" is not a key"},
  };
  StandInGlobalShortcut shortcuts;
  ASSERT_TRUE(shortcuts.register_shortcut("Control+Alt+KeyB", {}).has_value());
  shortcuts.hold_elsewhere("Control+Shift+KeyH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortcut);
    const auto done = shortcuts.register_shortcut(c.shortcut, {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
  }
  // The refused duplicate in the first row left the original registration in place, so it can
  // still be removed here.
  EXPECT_TRUE(shortcuts.unregister("Control+Alt+KeyB").has_value());
  EXPECT_FALSE(shortcuts.is_registered("Control+Alt+KeyB"));
}

TEST(ShellLoginItem, KeepsItsStateArgumentsAndScriptedFailures) {
  auto item = std::make_shared<StandInLoginItem>(LaunchMode::LaunchAgent,
                                                 std::vector<std::string>{"--hidden"});
  const App app = build(std::move(Builder().login_item(item)));
  const auto plugin = app.login_item();
  // The answer is an expected, so this comparison holds only when there is a value and it is
  // false; a failed query would not pass as "disabled".
  EXPECT_EQ(plugin->is_enabled(), false);
  ASSERT_TRUE(plugin->enable().has_value());
  EXPECT_EQ(plugin->is_enabled(), true);
  EXPECT_EQ(item->launch_args(), std::vector<std::string>{"--hidden"});
  EXPECT_EQ(item->mode(), LaunchMode::LaunchAgent);

  // item and plugin are the same object seen from two sides: the test scripts the failure on one
  // and meets it through the other.
  item->fail_changes("launch services refused");
  EXPECT_EQ(plugin->disable().error(), "launch services refused");
  EXPECT_TRUE(item->enabled());  // a failed change changes nothing
  item->fail_queries("no answer");
  EXPECT_EQ(plugin->is_enabled().error(), "no answer");
  // Without a login item given to the Builder the accessor returns null, so a caller has to check
  // it before use.
  EXPECT_EQ(build().login_item(), nullptr);
}

TEST(ShellTray, ClicksReachTheIconsHandlerWithItsPlace) {
  const App app = build();
  ASSERT_TRUE(app.start({}).has_value());
  std::vector<TrayEvent> events;
  TrayIconDeclaration declaration;
  declaration.id = "orvanta";
  // Four bytes for each pixel: 44 * 44 * 4 = 7744.
  declaration.icon = Image::from_rgba(std::vector<std::uint8_t>(44 * 44 * 4), 44, 44).value();
  declaration.icon_as_template = true;
  declaration.tooltip = "Orvanta";
  declaration.menu_on_left_click = false;
  // The handler holds events by reference, so queued clicks must be run while this test's locals
  // are alive.
  declaration.on_event = [&](const App& a, const TrayEvent& e) {
    EXPECT_TRUE(a.on_main_thread());
    events.push_back(e);
  };
  const auto tray = app.create_tray(std::move(declaration));
  ASSERT_TRUE(tray.has_value());
  TrayIconDeclaration again;
  again.id = "orvanta";
  EXPECT_EQ(app.create_tray(again).error(), "A tray icon with the id orvanta exists already");
  EXPECT_EQ(tray->tooltip(), "Orvanta");
  EXPECT_TRUE(tray->icon_as_template());
  EXPECT_EQ(tray->menu(), std::nullopt);

  // The place is set before the click because the event carries the icon's rectangle with it.
  tray->set_rect(Rect{PhysicalPosition{40, 0}, PhysicalSize{44, 48}});
  tray->click(MouseButton::Right, ButtonState::Up);
  app.run_pending();
  // An ASSERT, since the lines below index events[0] and must not run on an empty vector.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "orvanta");
  EXPECT_EQ(events[0].button, MouseButton::Right);
  EXPECT_EQ(events[0].state, ButtonState::Up);
  EXPECT_EQ(std::get<PhysicalPosition>(events[0].rect.position), (PhysicalPosition{40, 0}));
  EXPECT_EQ(std::get<PhysicalSize>(events[0].rect.size), (PhysicalSize{44, 48}));
}

TEST(ShellTray, PicturesMustMatchTheirSize) {
  // One byte short, 7743 instead of 7744, is refused. An empty buffer does match 0 * 0 * 4 = 0
  // bytes, so the next line shows that a zero size is refused in its own right.
  EXPECT_FALSE(Image::from_rgba(std::vector<std::uint8_t>(44 * 44 * 4 - 1), 44, 44).has_value());
  EXPECT_FALSE(Image::from_rgba({}, 0, 0).has_value());
}

TEST(ShellMenu, TheApplicationMenuAndItsEvents) {
  const App app = build();
  ASSERT_TRUE(app.start({}).has_value());
  const Menu menu{
      {MenuItem::submenu("Orvanta", {MenuItem::about("About Orvanta", {}), MenuItem::separator(),
                                     MenuItem::standard_item(StandardItem::Quit)}),
       MenuItem::submenu("Help", {MenuItem::plain("repository", "Orvanta on GitHub")})}};
  ASSERT_TRUE(app.set_menu(menu).has_value());
  EXPECT_EQ(app.menu(), menu);
  // A plain item at the top level is refused; the Help entry above shows the accepted form, with
  // the item inside a submenu.
  EXPECT_EQ(app.set_menu(Menu{{MenuItem::plain("loose", "Loose")}}).error(),
            "The application menu takes submenus only");

  std::vector<std::string> ids;
  app.on_menu_event([&](const App&, const MenuEvent& e) { ids.push_back(e.id); });
  app.click_menu_item("repository");
  app.run_pending();
  EXPECT_EQ(ids, std::vector<std::string>{"repository"});

  // The standard Quit item ends the application as an exit with status 0 does.
  app.click_standard_item(StandardItem::Quit);
  // Running one event may queue another, so the loop goes on until a pass finds nothing to run;
  // the exit code is read after that.
  while (app.run_pending() > 0) {
  }
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(ShellActivation, PolicyIsState) {
  const App app = build();
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Regular);
  // The policy reads back at once, with no start and no run_pending in between.
  ASSERT_TRUE(app.set_activation_policy(ActivationPolicy::Accessory).has_value());
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);
}

}  // namespace
}  // namespace orvanta::shell
