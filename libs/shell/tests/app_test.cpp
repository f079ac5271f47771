// The builder's registry, the setup step before any command, dispatch order on the main thread,
// exactly-once replies, unknown commands, capabilities and the run events of an exit.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/shell/app.h"

namespace orvanta::shell {
namespace {

using testing::Answers;
using testing::build;
using testing::call;

// Two distinct types, because the registry looks values up by type rather than by a key.
struct Counter {
  int value = 0;
};
struct Name {
  std::string text;
};

// A second value of a type already held is refused both in the builder and on the running
// application: Counter{2} is ignored and Counter{3} makes manage() return false, so the value
// stays 1.
TEST(ShellRegistry, KeepsTheFirstValueOfEachType) {
  const App app = build(Builder().manage(Counter{1}).manage(Name{"first"}).manage(Counter{2}));
  ASSERT_NE(app.state<Counter>(), nullptr);
  EXPECT_EQ(app.state<Counter>()->value, 1);
  EXPECT_FALSE(app.manage(Counter{3}));
  EXPECT_EQ(app.state<Counter>()->value, 1);
  EXPECT_EQ(app.state<Name>()->text, "first");

  // A type that was never registered reads as null until its first manage(), which may come after
  // the build.
  struct Later {
    int value;
  };
  EXPECT_EQ(app.state<Later>(), nullptr);
  EXPECT_TRUE(app.manage(Later{7}));
  EXPECT_FALSE(app.manage(Later{8}));
  EXPECT_EQ(app.state<Later>()->value, 7);
}

// Covers the two ways a call can be early: "before" is queued ahead of start(), "during" arrives
// from another thread inside the setup step. Both have to wait, and then run in the order they
// arrived.
TEST(ShellSetup, CallsThatArriveEarlyWaitForTheSetupStep) {
  std::vector<std::string> order;
  Answers answers;
  std::optional<App> handle;
  Builder builder;
  builder
      .setup([&](const App& app) -> std::expected<void, std::string> {
        // A call from another thread while the setup step runs is not dispatched meanwhile.
        std::thread([&] { app.invoke(call("during", "main", answers.resolver())); }).join();
        app.run_pending();  // the loop does not turn inside the setup step
        order.push_back("setup");
        return {};
      })
      .invoke_handler([&](Invoke& c) {
        order.push_back(c.command);
        c.resolver.resolve(nullptr);
        return true;
      });
  const App app = build(std::move(builder));
  app.invoke(call("before", "main", answers.resolver()));
  app.run_pending();  // not started: nothing runs
  EXPECT_TRUE(order.empty());

  // start() runs the setup step itself but leaves the queued calls alone; it takes the next
  // run_pending() to dispatch them.
  ASSERT_TRUE(app.start({}).has_value());
  EXPECT_EQ(order, std::vector<std::string>{"setup"});
  app.run_pending();
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "before", "during"}));
}

// The call is queued before the run, so it is still pending when setup fails. The run returns the
// setup's own text as its error, no Ready event is raised, and the caller still gets the
// dropped-reply error rather than silence.
TEST(ShellSetup, AFailedSetupEndsTheRunWithItsTextAndDispatchesNothing) {
  Answers answers;
  int dispatched = 0;
  bool ready = false;
  Builder builder;
  builder
      .setup([](const App&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Main window is missing"));
      })
      .invoke_handler([&](Invoke&) { return ++dispatched, true; });
  const App app = build(std::move(builder));
  app.invoke(call("get_settings", "main", answers.resolver()));
  const auto run = app.run([&](const App&, const RunEvent& e) {
    ready = ready || std::holds_alternative<run_event::Ready>(e);
  });
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "Main window is missing");
  EXPECT_EQ(dispatched, 0);
  EXPECT_FALSE(ready);
  EXPECT_EQ(answers.last(), std::string("error: ") + Resolver::kDroppedReply);
}

// The blocking loop on this thread; calls come from other threads in a known order, and the
// last one quits.
TEST(ShellDispatch, CallsRunOnTheMainThreadInArrivalOrder) {
  std::vector<int> seen;
  std::atomic<bool> all_on_main{true};
  // The handler is written before the application exists, so it reaches it through this pointer.
  // It is set before the calling thread starts, and so before any call can arrive.
  const App* handle = nullptr;
  Builder builder;
  builder.invoke_handler([&](Invoke& c) {
    all_on_main = all_on_main && handle->on_main_thread();
    seen.push_back(std::get<nlohmann::json>(c.body).at("n").get<int>());
    c.resolver.resolve(nullptr);
    return true;
  });
  const App app = build(std::move(builder));
  handle = &app;
  Answers answers;
  // A single calling thread makes the arrival order certain: n runs from 0 to 49, and the exit
  // request comes after the last call. All 50 calls must therefore be answered before the run
  // ends.
  std::thread caller([&] {
    for (int n = 0; n < 50; ++n) {
      app.invoke(call("count", "main", answers.resolver(), {{"n", n}}));
    }
    app.exit(0);
  });
  const auto code = app.run({});
  // The join must come before the thread object is destroyed, as destroying a joinable std::thread
  // ends the process.
  caller.join();
  ASSERT_TRUE(code.has_value());
  std::vector<int> expected(50);
  for (int n = 0; n < 50; ++n) expected[n] = n;
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(all_on_main);
  EXPECT_EQ(answers.all().size(), 50u);
}

// ran takes the value of on_main_thread(), so the test passes only if the block was run at all and
// also ran on the main thread.
TEST(ShellDispatch, TheLoopRunsThePlatformsMainQueue) {
  const App app = build();
  ASSERT_TRUE(app.start({}).has_value());
  bool ran = false;
  platform::main_queue_async([&] { ran = app.on_main_thread(); });
  app.run_pending();
  EXPECT_TRUE(ran);
}

// A handler declines a call by returning false without using the resolver; the application then
// answers with an error that repeats the command exactly as it was sent, capitals included.
TEST(ShellDispatch, UnhandledCallsAreNotFound) {
  struct Case {
    const char* command;
    bool handler_takes_it;
    const char* answer;
  };
  const Case cases[] = {
      {"get_settings", true, "null"},
      {"get_Settings", false, "error: Command get_Settings not found"},
      {"get_setting", false, "error: Command get_setting not found"},
      {"shell:event.emit", false, "error: Command shell:event.emit not found"},
  };
  // Each case gets its own application and answer list, so an answer from one row cannot satisfy
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Answers answers;
    Builder builder;
    builder.invoke_handler([&](Invoke& i) {
      if (!c.handler_takes_it) return false;
      i.resolver.resolve(nullptr);
      return true;
    });
    const App app = build(std::move(builder));
    ASSERT_TRUE(app.start({}).has_value());
    app.invoke(call(c.command, "main", answers.resolver()));
    app.run_pending();
    EXPECT_EQ(answers.last(), c.answer);
  }

  // Without any dispatcher every application command is unknown.
  Answers answers;
  const App app = build();
  ASSERT_TRUE(app.start({}).has_value());
  app.invoke(call("app_version", "panel", answers.resolver()));
  app.run_pending();
  EXPECT_EQ(answers.last(), "error: Command app_version not found");
}

// An exception from the handler is caught and turned into a rejection made of the command's name
// and the exception's text. The count of 1 shows that releasing the unused resolver afterwards
// adds no second answer.
TEST(ShellDispatch, AFailingDispatcherStillAnswersOnce) {
  Answers answers;
  Builder builder;
  builder.invoke_handler([](Invoke&) -> bool { throw std::runtime_error("boom"); });
  const App app = build(std::move(builder));
  ASSERT_TRUE(app.start({}).has_value());
  app.invoke(call("set_away", "main", answers.resolver()));
  app.run_pending();
  ASSERT_EQ(answers.all().size(), 1u);
  EXPECT_EQ(answers.last(), "error: The command set_away failed: boom");
}

// The first answer wins, whichever kind it is, and later ones are ignored. A resolver that goes
// away unanswered sends the dropped-reply error by itself.
TEST(ShellResolver, AnswersExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(const Resolver&)> act;
    std::string answer;
  };
  // Answers are compared as text: JSON values appear in their JSON form, so the string yes keeps
  // its quotes while 1 has none. Rejections start with "error: ", and byte answers read just
  // "bytes".
  const Case cases[] = {
      {"dropped", [](const Resolver&) {}, std::string("error: ") + Resolver::kDroppedReply},
      {"resolved twice",
       [](const Resolver& r) {
         r.resolve(1);
         r.resolve(2);
       },
       "1"},
      {"resolved then rejected",
       [](const Resolver& r) {
         r.resolve("yes");
         r.reject("no");
       },
       "\"yes\""},
      {"rejected then resolved",
       [](const Resolver& r) {
         r.reject("no");
         r.resolve_bytes({1, 2});
       },
       "error: no"},
      {"answered by a copy, then dropped",
       [](const Resolver& r) {
         const Resolver copy = r;
         copy.resolve_bytes({1, 2, 3});
       },
       "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    {
      // The inner block ends the resolver's life before the checks. Without it the "dropped" case
      // would have no answer yet, and an extra answer sent on release would go unnoticed.
      const Resolver resolver = answers.resolver();
      c.act(resolver);
    }
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_EQ(answers.last(), c.answer);
  }
}

// Returning true only says that the handler took the call; the answer may follow later. The thread
// holds its own copy of the resolver, so the call stays open after the handler has returned.
TEST(ShellResolver, ACommandMovedToAnotherThreadAnswersFromThere) {
  const testing::Signal<Answer> reply;
  Builder builder;
  builder.invoke_handler([](Invoke& c) {
    std::thread([r = c.resolver] { r.resolve("later"); }).detach();
    return true;
  });
  const App app = build(builder);
  ASSERT_TRUE(app.start({}).has_value());
  app.invoke(
      call("set_settings", "main", Resolver([reply](Answer a) { reply.set(std::move(a)); })));
  app.run_pending();
  // The answer comes from a detached thread, so run_pending() may return before it exists; the
  // test has to wait on the signal. The result has two layers: whether a reply came in time, then
  // whether it was a success, hence the double dereference below.
  const auto answer = reply.wait();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(std::get<nlohmann::json>(**answer), "later");
}

// Grants belong to a window's label: main may drag and listen, panel may only listen, and
// stranger, which has no window here, may do neither. The last two rows use a window that holds
// the grant, so what fails there is the argument check: first a missing event name, then one with
// a space and an exclamation mark.
TEST(ShellCapabilities, ShellCommandsFollowTheWindowsGrants) {
  struct Case {
    const char* window;
    const char* command;
    nlohmann::json body;
    const char* answer;  // null: accepted
  };
  const Case cases[] = {
      {"main", kStartDraggingCommand, nlohmann::json::object(), nullptr},
      {"panel", kStartDraggingCommand, nlohmann::json::object(),
       "error: Command shell:window.start_dragging is not allowed in the window panel"},
      {"main", kListenCommand, {{"event", "away-changed"}}, nullptr},
      {"panel", kListenCommand, {{"event", "away-changed"}}, nullptr},
      {"stranger",
       kListenCommand,
       {{"event", "away-changed"}},
       "error: Command shell:event.listen is not allowed in the window stranger"},
      {"panel", kListenCommand, nlohmann::json::object(),
       "error: invalid args `event` for command `shell:event.listen`: command "
       "shell:event.listen missing required key event"},
      {"panel",
       kListenCommand,
       {{"event", "bad name!"}},
       "error: Invalid event name \"bad name!\": use letters, digits and the characters - / : _ "
       "only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    Answers answers;
    const App app = build();
    // The panel is not among the configured windows, so it has to be created before calls can come
    // from it.
    ASSERT_TRUE(app.create_window(testing::panel_declaration()).has_value());
    ASSERT_TRUE(app.start({}).has_value());
    app.invoke(call(c.command, c.window, answers.resolver(), c.body));
    app.run_pending();
    if (c.answer) {
      EXPECT_EQ(answers.last(), c.answer);
    } else {
      // rfind with position 0 tests only whether the text starts with "error", so an accepted call
      // may answer with any value.
      EXPECT_EQ(answers.last().rfind("error", 0), std::string::npos) << answers.last();
    }
  }
}

// Checks the effect rather than the reply: of the two calls only main's reaches a window, giving
// counts of 1 and 0. A refused call must not start a drag.
TEST(ShellCapabilities, OnlyTheMainWindowsDragIsStarted) {
  Answers answers;
  const App app = build();
  const auto panel = app.create_window(testing::panel_declaration());
  ASSERT_TRUE(panel.has_value());
  ASSERT_TRUE(app.start({}).has_value());
  app.invoke(call(kStartDraggingCommand, "main", answers.resolver()));
  app.invoke(call(kStartDraggingCommand, "panel", answers.resolver()));
  app.run_pending();
  EXPECT_EQ(app.get_window("main")->drags_started(), 1);
  EXPECT_EQ(panel->drags_started(), 0);
}

// The quitter may ask for the exit before the loop has begun, yet "ready" must still come first.
// Code 3 wins because it was requested first, and both the event and the run's result carry it.
TEST(ShellRunEvents, ExitRaisesExitRequestedThenExitAndEndsTheRun) {
  std::vector<std::string> events;
  const App app = build();
  std::thread quitter([&] {
    app.exit(3);
    app.exit(4);  // a second request changes nothing
  });
  const auto code = app.run([&](const App& a, const RunEvent& e) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, run_event::Ready>) events.push_back("ready");
          if constexpr (std::is_same_v<T, run_event::ExitRequested>) {
            events.push_back("exit requested " + std::to_string(ev.code));
          }
          // exited() must still be false while this event is raised; it turns true only
          // afterwards. The label pushed here makes a wrong order visible in the final comparison.
          if constexpr (std::is_same_v<T, run_event::Exit>) {
            // The application's state is still there for the last clean-up.
            events.push_back(a.exited() ? "exit after the end" : "exit");
          }
        },
        e);
  });
  quitter.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit requested 3", "exit"}));
  EXPECT_FALSE(app.restart_requested());
  EXPECT_EQ(app.run_pending(), 0u);
}

// A restart takes the same way out as an exit with code 0, raising ExitRequested once;
// restart_requested() is what tells the two apart afterwards.
TEST(ShellRunEvents, RestartExitsAndRemembersTheRequest) {
  std::vector<int> codes;
  const App app = build();
  ASSERT_TRUE(app.start([&](const App&, const RunEvent& e) {
                   if (const auto* r = std::get_if<run_event::ExitRequested>(&e)) {
                     codes.push_back(r->code);
                   }
                 })
                  .has_value());
  app.restart();
  app.run_pending();
  EXPECT_TRUE(app.exited());
  EXPECT_TRUE(app.restart_requested());
  EXPECT_EQ(codes, std::vector<int>{0});
}

// The main window starts hidden, so the first reopen reports false and the one after show()
// reports true. Running the loop between the two steps makes the first event see the hidden state.
TEST(ShellRunEvents, ReopenTellsWhetherAWindowIsShown) {
  std::vector<bool> reopens;
  const App app = build();
  ASSERT_TRUE(app.start([&](const App&, const RunEvent& e) {
                   if (const auto* r = std::get_if<run_event::Reopen>(&e)) {
                     reopens.push_back(r->has_visible_windows);
                   }
                 })
                  .has_value());
  app.reopen();
  app.run_pending();
  ASSERT_TRUE(app.get_window("main")->show().has_value());
  app.reopen();
  app.run_pending();
  EXPECT_EQ(reopens, (std::vector<bool>{false, true}));
}

TEST(ShellBuild, TheConfiguredWindowsExistAndDuplicatesFail) {
  const App app = build();
  const auto main = app.get_window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->is_visible(), false);
  EXPECT_EQ(main->declaration()->title_bar_style, TitleBarStyle::Overlay);
  EXPECT_FALSE(app.get_window("panel").has_value());

  // Copying the first window's declaration gives two windows with the label main. The build
  // reports this as an error value and yields no application.
  auto context = application_context();
  context.windows.push_back(context.windows.front());
  const auto twice = Builder().build(context);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "A window labelled main exists already");
}

TEST(ShellBuild, IdentityAndUpdaterSettingsReachTheApplication) {
  auto updater = std::make_shared<StandInUpdater>();
  auto context = application_context();
  context.updater.endpoints = {"https://releases.example/latest.json"};
  context.updater.pubkey = "key";
  const App app = build(std::move(Builder().updater(updater)), context);
  EXPECT_EQ(app.package_info().name, "Orvanta");
  EXPECT_EQ(app.package_info().version, "0.2.1");
  EXPECT_EQ(app.package_info().identifier, "app.orvanta.desktop");

  auto builder = app.updater_builder();
  ASSERT_TRUE(builder.has_value());
  // The timeout is set for this one updater, not in the context; 120 seconds must arrive in the
  // recorded configuration as 120000 ms.
  builder->timeout(std::chrono::seconds(120));
  auto made = builder->build();
  ASSERT_TRUE(made.has_value());
  const auto offered = (*made)->check();
  ASSERT_TRUE(offered.has_value());
  // Success with a null pointer means the check worked and found nothing newer, which differs from
  // a failed check.
  EXPECT_EQ(*offered, nullptr);  // the stand-in never offers an update
  const auto builds = updater->builds();
  ASSERT_EQ(builds.size(), 1u);
  // The configuration joins three sources: endpoints and key from the context, the timeout from
  // the builder call, and the current version from the package information.
  const auto& config = builds.front();
  EXPECT_EQ(config.endpoints, context.updater.endpoints);
  EXPECT_EQ(config.pubkey, "key");
  EXPECT_EQ(config.timeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(config.current_version, "0.2.1");
  EXPECT_EQ(updater->checks(), 1);

  // A build without an updater gives an error here instead of a builder that could never work.
  EXPECT_EQ(build().updater_builder().error(), "The updater plug-in is not installed");
}

}  // namespace
}  // namespace orvanta::shell
