// The main window: the bounds file's reader and writer, the restore rule over monitors and work
// areas, capture and save (one save at a time), setup with its failures and "--hidden", the
// appearance variable, the window-event hook, the menu and the chrome commands.
#include "window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "background.h"
#include "orvanta/platform/sim/extension_control.h"
#include "window_fixture.h"

namespace orvanta::desktop::window {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::Monitor;
using testing::AppFixture;
using testing::LogCapture;
using testing::read_text;
using testing::write_text;

// ---- the bounds file ----

TEST(BoundsFile, ReadsTheObjectAndTheArrayFormAndRefusesTheRest) {
  // The position must be written as a plain integer in the signed 32-bit range, while the size may
  // be any finite JSON number. So 10.0 and 1e1 are refused for x, yet 8e2 is read as a height of
  // 800. The array form has exactly four entries, in the order x, y, width, height.
  struct Case {
    const char* text;
    std::optional<Bounds> want;  // none: refused
  };
  const Bounds b{10, -20, 1200.5, 800.0};
  // Unknown keys are skipped even when one of them is repeated, as the two "z" entries show; only
  // a repeat of a key that is read is an error. A zero width or negative height still parses,
  // because a sensible size is the concern of the restore rule and not of the parser.
  const Case cases[] = {
      {R"({"x":10,"y":-20,"width":1200.5,"height":800})", b},
      {R"({"height":800,"width":1200.5,"y":-20,"x":10})", b},
      {R"({"x":10,"y":-20,"width":1200.5,"height":800,"screen":"left","z":[1,{"x":3}]})", b},
      {R"({"x":10,"y":-20,"width":1200.5,"height":800,"z":1,"z":2})", b},
      {R"([10,-20,1200.5,800])", b},
      {R"( [10, -20, 1200.5, 8e2] )", b},
      {R"({"x":2147483647,"y":-2147483648,"width":0,"height":-1})",
       Bounds{2147483647, -2147483648, 0.0, -1.0}},
      {R"({"x":-0,"y":0,"width":900,"height":600})", Bounds{0, 0, 900.0, 600.0}},
      // A repeated key: the parsed value would keep only the last one.
      {R"({"x":10,"x":11,"y":-20,"width":1200.5,"height":800})", std::nullopt},
      {R"({"x":10,"y":-20,"width":1200.5,"height":800,"height":900})", std::nullopt},
      {R"({"y":-20,"width":1200.5,"height":800})", std::nullopt},
      {R"({"x":10,"y":-20,"width":1200.5})", std::nullopt},
      {R"({"x":10.0,"y":-20,"width":1200.5,"height":800})", std::nullopt},
      {R"({"x":1e1,"y":-20,"width":1200.5,"height":800})", std::nullopt},
      {R"({"x":2147483648,"y":-20,"width":1200.5,"height":800})", std::nullopt},
      {R"({"x":10,"y":-2147483649,"width":1200.5,"height":800})", std::nullopt},
      {R"({"x":18446744073709551615,"y":0,"width":1,"height":1})", std::nullopt},
      {R"({"x":"10","y":-20,"width":1200.5,"height":800})", std::nullopt},
      {R"({"x":10,"y":-20,"width":null,"height":800})", std::nullopt},
      {R"({"x":10,"y":-20,"width":1e400,"height":800})", std::nullopt},
      {R"([10,-20,1200.5])", std::nullopt},
      {R"([10,-20,1200.5,800,1])", std::nullopt},
      {R"([10.5,-20,1200.5,800])", std::nullopt},
      {R"({"x":10,"y":-20,"width":1200.5,"height":800} x)", std::nullopt},
      {R"({"x":10,"y":-20,"width":1200.5,"height":800)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_bounds(c.text);
    // Refusals are checked only for being refused. The error text is not compared, so its wording
    // can change without touching this table.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(BoundsFile, WritesTheFourKeysInOrderAndReadsBackTheSame) {
  struct Case {
    Bounds bounds;
    const char* text;
  };
  // A whole number in width or height is written with its decimal part, 1120.0, while x and y are
  // bare integers, the one form the reader accepts for them. The second row puts both ends of the
  // signed range through the round trip.
  const Case cases[] = {
      {{320, 217, 1120.0, 720.0}, R"({"x":320,"y":217,"width":1120.0,"height":720.0})"},
      {{-2147483647 - 1, 2147483647, 900.25, 600.1},
       R"({"x":-2147483648,"y":2147483647,"width":900.25,"height":600.1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bounds_json(c.bounds), c.text);
    EXPECT_EQ(parse_bounds(bounds_json(c.bounds)), c.bounds);
  }
}

// ---- the restore rule ----

const Monitor kLeft{"left", {{0, 0}, {2880, 1800}}, {{0, 74}, {2880, 1726}}, 2.0};
// Each monitor is a name, the full screen, the work area and the scale, with both rectangles given
// as a corner and a size in physical pixels. This one starts at x 2880, where kLeft ends, so the
// two share an edge but no pixel.
const Monitor kRight{"right", {{2880, 0}, {1920, 1080}}, {{2880, 25}, {1920, 1055}}, 1.0};
// The work area is 1600 pixels high at scale 2, which leaves 800 points for a window.
const Monitor kTall{"tall", {{0, 0}, {3000, 1700}}, {{0, 100}, {3000, 1600}}, 2.0};
// At scale 1 this work area is 800 by 575, smaller than the 900 by 600 minimum in both directions.
const Monitor kTiny{"tiny", {{0, 0}, {800, 600}}, {{0, 25}, {800, 575}}, 1.0};
// A scale of 1.5 turns odd sizes in points into half pixels, which is what the rounding case
// needs.
const Monitor kOdd{"odd", {{0, 0}, {3000, 2000}}, {{0, 0}, {3000, 2000}}, 1.5};

// A saved position is in physical pixels and a saved size in logical points, so the size has to be
// multiplied by the monitor's scale before it can be compared with the work area. The corner is
// looked up in the work areas, not the full screens; if none holds it, the first monitor in the
// list is used.
TEST(RestoreRule, FitsTheSavedBoundsToTheMonitorThatHoldsTheirCorner) {
  struct Case {
    const char* name;
    Bounds saved;
    std::vector<Monitor> monitors;
    std::optional<Placement> want;
  };
  // For the detached monitor, 1000 by 700 points on kLeft are 2000 by 1400 pixels. The furthest
  // corner that keeps them inside is 2880 - 2000 = 880 and 74 + 1726 - 1400 = 400, so (6000, 500)
  // becomes (880, 400). On kOdd, 1001 points are 1501.5 pixels, cut to 1501, which gives 3000 -
  // 1501 = 1499; likewise 601 points become 901 pixels and 2000 - 901 = 1099.
  const Case cases[] = {
      {"fits as saved", {320, 217, 1120, 720}, {kLeft, kRight}, Placement{{320, 217}, {1120, 720}}},
      {"on the second monitor, at its scale",
       {3000, 100, 1000, 700},
       {kLeft, kRight},
       Placement{{3000, 100}, {1000, 700}}},
      {"the work area's left edge belongs to it",
       {2880, 25, 1000, 700},
       {kLeft, kRight},
       Placement{{2880, 25}, {1000, 700}}},
      {"too narrow, and taller than the work area at scale 2",
       {100, 200, 500, 5000},
       {kTall},
       Placement{{100, 100}, {900, 800}}},
      {"a monitor no longer attached: moved fully into the first",
       {6000, 500, 1000, 700},
       {kLeft, kRight},
       Placement{{880, 400}, {1000, 700}}},
      {"above and left of every screen",
       {-500, -500, 1000, 700},
       {kLeft, kRight},
       Placement{{0, 74}, {1000, 700}}},
      {"on the screen but under the menu bar",
       {100, 10, 1000, 700},
       {kRight, kLeft},
       Placement{{2880, 25}, {1000, 700}}},
      {"larger than the work area: at its top-left corner",
       {100, 100, 1000, 700},
       {kTiny},
       Placement{{0, 25}, {900, 600}}},
      {"the edges cut toward zero",
       {2999, 1999, 1001, 601},
       {kOdd},
       Placement{{1499, 1099}, {1001, 601}}},
      {"the corners of the signed range",
       {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 900,
        600},
       {kRight},
       Placement{{3900, 25}, {900, 600}}},
      {"no monitor", {0, 0, 1000, 700}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the minimum size and the work area conflict, the minimum wins. On kTiny the width is
    // held at 900 although just 800 pixels exist, and the window is then pinned to the top-left
    // corner so that its overflow goes right and down.
    EXPECT_EQ(restore_placement(c.saved, c.monitors), c.want);
  }
}

// ---- setup, restore and capture in the application ----

class MainWindow : public AppFixture {
 protected:
  // Starts the application the way the program would: setup runs as the builder's hook and the
  // window-event hook is attached, so later moves and resizes reach the recorded bounds. The
  // environment is replaced by the fixture's, whatever the caller put in the options. Tests that
  // need to see setup fail call it directly instead.
  shell::App start(SetupOptions options = {}) {
    options.env = testing::lookup(env());
    shell::Builder builder;
    builder.setup([options](const shell::App& a) { return setup(a, options); });
    builder.on_window_event(on_window_event);
    auto app = build(std::move(builder));
    auto started = app.start({});
    EXPECT_TRUE(started.has_value()) << started.error();
    pump(app);
    return app;
  }
  // The window is dereferenced unchecked, so this must not be called on an application built
  // without "main".
  static shell::Window main(const shell::App& app) { return *app.get_window("main"); }
  // Reads the bounds held in memory, not the file. The state is dereferenced unchecked, so call it
  // after setup has run.
  static std::optional<Bounds> recorded(const shell::App& app) {
    return app.state<WindowState>()->bounds();
  }
};

TEST_F(MainWindow, WithoutAFileOpensAtTheConfiguredSizeAndRecordsIt) {
  const auto app = start();
  const auto w = main(app);
  EXPECT_EQ(w.is_visible(), true);
  // The window reports physical pixels: 1120 by 720 points at the default screen's scale of 2. The
  // recorded bounds below keep the size in points but the position in pixels.
  EXPECT_EQ(w.inner_size(), (shell::PhysicalSize{2240, 1440}));
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Regular);
  EXPECT_EQ(recorded(app), (Bounds{320, 217, 1120.0, 720.0}));
  EXPECT_EQ(app.state<WindowState>()->path(), bounds_file());
  EXPECT_FALSE(fs::exists(bounds_file()));  // nothing is written until a close or an exit
}

TEST_F(MainWindow, RestoresTheSavedBoundsBeforeTheFirstShow) {
  // A height of 5000 on the default screen's 1726-pixel work area at scale 2 comes back as 863.
  write_text(bounds_file(), R"({"x":100,"y":200,"width":500,"height":5000})");
  const auto app = start();
  const auto w = main(app);
  // At full height there is no room to move down: 74 + 1726 - 2 * 863 = 74, so the saved y of 200
  // is pulled up. The width of 500 is raised to 900 points, 1800 pixels.
  EXPECT_EQ(w.outer_position(), (shell::PhysicalPosition{100, 74}));
  EXPECT_EQ(w.inner_size(), (shell::PhysicalSize{1800, 1726}));
  EXPECT_EQ(recorded(app), (Bounds{100, 74, 900.0, 863.0}));
  EXPECT_EQ(w.is_visible(), true);
}

// The two kinds of failure are treated differently. A file that is absent or cannot be parsed is
// passed over in silence, while a failing monitor or window call leaves one warning.
TEST_F(MainWindow, UnreadableFilesAndFailedWindowCallsKeepTheConfiguredGeometry) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<shell::WindowOp> failing;
    bool monitors_fail;
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
    bool warned;
  };
  // At scale 2 this takes 2000 by 1400 pixels from (100, 300), which ends at (2100, 1700) inside
  // the default work area. The rule therefore leaves it unchanged, and a geometry other than the
  // expected one can come only from the failures set up below.
  const char* good = R"({"x":100,"y":300,"width":1000,"height":700})";
  const Case cases[] = {
      {"no file", nullptr, std::nullopt, false, {320, 217}, {2240, 1440}, false},
      {"not JSON", "{", std::nullopt, false, {320, 217}, {2240, 1440}, false},
      {"a key missing",
       R"({"x":1,"y":2,"width":1000})",
       std::nullopt,
       false,
       {320, 217},
       {2240, 1440},
       false},
      {"the monitors cannot be listed", good, std::nullopt, true, {320, 217}, {2240, 1440}, true},
      {"the move fails: no resize either",
       good,
       shell::WindowOp::SetPosition,
       false,
       {320, 217},
       {2240, 1440},
       true},
      {"the resize fails: the move stays",
       good,
       shell::WindowOp::SetSize,
       false,
       {100, 300},
       {2240, 1440},
       true},
      {"all goes well", good, std::nullopt, false, {100, 300}, {2000, 1400}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one bounds file, so the one left by the previous case has to go first.
    fs::remove(bounds_file());
    if (c.file) write_text(bounds_file(), c.file);
    LogCapture logs;
    auto app = build();
    const auto w = main(app);
    if (c.failing) w.fail(*c.failing, "the window server said no");
    if (c.monitors_fail) app.fail_monitors("no displays");
    // Called directly on an application whose setup has not run, so the log holds nothing but what
    // the restore itself says.
    restore(w, bounds_file());
    // The injected failures must be lifted before the window is asked for its geometry.
    w.clear_failures();
    EXPECT_EQ(w.outer_position(), c.position);
    EXPECT_EQ(w.inner_size(), c.size);
    const auto messages = logs.messages();
    if (c.warned) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].starts_with("Could not restore window bounds: ")) << messages[0];
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST_F(MainWindow, SetupFailuresEndStartUpWithTheirText) {
  struct Case {
    const char* name;
    bool without_main;
    std::optional<shell::WindowOp> failing;
    bool without_home;
    const char* error;
  };
  // Theme and show fail with the same injected text on purpose: setup has to hand the shell's
  // message back unchanged, with nothing put in front of it.
  const Case cases[] = {
      {"no main window", true, std::nullopt, false, "Main window is missing"},
      {"the theme cannot be set", false, shell::WindowOp::SetTheme, false, "no theme today"},
      {"no config directory", false, std::nullopt, true,
       "Could not find the app config directory: neither XDG_CONFIG_HOME nor HOME is set"},
      {"the first show fails", false, shell::WindowOp::Show, false, "no theme today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = shell::application_context();
    // Dropping the windows from the context, rather than closing one later, gives an application
    // that never had a main window.
    if (c.without_main) context.windows.clear();
    shell::Builder builder;
    shell::BuildOptions options;
    options.env = testing::lookup(c.without_home ? testing::Env{} : env());
    builder.options(options);
    auto app = std::move(*builder.build(std::move(context)));
    // The failure is planted between build and setup, so it strikes the calls that setup makes.
    if (c.failing) app.get_window("main")->fail(*c.failing, "no theme today");
    SetupOptions setup_options;
    // Setup looks up variables through its own options, so the empty environment has to be passed
    // here as well as to the builder.
    setup_options.env = options.env;
    setup_options.arguments = std::vector<std::string>{};
    EXPECT_EQ(setup(app, setup_options), std::unexpected(std::string(c.error)));
  }
}

TEST_F(MainWindow, StartedHiddenStaysInTheMenuBar) {
  const auto app = start({.arguments = std::vector<std::string>{"--hidden"}});
  EXPECT_EQ(main(app).is_visible(), false);
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Accessory);
  EXPECT_FALSE(background::window_visible(app));
  ASSERT_TRUE(app.menu().has_value());
  // The geometry is recorded although the window was not shown, so a later save has something to
  // write.
  EXPECT_TRUE(recorded(app).has_value());
}

TEST(Appearance, OnlyTheExactWordsForceATheme) {
  struct Case {
    std::optional<std::string> value;
    std::optional<shell::Theme> want;
  };
  // The comparison is exact, with no trimming and no folding of case. The literal with \xff is
  // split in two because a hex escape takes in all hex digits that follow it, and the d and a of
  // "dark" are such digits.
  const Case cases[] = {
      {"dark", shell::Theme::Dark},
      {"light", shell::Theme::Light},
      {"Dark", std::nullopt},
      {"LIGHT", std::nullopt},
      {"dark ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xff"
       "dark",
       std::nullopt},
      {"auto", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(appearance_theme(c.value), c.want);
  }
}

TEST_F(MainWindow, TheVariableForcesTheThemeOrLeavesItToTheSystem) {
  struct Case {
    const char* value;
    std::optional<shell::Theme> forced;
  };
  const Case cases[] = {
      {"dark", shell::Theme::Dark}, {"Dark", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A copy of the fixture's environment, so that a value set for one case does not carry over
    // into the next.
    auto e = env();
    if (c.value) e["ORVANTA_APPEARANCE"] = c.value;
    auto app = build();
    ASSERT_TRUE(setup(app, {testing::lookup(e), std::vector<std::string>{}}).has_value());
    // Both system themes are tried because one alone proves little: a forced dark window and one
    // that follows a dark system look the same. Under a light system they differ.
    for (const auto system : {shell::Theme::Light, shell::Theme::Dark}) {
      app.set_system_theme(system);
      EXPECT_EQ(main(app).theme(), c.forced.value_or(system));
    }
  }
}

TEST_F(MainWindow, OnlyQualifyingGeometryIsRecorded) {
  const auto app = start();
  const auto w = main(app);
  const auto page = testing::listen_all(app, w);
  // The configured minimum aside, so that sizes the rule refuses can happen at all.
  ASSERT_TRUE(w.set_min_size(std::nullopt).has_value());
  // At scale 2 this window is 2000 by 1400 pixels. It gives a known good record, distinct from the
  // one made at start-up, against which each refused change is compared.
  ASSERT_TRUE(w.set_position(shell::PhysicalPosition{50, 80}).has_value());
  ASSERT_TRUE(w.set_size(shell::LogicalSize{1000, 700}).has_value());
  pump(app);
  const Bounds good{50, 80, 1000.0, 700.0};
  ASSERT_EQ(recorded(app), good);

  // Each case pairs a change that must not be recorded with the steps that lead back to the good
  // geometry. The lambdas hold the local window by reference, so they must not outlive this test.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"880 points wide",
       [&] {
         (void)w.set_size(shell::LogicalSize{880, 700});
       },
       [&] {
         (void)w.set_size(shell::LogicalSize{1000, 700});
       }},
      {"599 points high",
       [&] {
         (void)w.set_size(shell::LogicalSize{1000, 599});
       },
       [&] {
         (void)w.set_size(shell::LogicalSize{1000, 700});
       }},
      {"maximised", [&] { (void)w.maximize(); }, [&] { (void)w.unmaximize(); }},
      {"full screen", [&] { (void)w.set_fullscreen(true); },
       [&] { (void)w.set_fullscreen(false); }},
      {"minimised, then moved",
       [&] {
         (void)w.minimize();
         (void)w.set_position(shell::PhysicalPosition{60, 90});
       },
       [&] {
         (void)w.unminimize();
         (void)w.set_position(shell::PhysicalPosition{50, 80});
       }},
      {"the position cannot be read",
       [&] {
         // The failure is set before the move, so the handler meets it when it asks for the
         // position. The undo lifts it before moving back, otherwise the return to the good
         // geometry could not be recorded either.
         w.fail(shell::WindowOp::OuterPosition, "gone");
         (void)w.set_position(shell::PhysicalPosition{70, 90});
       },
       [&] {
         w.clear_failures();
         (void)w.set_position(shell::PhysicalPosition{50, 80});
       }},
      {"the scale cannot be read",
       [&] {
         // Without the scale the pixel size cannot be turned into points, so the earlier record
         // has to stay even though 1100 by 700 would qualify.
         w.fail(shell::WindowOp::ScaleFactor, "gone");
         (void)w.set_size(shell::LogicalSize{1100, 700});
       },
       [&] {
         w.clear_failures();
         (void)w.set_size(shell::LogicalSize{1000, 700});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->clear();
    c.change();
    pump(app);
    // An unqualified geometry leaves the last good one in place; it does not clear the record.
    EXPECT_EQ(recorded(app), good);
    // The page hears of every move and resize all the same.
    EXPECT_FALSE(page->events().empty());
    for (const auto& e : page->events()) EXPECT_EQ(e, "window-chrome-changed null");
    c.undo();
    pump(app);
    EXPECT_EQ(recorded(app), good);
  }

  // A query that fails counts as "not full screen": the geometry is recorded.
  w.fail(shell::WindowOp::IsFullscreen, "unknown");
  // 1200 by 800 differs from the good bounds, so the check below passes only if this resize was
  // really recorded.
  ASSERT_TRUE(w.set_size(shell::LogicalSize{1200, 800}).has_value());
  pump(app);
  EXPECT_EQ(recorded(app), (Bounds{50, 80, 1200.0, 800.0}));
}

// ---- save ----

TEST_F(MainWindow, SavesWriteTheFileThroughARename) {
  const auto app = start();
  const auto state = app.state<WindowState>();
  state->save();
  EXPECT_EQ(read_text(bounds_file()), R"({"x":320,"y":217,"width":1120.0,"height":720.0})");
  // The text goes to a temporary file beside the target, which is then renamed over it. A
  // temporary file still present would mean that the last step did not happen.
  EXPECT_FALSE(fs::exists(config_dir() / "window-bounds.json.tmp"));
}

TEST_F(MainWindow, AFailedSaveWarnsAndLeavesThePreviousFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool previous_kept;
  };
  // The cases break the save at different steps: the folder cannot be made or used, the finished
  // file cannot be renamed over a folder that is not empty, and the temporary file cannot be
  // opened. Only the last has earlier text to protect, hence its true.
  const Case cases[] = {
      {"the folder is a file",
       [](const fs::path& file) {
         fs::remove_all(file.parent_path());
         write_text(file.parent_path(), "x");
       },
       false},
      {"the file is a folder: the rename fails",
       [](const fs::path& file) { fs::create_directories(file / "inside"); }, false},
      {"the temporary file is a folder",
       [](const fs::path& file) {
         write_text(file, "previous");
         // Replacing ".json" with "json.tmp" gives window-bounds.json.tmp, since replace_extension
         // adds the dot itself. It must match the temporary name that the save uses, or this case
         // no longer blocks anything. The path is copied because the call changes it in place.
         fs::create_directories(fs::path(file).replace_extension("json.tmp") / "inside");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder.path() / c.name / "window-bounds.json";
    fs::create_directories(file.parent_path());
    c.arrange(file);
    auto app = build();
    // A state of its own, pointed at this case's folder and filled by hand. Without a capture
    // there would be nothing to save, and so no failure to report.
    const WindowState state(file);
    state.capture(main(app));
    // Capturing starts after the arrangement, so the single expected message can come only from
    // the save.
    LogCapture logs;
    state.save();
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Could not remember window bounds: ")) << messages[0];
    if (c.previous_kept) {
      EXPECT_EQ(read_text(file), "previous");
    }
  }
}

TEST_F(MainWindow, SavesFromManyThreadsNeverInterleave) {
  const auto app = start();
  const auto w = main(app);
  const auto state = app.state<WindowState>();
  LogCapture logs;
  std::atomic<bool> stop{false};
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&] {
      // The count puts a limit on the work of each thread, and the flag ends it sooner once the
      // main loop is done.
      for (int k = 0; k < 300 && !stop.load(); ++k) state->save();
    });
  }
  // The main thread keeps changing the bounds and saving as a close would; every file it reads
  // back is whole.
  std::optional<std::string> torn;
  // Keep ASSERT out of the code between here and the joins. It would return from the test, and
  // destroying a thread that is still joinable ends the whole process.
  for (int i = 0; i < 200 && !torn; ++i) {
    (void)w.set_size(shell::LogicalSize{900.0 + i, 600.0 + i});
    // Captured directly, without waiting for the resize event to be pumped, so each round saves a
    // new size while the other threads are writing.
    state->capture(w);
    state->save();
    // The offending text is kept and stops the loop; it is reported after the threads are joined.
    if (const auto text = read_text(bounds_file()); !parse_bounds(text)) torn = text;
  }
  stop = true;
  for (auto& t : savers) t.join();
  EXPECT_FALSE(torn.has_value()) << *torn;
  // With the other threads joined no save can come after this one, so the file must hold the last
  // capture. The loop ended at i = 199, which gives 900 + 199 = 1099 and 600 + 199 = 799; only the
  // size was changed, so the position is still the configured one.
  state->save();
  EXPECT_EQ(parse_bounds(read_text(bounds_file())), (Bounds{320, 217, 1099.0, 799.0}));
  EXPECT_TRUE(logs.messages().empty()) << logs.messages().front();
  EXPECT_FALSE(fs::exists(config_dir() / "window-bounds.json.tmp"));
}

// ---- the window-event hook ----

TEST_F(MainWindow, ACloseFromAnyWindowHidesTheMainWindowAndSaves) {
  for (const char* label : {"main", "panel"}) {
    SCOPED_TRACE(label);
    // Without this the second round would restore from the first round's file, and a save that did
    // nothing would go unnoticed.
    fs::remove(bounds_file());
    const auto app = start();
    ASSERT_TRUE(background::setup_tray(app).has_value());
    pump(app);
    // Listening starts after the pump, so that events from start-up do not mix with those of the
    // close.
    const auto page = testing::listen_all(app, main(app));
    const auto closing = *app.get_window(label);
    ASSERT_TRUE(closing.close().has_value());
    pump(app);
    // Both windows live on; the main one is hidden and the Dock icon gone.
    ASSERT_TRUE(app.get_window("main").has_value());
    ASSERT_TRUE(app.get_window("panel").has_value());
    EXPECT_EQ(main(app).is_visible(), false);
    EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Accessory);
    EXPECT_FALSE(app.exited());
    EXPECT_EQ(read_text(bounds_file()), R"({"x":320,"y":217,"width":1120.0,"height":720.0})");
    const auto sent = page->sent();
    // An ASSERT, because the next line reads the first entry and needs it to exist.
    ASSERT_EQ(page->events(), std::vector<std::string>{"window-visibility false"});
    EXPECT_TRUE(sent[0].main_visible);  // told before it is hidden
  }
}

TEST_F(MainWindow, ACloseWithNothingRecordedWritesNothing) {
  auto app = build();
  // With the scale unreadable, setup still succeeds but its first capture records nothing.
  main(app).fail(shell::WindowOp::ScaleFactor, "unknown");
  ASSERT_TRUE(setup(app, {testing::lookup(env()), std::vector<std::string>{}}).has_value());
  ASSERT_FALSE(recorded(app).has_value());
  // The window can be read again before the close, yet no file appears: a close saves what was
  // recorded earlier and does not take a new reading.
  main(app).clear_failures();
  window::on_window_event(main(app), shell::window_event::CloseRequested{});
  EXPECT_FALSE(fs::exists(bounds_file()));
  EXPECT_EQ(main(app).is_visible(), false);
}

TEST_F(MainWindow, TheHookSendsThemeAndChromeChangesAndIgnoresTheRest) {
  const auto app = start();
  ASSERT_TRUE(background::setup_tray(app).has_value());
  pump(app);
  const auto page = testing::listen_all(app, main(app));
  const auto panel = *app.get_window("panel");

  app.set_system_theme(shell::Theme::Dark);
  pump(app);
  // One event for each window that follows the system, the panel's included.
  ASSERT_FALSE(page->events().empty());
  for (const auto& e : page->events()) EXPECT_EQ(e, "window-theme-changed \"dark\"");

  // The panel's resizes reach the page, but a panel is never remembered as the window.
  page->clear();
  // The panel's resize must not replace this value, or the next start would open the main window
  // at the panel's size.
  const auto before = recorded(app);
  background::fit_menu_panel(app, 400);
  pump(app);
  EXPECT_EQ(page->events(), std::vector<std::string>{"window-chrome-changed null"});
  EXPECT_EQ(recorded(app), before);

  page->clear();
  main(app).raise(shell::window_event::Focused{false});
  main(app).raise(shell::window_event::ScaleFactorChanged{1.0, {}});
  pump(app);
  EXPECT_TRUE(page->events().empty());
}

TEST_F(MainWindow, BeforeSetupTheHookDoesNothing) {
  auto app = build();
  const auto page = testing::listen_all(app, main(app));
  // The hook is called by hand because this application was built without it. Events may arrive
  // before the state exists, and it has to let them pass.
  window::on_window_event(main(app), shell::window_event::Resized{});
  shell::window_event::CloseRequested close;
  window::on_window_event(main(app), close);
  EXPECT_TRUE(page->events().empty());
  // An unprevented close takes its normal course. Holding the window back is right only once setup
  // has finished.
  EXPECT_FALSE(close.close_prevented());
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Regular);
}

// ---- the menu ----

std::string describe(const shell::MenuItem& item) {
  using shell::StandardItem;
  // A plain item shows as id=text, such as "repository=Orvanta on GitHub", so that a changed id
  // fails the test as well as a changed label.
  if (item.kind == shell::MenuItem::Kind::Plain) return item.id + "=" + item.text.value_or("");
  if (item.kind == shell::MenuItem::Kind::Submenu) {
    std::string out = item.text.value_or("") + ":";
    // Submenus are written recursively, each item after a space, which turns a whole menu into one
    // line that can be compared.
    for (const auto& i : item.items) out += " " + describe(i);
    return out;
  }
  // Indexed by the numeric value of StandardItem, so the names must stay in the order of that
  // enum. An enumerator added in the middle shifts the names after it, and one without an entry
  // here reads past the end.
  constexpr const char* kNames[] = {
      "About",      "-",        "Hide",     "HideOthers",  "ShowAll", "Quit",
      "Undo",       "Redo",     "Cut",      "Copy",        "Paste",   "SelectAll",
      "FullScreen", "Minimize", "Maximize", "CloseWindow", "Services"};
  std::string out = kNames[static_cast<int>(item.standard)];
  // A label is added only where the menu sets one itself, as in "About(About Orvanta)"; items with
  // the system's wording show their bare name.
  if (item.text) out += "(" + *item.text + ")";
  return out;
}

TEST(Menu, HasItsSubmenusAndItemsInOrder) {
  const shell::PackageInfo package;
  const auto m = menu(package);
  std::vector<std::string> got;
  for (const auto& item : m.items) got.push_back(describe(item));
  const std::vector<std::string> want = {
      "Orvanta: About(About Orvanta) - Hide HideOthers ShowAll - Quit",
      "Edit: Copy SelectAll",
      "View: FullScreen",
      "Window: Minimize Maximize - CloseWindow",
      "Help: repository=Orvanta on GitHub",
  };
  EXPECT_EQ(got, want);
  const auto& about = m.items[0].items[0];
  ASSERT_TRUE(about.about_metadata.has_value());
  // The metadata is compared as a whole, so a further field filled in by the menu has to be added
  // here too.
  shell::AboutMetadata expected;
  expected.name = "Orvanta";
  expected.version = "0.2.1";
  EXPECT_EQ(*about.about_metadata, expected);
}

TEST_F(MainWindow, TheRepositoryItemOpensTheProjectPageByAbsolutePath) {
  namespace ext = platform::sim::extensions;
  struct Case {
    const char* name;
    std::optional<ext::ScriptedRun> run;
    int spawn_failures;
    const char* warning;
  };
  const Case cases[] = {
      {"opens", std::nullopt, 0, nullptr},
      {"open cannot start", std::nullopt, 1,
       "Could not open project help: No such file or directory"},
      {"open fails", ext::ScriptedRun{true, 1, ""}, 0,
       "Could not open project help: /usr/bin/open ended with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the programs run and the failures set by the previous case; the count of one run
    // below depends on it.
    platform::sim::reset();
    if (c.run) ext::script_program("/usr/bin/open", *c.run);
    // ENOENT is the error whose system text, "No such file or directory", ends the expected
    // warning.
    if (c.spawn_failures) platform::sim::fail_call("posix_spawn", ENOENT, 1, c.spawn_failures);
    LogCapture logs;
    const auto app = start();
    // An unknown id must start nothing. The check for exactly one run covers this click as well as
    // the next.
    app.click_menu_item("another");
    app.click_menu_item(kRepositoryItem);
    pump(app);
    // The run goes on in the blocking pool; wait for it to be asked and answered (a bound
    // against a hang only: on a loaded machine the pool may take its time).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool asked = !ext::program_runs().empty();
      // The run is listed before its outcome is logged, so a case that expects a warning has to
      // wait for both.
      if (asked && (!c.warning || !logs.messages().empty())) break;
      std::this_thread::sleep_for(1ms);
    }
    const auto runs = ext::program_runs();
    // A spawn that fails is counted as a run too, which is why one is expected in all three cases.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].path, "/usr/bin/open");
    EXPECT_EQ(runs[0].arguments, std::vector<std::string>{kProjectPage});
    if (c.warning) {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.warning});
    }
  }
}

// ---- chrome ----

TEST_F(MainWindow, ChromeReportsThemeAndFullScreenAndToggleFlipsIt) {
  const auto app = start();
  const auto w = main(app);
  ASSERT_TRUE(w.set_theme(shell::Theme::Dark).has_value());
  EXPECT_EQ(window_chrome(w), (ChromeInfo{"macos", "dark", false}));
  EXPECT_EQ(window_chrome(w)->to_text(),
            R"({"platform":"macos","theme":"dark","fullscreen":false})");
  // The toggle answers with the new state and not the one it found: true on entering full screen,
  // false on leaving it.
  EXPECT_EQ(toggle_fullscreen(w), true);
  EXPECT_EQ(window_chrome(w), (ChromeInfo{"macos", "dark", true}));
  EXPECT_EQ(toggle_fullscreen(w), false);
  EXPECT_EQ(w.is_fullscreen(), false);
  // Removing the forced theme hands the window back to the system's, which is light here, so the
  // report must follow the window and not the last value set.
  ASSERT_TRUE(w.set_theme(std::nullopt).has_value());
  EXPECT_EQ(window_chrome(w)->theme, "light");
}

TEST_F(MainWindow, ChromeErrorsAreTheShellsText) {
  struct Case {
    shell::WindowOp failing;
    bool chrome_fails;
    bool toggle_fails;
  };
  // Reading the chrome needs the theme and the full-screen state; toggling needs the full-screen
  // state and the call that sets it. A failed full-screen query therefore breaks both.
  const Case cases[] = {
      {shell::WindowOp::Theme, true, false},
      {shell::WindowOp::IsFullscreen, true, true},
      {shell::WindowOp::SetFullscreen, false, true},
  };
  const auto app = start();
  const auto w = main(app);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failing));
    w.fail(c.failing, "the window is busy");
    const auto chrome = window_chrome(w);
    const auto toggled = toggle_fullscreen(w);
    // Lifted before the checks, since the full-screen query used below is one of the calls made to
    // fail.
    w.clear_failures();
    EXPECT_EQ(chrome.has_value(), !c.chrome_fails);
    if (c.chrome_fails) {
      EXPECT_EQ(chrome.error(), "the window is busy");
    }
    EXPECT_EQ(toggled.has_value(), !c.toggle_fails);
    if (c.toggle_fails) {
      EXPECT_EQ(toggled.error(), "the window is busy");
    }
    // Each case starts out of full screen, so a toggle that worked leaves it on and one that
    // failed leaves it off. The next line restores that starting point for the following case.
    EXPECT_EQ(w.is_fullscreen(), !c.toggle_fails);
    ASSERT_TRUE(w.set_fullscreen(false).has_value());
  }
}

}  // namespace
}  // namespace orvanta::desktop::window
