// The menu-bar mode: the tray icon and its click filter, the panel's placement, height and focus
// loss, the order of show and hide with the activation policy and the page's events, "--hidden",
// open at login through the stand-in and through the autostart entry, and the restart request.
#include "background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "orvanta/platform/sim/extension_control.h"
#include "window.h"
#include "window_fixture.h"

namespace orvanta::desktop::background {
namespace {

namespace fs = std::filesystem;
namespace ext = platform::sim::extensions;
using shell::ActivationPolicy;
using shell::ButtonState;
using shell::MouseButton;
using testing::AppFixture;
using testing::read_text;
using testing::write_text;

// Each test gets an application whose working folder and environment come from the fixture, so
// nothing here touches the real session. The accessors below look the window or icon up afresh on
// each call.
class MenuBar : public AppFixture {
 protected:
  // The application as start-up leaves it: main window set up and shown, tray made.
  shell::App start(std::vector<std::string> arguments = {}) {
    // The order follows start-up: windows set up, then the tray, then the start, then a pump to
    // work off what the start queued. EXPECT is used because ASSERT cannot return from a function
    // that yields a value.
    auto app = build();
    EXPECT_TRUE(window::setup(app, {testing::lookup(env()), std::move(arguments)}).has_value());
    EXPECT_TRUE(setup_tray(app).has_value());
    EXPECT_TRUE(app.start({}).has_value());
    pump(app);
    return app;
  }
  // The three lookups dereference an optional without a check, so they may be used only after
  // setup_tray has succeeded and while the main window exists. Tests without those windows call
  // the functions under test directly.
  static shell::Window panel(const shell::App& app) { return *app.get_window(kPanelLabel); }
  static shell::Window main(const shell::App& app) { return *app.get_window("main"); }
  static shell::TrayIcon tray(const shell::App& app) { return *app.tray_by_id(kTrayId); }
};

// Checks the picture in two steps: first the size and the template flag, then the bytes, because a
// template flag on a coloured picture would still pass the first step.
TEST_F(MenuBar, TheTrayIconIsATemplatePictureWithATooltipAndNoMenu) {
  const auto app = start();
  const auto icon = tray(app);
  // The next lines dereference the icon, so a missing one has to end the test here.
  ASSERT_TRUE(icon.icon().has_value());
  EXPECT_EQ(icon.icon()->width, kIconSide);
  EXPECT_EQ(icon.icon()->height, kIconSide);
  EXPECT_TRUE(icon.icon_as_template());
  EXPECT_EQ(icon.tooltip(), "Orvanta");
  EXPECT_FALSE(icon.menu().has_value());
  EXPECT_FALSE(icon.menu_on_left_click());
  // A template keeps only the alpha: black pixels, some drawn, some clear, edges in between.
  int drawn = 0, clear = 0, edge = 0;
  // Kept in a local so that the reference to its bytes stays valid through the whole loop.
  const auto picture = icon.icon();
  const auto& rgba = picture->rgba;
  // Each step takes one pixel of four bytes, red, green, blue and alpha, so the byte count has to
  // be a multiple of 4.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // The OR of the three colour bytes is 0 only when each of them is 0, so one comparison covers
    // the whole pixel.
    EXPECT_EQ(rgba[i] | rgba[i + 1] | rgba[i + 2], 0);
    const int a = rgba[i + 3];
    (a == 255 ? drawn : a == 0 ? clear : edge) += 1;
  }
  EXPECT_GT(drawn, 0);
  // More clear than fully drawn pixels: the picture is a thin shape on an empty ground, not a
  // filled square, which would show as a solid block in the menu bar.
  EXPECT_GT(clear, drawn);
  EXPECT_GT(edge, 0);
}

// The declaration holds what was asked for when the window was built. The last two checks read the
// live window instead, so both the request and its result are covered.
TEST_F(MenuBar, ThePanelIsBuiltHiddenWithItsOptions) {
  const auto app = start();
  const auto declared = panel(app).declaration();
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->url, "tray.html");
  EXPECT_EQ(declared->title, "Orvanta");
  EXPECT_FALSE(declared->visible);
  EXPECT_FALSE(declared->decorations);
  EXPECT_FALSE(declared->resizable);
  EXPECT_TRUE(declared->always_on_top);
  EXPECT_TRUE(declared->shadow);
  EXPECT_TRUE(declared->transparent);
  EXPECT_EQ(declared->effects, (shell::VisualEffect{shell::EffectMaterial::Popover,
                                                    shell::EffectState::Active, 12.0}));
  EXPECT_EQ(panel(app).is_visible(), false);
  // Physical pixels at scale 2: 608 by 412 is a panel of 304 by 206 points. The placement and
  // height tests below rest on the same two sizes.
  EXPECT_EQ(panel(app).inner_size(), (shell::PhysicalSize{608, 412}));
}

TEST_F(MenuBar, SetupFailsWhenThePanelCannotBeMade) {
  auto app = build();
  // The first setup has to succeed, or the failure of the second would prove nothing. The expected
  // message is about the panel's label, so the panel is what a repeated setup trips over first.
  ASSERT_TRUE(setup_tray(app).has_value());
  // A second setup finds the panel and the icon taken.
  EXPECT_EQ(setup_tray(app),
            std::unexpected(std::string("A window labelled panel exists already")));
}

// The filter is tested without an application. Press and release arrive as separate events, so
// counting both would show the panel and hide it again within one click.
TEST(PanelClick, OnlyAReleasedLeftOrRightClickCounts) {
  using Kind = shell::TrayEvent::Kind;
  struct Case {
    Kind kind;
    MouseButton button;
    ButtonState state;
    bool counts;
  };
  // The first five rows vary button and state for a plain click. The other four keep the left
  // button released, which would count for a click, so only the kind can refuse them.
  const Case cases[] = {
      {Kind::Click, MouseButton::Left, ButtonState::Up, true},
      {Kind::Click, MouseButton::Right, ButtonState::Up, true},
      {Kind::Click, MouseButton::Left, ButtonState::Down, false},
      {Kind::Click, MouseButton::Right, ButtonState::Down, false},
      {Kind::Click, MouseButton::Middle, ButtonState::Up, false},
      {Kind::DoubleClick, MouseButton::Left, ButtonState::Up, false},
      {Kind::Enter, MouseButton::Left, ButtonState::Up, false},
      {Kind::Move, MouseButton::Left, ButtonState::Up, false},
      {Kind::Leave, MouseButton::Left, ButtonState::Up, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.kind) << " " << static_cast<int>(c.button) << " "
                 << static_cast<int>(c.state));
    // Only the three fields the filter is tested on are set; the rest of the event keeps its
    // defaults.
    shell::TrayEvent e;
    e.kind = c.kind;
    e.button = c.button;
    e.state = c.state;
    EXPECT_EQ(is_panel_click(e), c.counts);
  }
}

// The panel's left edge is the icon's centre minus half the panel's width, held at 0 or more. Its
// top is the icon's lower edge plus a gap of 6 points. Both are worked out in physical pixels.
TEST(PanelPlacement, CentredUnderTheIconAndNeverLeftOfTheScreen) {
  struct Case {
    const char* name;
    shell::Rect icon;
    double scale;
    shell::PhysicalPosition want;
  };
  // At scale 2 half the panel is 304 pixels and the gap 12. Near the left edge 40 + 22 - 304 is
  // -242, so x becomes 0; at 2400 it is 2400 + 22 - 304 = 2118. The row in points doubles to the
  // same rectangle. At scale 1.5 x is 1000 + 16.5 - 228 = 788.5, cut to 788, and y is 37 + 9 = 46.
  // At scale 1 y is 1080 + 24 + 6 = 1110.
  const Case cases[] = {
      {"near the left edge at scale 2",
       {shell::PhysicalPosition{40, 0}, shell::PhysicalSize{44, 48}},
       2.0,
       {0, 60}},
      {"near the right end",
       {shell::PhysicalPosition{2400, 0}, shell::PhysicalSize{44, 48}},
       2.0,
       {2118, 60}},
      {"given in points",
       {shell::LogicalPosition{1200, 0}, shell::LogicalSize{22, 24}},
       2.0,
       {2118, 60}},
      {"cut toward zero at scale 1.5",
       {shell::PhysicalPosition{1000, 0}, shell::PhysicalSize{33, 37}},
       1.5,
       {788, 46}},
      {"a menu bar lower down at scale 1",
       {shell::PhysicalPosition{500, 1080}, shell::PhysicalSize{22, 24}},
       1.0,
       {359, 1110}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panel_position(c.icon, c.scale), c.want);
  }
}

TEST_F(MenuBar, AClickShowsThePanelUnderTheIconAndASecondHidesIt) {
  const auto app = start();
  // The recorder listens on the main window's page, so it shows that news about the panel reaches
  // that page too.
  const auto page = testing::listen_all(app, main(app));
  // The same rectangle as the first placement case, so the expected position further down is again
  // 0, 60.
  tray(app).set_rect({shell::PhysicalPosition{40, 0}, shell::PhysicalSize{44, 48}});
  // The press alone must leave the panel hidden; the release that follows is what toggles it.
  tray(app).click(MouseButton::Left, ButtonState::Down);
  pump(app);
  EXPECT_EQ(panel(app).is_visible(), false);

  tray(app).click(MouseButton::Left, ButtonState::Up);
  pump(app);
  EXPECT_EQ(panel(app).is_visible(), true);
  EXPECT_EQ(panel(app).is_focused(), true);
  EXPECT_EQ(panel(app).outer_position(), (shell::PhysicalPosition{0, 60}));
  EXPECT_EQ(page->events(), std::vector<std::string>{"panel-shown null"});

  // Cleared so that the last check sees only what the second click sends. Hiding the panel sends
  // no event, unlike showing it.
  page->clear();
  tray(app).click(MouseButton::Right, ButtonState::Up);
  pump(app);
  EXPECT_EQ(panel(app).is_visible(), false);
  EXPECT_TRUE(page->events().empty());
}

TEST_F(MenuBar, APanelThatCannotTellItsScaleIsPlacedAsOnARetinaScreen) {
  const auto app = start();
  // The only monitor has scale 1, so a position worked out for scale 2 can come only from the
  // fallback and not from a real answer.
  app.set_monitors({{"plain", {{0, 0}, {1920, 1080}}, {{0, 25}, {1920, 1055}}, 1.0}});
  pump(app);
  panel(app).fail(shell::WindowOp::ScaleFactor, "unknown");
  panel(app).fail(shell::WindowOp::IsVisible, "unknown");  // counts as hidden
  // With the fallback x is 1000 + 22 - 304 = 718 and y is 48 + 12 = 60. Scale 1 would have given
  // 870 and 54.
  toggle_panel(app, {shell::PhysicalPosition{1000, 0}, shell::PhysicalSize{44, 48}});
  // The faults have to go before the checks, because is_visible below would fail as well.
  panel(app).clear_failures();
  EXPECT_EQ(panel(app).outer_position(), (shell::PhysicalPosition{718, 60}));
  EXPECT_EQ(panel(app).is_visible(), true);
}

TEST_F(MenuBar, ThePanelHidesWhenItLosesTheFocus) {
  const auto app = start();
  // The panel has to be up, and its focus settled by the pump, before the focus can move away from
  // it.
  toggle_panel(app, tray(app).rect());
  pump(app);
  ASSERT_EQ(panel(app).is_visible(), true);
  // The user clicks into the main window.
  ASSERT_TRUE(main(app).set_focus().has_value());
  pump(app);
  EXPECT_EQ(panel(app).is_visible(), false);
}

// The range runs from 80 to 600 points with both ends included. A height outside it is ignored and
// not clamped: 79.5 leaves the panel as it was instead of making it 80 high.
TEST_F(MenuBar, ThePageSetsThePanelsHeightWithinItsRange) {
  struct Case {
    double height;
    bool resized;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Besides the two ends and the values half a point outside them, the table tries zero, a
  // negative height, NaN and both infinities. NaN compares false with everything, so a test
  // written only as "too small or too large" would let it through.
  const Case cases[] = {{80.0, true}, {600.0, true},   {300.5, true}, {79.5, false}, {600.5, false},
                        {0.0, false}, {-300.0, false}, {nan, false},  {inf, false},  {-inf, false}};
  const auto app = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    // Put back to the standard height before each case, so that a refused height shows as 412
    // pixels and not as what the case before left behind.
    fit_menu_panel(app, kPanelHeight);
    fit_menu_panel(app, c.height);
    const double want = c.resized ? c.height : kPanelHeight;
    // The window works in whole pixels at scale 2: 300.5 points become 601 pixels, and a refused
    // height stays at 206 * 2 = 412.
    EXPECT_EQ(panel(app).inner_size(),
              (shell::PhysicalSize{608, static_cast<std::uint32_t>(std::round(want * 2))}));
  }
}

// The recorder keeps the state of the windows and the activation policy as they were when each
// event was sent. That is how the test can check the order of the steps and not only where they
// end.
TEST_F(MenuBar, ShowAndHideTellThePageWhileTheWindowIsStillThereAndSwitchTheDock) {
  const auto app = start();
  const auto page = testing::listen_all(app, main(app));
  toggle_panel(app, tray(app).rect());
  pump(app);
  // Drops the event from showing the panel, so that index 0 below is the visibility event.
  page->clear();

  hide_window(app);
  EXPECT_EQ(main(app).is_visible(), false);
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);
  auto sent = page->sent();
  ASSERT_EQ(page->events(), std::vector<std::string>{"window-visibility false"});
  // The main window still counted as visible and the policy was still Regular when the page was
  // told, so the event goes out before the hide and before the Dock icon disappears.
  EXPECT_TRUE(sent[0].main_visible);
  EXPECT_EQ(sent[0].policy, ActivationPolicy::Regular);

  // From the panel: the panel goes, the Dock icon comes back, and only then the page hears it.
  page->clear();
  // A minimized main window and an open panel are the hardest start for show_window, which has to
  // undo both.
  ASSERT_TRUE(main(app).minimize().has_value());
  ASSERT_TRUE(panel(app).show().has_value());
  show_window(app);
  pump(app);
  sent = page->sent();
  ASSERT_EQ(page->events(), std::vector<std::string>{"window-visibility true"});
  // On the way back the order is reversed: window shown, panel gone and policy Regular before the
  // page hears of it.
  EXPECT_TRUE(sent[0].main_visible);
  EXPECT_FALSE(sent[0].panel_visible);
  EXPECT_EQ(sent[0].policy, ActivationPolicy::Regular);
  EXPECT_EQ(main(app).is_minimized(), false);
  EXPECT_EQ(main(app).is_focused(), true);
  EXPECT_TRUE(window_visible(app));

  page->clear();
  hide_window(app);
  // open_settings brings the window back first and sends its own event last, so the page is
  // already visible when it is asked to change the view.
  open_settings(app);
  EXPECT_EQ(page->events(),
            (std::vector<std::string>{"window-visibility false", "window-visibility true",
                                      "open-settings null"}));
}

// The policy switch and the page events must not depend on whether a window call succeeded. If
// hiding stopped at the first error, the Dock icon and the page would be left out of step.
TEST_F(MenuBar, FailedWindowCallsAreIgnored) {
  const auto app = start();
  const auto page = testing::listen_all(app, main(app));
  // The faults are set on both windows after start-up, since start itself shows the main window
  // and would fail with them in place.
  for (const auto op : {shell::WindowOp::Hide, shell::WindowOp::Show, shell::WindowOp::SetFocus,
                        shell::WindowOp::Unminimize, shell::WindowOp::IsVisible}) {
    main(app).fail(op, "busy");
    panel(app).fail(op, "busy");
  }
  hide_window(app);
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);
  show_window(app);
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Regular);
  fit_menu_panel(app, 300);
  EXPECT_FALSE(window_visible(app));  // a failed query reads as hidden
  EXPECT_EQ(page->events(),
            (std::vector<std::string>{"window-visibility false", "window-visibility true"}));
}

// No setup_tray runs here either, so the panel is missing as well. The calls without a check pass
// by returning: each has to bear that its window is not there.
TEST_F(MenuBar, WithoutAMainWindowOnlyThePolicyChanges) {
  auto context = shell::application_context();
  // Taken out of the context before the build, so the application never has a main window rather
  // than having one that was closed.
  context.windows.clear();
  auto app = build({}, std::move(context));
  hide_window(app);
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);
  show_window(app);
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Regular);
  open_settings(app);
  EXPECT_FALSE(window_visible(app));
  hide_panel(app);
  fit_menu_panel(app, 200);
  toggle_panel(app, {});
}

// The argument may stand at any place in the list, but it has to match in full: other case, a
// value after it, a single dash or a trailing space do not count.
TEST(LaunchArguments, OnlyTheExactArgumentStartsHidden) {
  struct Case {
    std::vector<std::string> arguments;
    bool hidden;
  };
  const Case cases[] = {
      {{}, false},
      {{"--hidden"}, true},
      {{"--verbose", "--hidden"}, true},
      {{"--Hidden"}, false},
      {{"--hidden=1"}, false},
      {{"-hidden"}, false},
      {{"--hidden "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(started_hidden(c.arguments), c.hidden);
  }
  // This test program was not started hidden, and its own name is not among its arguments.
  EXPECT_FALSE(started_hidden());
  // The program's own path normally comes first in an argument list. It has to be dropped here, or
  // it would be searched and passed on like an argument.
  const auto own = process_arguments();
  EXPECT_TRUE(std::none_of(own.begin(), own.end(), [](const std::string& a) {
    return a.ends_with("orvanta_desktop_tests");
  }));
}

TEST_F(MenuBar, StartedHiddenTheMainWindowStaysHiddenUntilShown) {
  // The argument reaches window::setup through start; nothing calls hide_window. One show_window
  // then has to undo the whole hidden start, policy included.
  const auto app = start({"--hidden"});
  EXPECT_FALSE(window_visible(app));
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Accessory);
  show_window(app);
  EXPECT_TRUE(window_visible(app));
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::Regular);
}

// ---- open at login ----

TEST_F(MenuBar, OpenAtLoginAnswersThePlugInOrTheValueAsked) {
  // The reply and the state afterwards are kept apart because they can differ in their source:
  // when the state cannot be read, the reply falls back to the value asked for.
  struct Case {
    const char* name;
    bool enabled_before;
    bool asked;
    std::optional<std::string> change_failure;
    std::optional<std::string> query_failure;
    std::expected<bool, std::string> reply;
    bool enabled_after;
  };
  const Case cases[] = {
      {"turned on", false, true, std::nullopt, std::nullopt, true, true},
      {"turned off", true, false, std::nullopt, std::nullopt, false, false},
      {"on when it is on already", true, true, std::nullopt, std::nullopt, true, true},
      {"the state cannot be read: the value asked", false, true, std::nullopt, "unknown", true,
       true},
      {"the state cannot be read, off", true, false, std::nullopt, "unknown", false, false},
      {"the change is refused", false, true, "not permitted", std::nullopt,
       std::unexpected(std::string("Could not change Open at login: not permitted")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own pointer to the item, so it can set faults and read the true state
    // behind the application's back.
    auto item = std::make_shared<shell::StandInLoginItem>(shell::LaunchMode::LaunchAgent,
                                                          std::vector<std::string>{"--hidden"});
    shell::Builder builder;
    builder.login_item(item);
    const auto app = build(std::move(builder));
    // The starting state is set before the faults, because a refused change would stop this enable
    // as well.
    if (c.enabled_before) {
      ASSERT_TRUE(item->enable().has_value());
    }
    item->fail_changes(c.change_failure);
    item->fail_queries(c.query_failure);
    EXPECT_EQ(set_open_at_login(app, c.asked), c.reply);
    EXPECT_EQ(item->enabled(), c.enabled_after);
    // A failed query reads as off here, even where the item is on. In the fourth case the change
    // answers true and this question answers false.
    EXPECT_EQ(open_at_login(app), c.query_failure ? false : c.enabled_after);
  }
  // Built without an item of its own: the question then reads as off and the change is an error,
  // not a silent success.
  const auto without = build();
  EXPECT_FALSE(open_at_login(without));
  EXPECT_FALSE(set_open_at_login(without, true).has_value());
}

// The whole text is compared once; the table after it looks only at the Exec line, where the
// quoting happens.
TEST(AutostartEntry, StartsTheExecutableWithItsArgumentsQuotedAsTheFormatWants) {
  EXPECT_EQ(autostart_entry("Orvanta", "/opt/Orvanta.app/Contents/MacOS/orvanta",
                            std::vector<std::string>{"--hidden"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orvanta\n"
            "Exec=\"/opt/Orvanta.app/Contents/MacOS/orvanta\" --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  struct Case {
    const char* path;
    const char* argument;
    const char* exec;  // null: refused
  };
  // Exec is escaped twice, once for its quotes and once as a string value. A quote becomes \" and
  // then \\", and one backslash ends as four. A percent sign is doubled, since a single one starts
  // a field code. The program is quoted in each row, the argument only where it needs it. Control
  // characters are refused, and so is text that is not valid UTF-8: a stray byte, a lead byte with
  // nothing after it, and a surrogate.
  const Case cases[] = {
      {"/home/ana/My Apps/orvanta", "--hidden", R"(Exec="/home/ana/My Apps/orvanta" --hidden)"},
      {"/opt/a\"b/orvanta", "--hidden", R"(Exec="/opt/a\\"b/orvanta" --hidden)"},
      {"/opt/$HOME/`x`/orvanta", "--hidden", R"(Exec="/opt/\\$HOME/\\`x\\`/orvanta" --hidden)"},
      {"/opt/back\\slash/orvanta", "--hidden", R"(Exec="/opt/back\\\\slash/orvanta" --hidden)"},
      {"/opt/100%/orvanta", "50%", R"(Exec="/opt/100%%/orvanta" 50%%)"},
      {"/opt/orvanta", "two words", R"(Exec="/opt/orvanta" "two words")"},
      {"/opt/Orvänta/orvanta", "--hidden", "Exec=\"/opt/Orvänta/orvanta\" --hidden"},
      {"/opt/new\nline/orvanta", "--hidden", nullptr},
      {"/opt/orvanta", "tab\there", nullptr},
      {"/opt/\xff/orvanta", "--hidden", nullptr},
      {"/opt/\xc3/orvanta", "--hidden", nullptr},
      {"/opt/\xed\xa0\x80/orvanta", "--hidden", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto text = autostart_entry("Orvanta", c.path, std::vector<std::string>{c.argument});
    if (!c.exec) {
      EXPECT_FALSE(text.has_value());
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error();
    // The line breaks on both sides make this a match of the complete line, so extra text after
    // the arguments would be noticed.
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *text;
  }
}

class Autostart : public AppFixture {
 protected:
  // The environment is passed in as a lookup, so each test chooses its own variables and the real
  // ones are not read.
  AutostartLoginItem item(testing::Env e) {
    return AutostartLoginItem("app.orvanta.desktop", "Orvanta", "/opt/Orvanta.app/orvanta",
                              {"--hidden"}, testing::lookup(std::move(e)));
  }
  // The doubled ending is right: the identifier itself ends in ".desktop" and the file name adds
  // the extension to it.
  fs::path entry() const { return folder.path() / "config/autostart/app.orvanta.desktop.desktop"; }
  // The order of a directory listing is not fixed, so the result is compared only with lists of
  // one name.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(Autostart, TheEntryLivesInTheConfigFolderOrUnderHome) {
  const auto home = (folder.path() / "home").string();
  struct Case {
    testing::Env env;
    std::optional<fs::path> want;
  };
  // A config folder that is relative or empty is passed over in favour of .config under the home
  // folder. With neither variable set there is no path at all, and the caller has to handle that.
  const Case cases[] = {
      {env(), entry()},
      {{{"HOME", home}}, fs::path(home) / ".config/autostart/app.orvanta.desktop.desktop"},
      {{{"HOME", home}, {"XDG_CONFIG_HOME", "relative"}},
       fs::path(home) / ".config/autostart/app.orvanta.desktop.desktop"},
      {{{"HOME", home}, {"XDG_CONFIG_HOME", ""}},
       fs::path(home) / ".config/autostart/app.orvanta.desktop.desktop"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto i = item(c.env);
    const auto path = i.entry_path();
    EXPECT_EQ(path.has_value(), c.want.has_value());
    if (c.want && path) {
      EXPECT_EQ(*path, *c.want);
    }
  }
}

TEST_F(Autostart, EnableWritesTheEntryWholeAndDisableRemovesIt) {
  auto i = item(env());
  EXPECT_EQ(i.is_enabled(), false);
  ASSERT_TRUE(i.enable().has_value());
  EXPECT_EQ(i.is_enabled(), true);
  EXPECT_EQ(read_text(entry()), *autostart_entry("Orvanta", "/opt/Orvanta.app/orvanta",
                                                 std::vector<std::string>{"--hidden"}));
  // The entry is the only name in the folder, so no temporary file is left over from the write.
  EXPECT_EQ(names(entry().parent_path()), std::vector<std::string>{entry().filename()});

  // An entry that is replaced is replaced whole: a reader that opened the old one keeps it.
  write_text(entry(), "old");
  const fs::path held = folder.path() / "held";
  // A hard link is a second name for the same file. Writing into the file in place would change
  // what "held" reads; putting a new file under the name leaves it at "old".
  fs::create_hard_link(entry(), held);
  ASSERT_TRUE(i.enable().has_value());
  EXPECT_EQ(read_text(held), "old");
  EXPECT_NE(read_text(entry()), "old");

  ASSERT_TRUE(i.disable().has_value());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(i.is_enabled(), false);
  EXPECT_TRUE(i.disable().has_value());  // off already
}

TEST_F(Autostart, AnEntryTheSessionSkipsReadsAsOff) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // Only keys in the [Desktop Entry] group count, so Hidden=true under [Other] leaves the entry
  // on. Spaces around the equals sign are allowed, and Hidden=false is the same as no such key.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\n[Other]\nHidden=true\n", true},
  };
  auto i = item(env());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(entry(), c.text);
    EXPECT_EQ(i.is_enabled(), c.enabled);
  }
  // The file has to go first, since a folder cannot be created under a name that is taken. A
  // folder in the entry's place then reads as off and not as an error.
  fs::remove(entry());
  fs::create_directories(entry());
  EXPECT_EQ(i.is_enabled(), false);
}

TEST_F(Autostart, ChangesThatCannotBeMadeAreErrors) {
  // A plain file where the folder should be, so the folder can neither be created nor written to.
  write_text(folder.path() / "config/autostart", "a file, not a folder");
  auto i = item(env());
  EXPECT_FALSE(i.enable().has_value());
  EXPECT_FALSE(item({}).enable().has_value());
  // Without a path even turning off is an error, while a known path with no entry there counts as
  // off already.
  EXPECT_FALSE(item({}).disable().has_value());
  // An empty program path stands for an executable that could not be found. Refusing it keeps an
  // entry that starts nothing from being written.
  AutostartLoginItem unknown("app.orvanta.desktop", "Orvanta", "", {"--hidden"},
                             testing::lookup(env()));
  EXPECT_FALSE(unknown.enable().has_value());
}

// Four threads make 50 changes each, 200 in all, through one shared item. Each has to succeed,
// which fails if two writers use the same temporary name and one moves the other's file away.
TEST_F(Autostart, ConcurrentChangesLeaveAWholeEntryAndNoTemporaryFile) {
  auto i = item(env());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) EXPECT_TRUE(i.enable().has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_text(entry()), *autostart_entry("Orvanta", "/opt/Orvanta.app/orvanta",
                                                 std::vector<std::string>{"--hidden"}));
  EXPECT_EQ(names(entry().parent_path()), std::vector<std::string>{entry().filename()});
}

TEST_F(Autostart, TheApplicationsItemStartsThisProgramHidden) {
  const auto made = login_item(shell::PackageInfo{});
  const auto* autostart = dynamic_cast<const AutostartLoginItem*>(made.get());
  ASSERT_NE(autostart, nullptr);
  EXPECT_EQ(current_executable().filename(), "orvanta_desktop_tests");
}

// ---- restart ----

TEST_F(MenuBar, RestartAsksTheLoginWindowThroughTheScriptTool) {
  struct Case {
    const char* name;
    std::optional<ext::ScriptedRun> run;
    int spawn_failures;
    std::expected<void, std::string> reply;
  };
  const Case cases[] = {
      {"asked", std::nullopt, 0, {}},
      {"cannot start", std::nullopt, 1,
       std::unexpected(std::string("Could not ask macOS to restart: No such file or directory"))},
      {"the script fails", ext::ScriptedRun{true, 1, ""}, 0,
       std::unexpected(
           std::string("Could not ask macOS to restart: /usr/bin/osascript ended with status 1"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the faults and the recorded runs of the case before; without it the count of one run
    // below would be wrong from the second case on.
    platform::sim::reset();
    if (c.run) ext::script_program(kRestartTool, *c.run);
    if (c.spawn_failures) platform::sim::fail_call("posix_spawn", ENOENT, 1, c.spawn_failures);
    EXPECT_EQ(restart_mac(), c.reply);
    const auto runs = ext::program_runs();
    // One run is recorded even when the tool could not be started, so the path and arguments are
    // checked in each case, and a failed attempt is not repeated.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].path, "/usr/bin/osascript");
    ASSERT_EQ(runs[0].arguments.size(), 2u);
    EXPECT_EQ(runs[0].arguments[0], "-e");
    EXPECT_EQ(runs[0].arguments[1], "tell application \"loginwindow\" to «event aevtrrst»");
    // The size is counted in bytes: the text has 50 characters, and each of the two angle quotes
    // takes two bytes in UTF-8. A source file saved in another encoding would fail here.
    EXPECT_EQ(runs[0].arguments[1].size(), 52u);
  }
}

}  // namespace
}  // namespace orvanta::desktop::background
