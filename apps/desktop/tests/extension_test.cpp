/*
 * Checks the camera extension's phase tracker and the requests that feed it, first as plain state
 * read at chosen instants, then against the simulated extension manager. A request test scripts a
 * reply, submits the request and drains the main queue to let the answer arrive; a reply that
 * needs approval takes ext::approve() and a second drain. An answer goes two ways, into the shared
 * tracker as a phase and to the emitter as an event, and both are compared. The last test follows
 * the attempts to open System Settings through scripted program runs. The simulation outlives a
 * single test, so its state is reset around the scenarios.
 */
#include "extension.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"

namespace orvanta::desktop::extension {
namespace {

namespace sim = platform::sim;
namespace ext = platform::sim::extensions;
namespace sysext = platform::sysext;
namespace activation = vdevice_macos::activation;
using namespace std::chrono_literals;

// The first test spells this sentence again inside its raw JSON, so a change of wording has to be
// made in both places.
constexpr const char* kNeedsApproval =
    "In System Settings, under Camera Extensions, turn on Orvanta. Then come back here.";

// Far enough from the clock's epoch that an earlier reading, such as kStart - 10s, is still a
// positive time.
const Instant kStart = Instant{} + 1000h;

// The events are compared as exact text, so the order of the keys counts as well as their values.
TEST(ExtensionTracker, EveryAnswerMovesThePhaseAndWordsItsEvent) {
  struct Case {
    const char* what;
    ExtensionInput input;
    ExtensionPhase phase;
    const char* json;
  };
  // The error row carries quotes and a backslash: they must come out escaped in the JSON but stay
  // unescaped in the Failed phase.
  const Case cases[] = {
      {"activated", ExtensionInput::activated(), Activated{kStart},
       R"({"outcome":"activated","message":"The camera is installed."})"},
      {"needs approval", ExtensionInput::needs_approval(), AwaitingApproval{},
       R"({"outcome":"needs_approval","message":"In System Settings, under Camera Extensions, turn on Orvanta. Then come back here."})"},
      {"after reboot", ExtensionInput::after_reboot(), RebootPending{},
       R"({"outcome":"after_reboot","message":"The camera will be ready after you restart your Mac."})"},
      {"removed", ExtensionInput::removed(), Idle{},
       R"({"outcome":"removed","message":"The camera was removed."})"},
      {"error", ExtensionInput::error(R"(the "x" \ failed)"), Failed{R"(the "x" \ failed)"},
       R"({"outcome":"error","message":"the \"x\" \\ failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExtensionTracker tracker;
    tracker.set(Failed{"an earlier failure"});  // every answer replaces whatever stood before
    // Passing the instant in makes the stored Activated{kStart} comparable exactly; reading back
    // at the same instant leaves no elapsed time that could turn it into RebootPending.
    const auto event = tracker.apply(c.input, kStart);
    EXPECT_EQ(event.to_json(), c.json);
    EXPECT_EQ(tracker.phase(kStart), c.phase);
  }
}

// The phase is worked out on reading, from the time elapsed since the stored instant. At 5999ms it
// is still Activated, at exactly 6s it is RebootPending, so the limit itself belongs to the later
// phase.
TEST(ExtensionTracker, AnActivationReadsAsRebootPendingFromSixWholeSeconds) {
  struct Case {
    Clock::duration after;
    ExtensionPhase read;
  };
  const Case cases[] = {
      {0s, Activated{kStart}}, {5999ms, Activated{kStart}}, {6s, RebootPending{}},
      {1h, RebootPending{}},   {-10s, Activated{kStart}},  // an instant not yet reached has no time
                                                           // behind it
  };
  // One tracker serves all the rows, and the last goes back from 1h to -10s. If a reading stored
  // RebootPending, that row would fail.
  ExtensionTracker tracker;
  tracker.apply(ExtensionInput::activated(), kStart);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count());
    EXPECT_EQ(tracker.phase(kStart + c.after), c.read);
  }
  // Reading never changed what is stored.
  EXPECT_EQ(tracker.phase(kStart), ExtensionPhase(Activated{kStart}));
}

// Only Idle gives way to an adopted phase; a phase that already says something, such as
// Failed{"no"}, must survive with its content.
TEST(ExtensionTracker, AdoptOnlyLiftsIdle) {
  const ExtensionPhase starts[] = {Idle{}, AwaitingApproval{}, Activated{kStart}, RebootPending{},
                                   Failed{"no"}};
  for (const auto& start : starts) {
    SCOPED_TRACE(to_string(start));
    ExtensionTracker tracker;
    tracker.set(start);
    tracker.adopt(AwaitingApproval{});
    const bool idle = std::holds_alternative<Idle>(start);
    EXPECT_EQ(tracker.phase(kStart), idle ? ExtensionPhase(AwaitingApproval{}) : start);
  }
}

TEST(ExtensionPhase, PrintsItsNames) {
  EXPECT_EQ(name(Idle{}), "Idle");
  EXPECT_EQ(name(AwaitingApproval{}), "AwaitingApproval");
  EXPECT_EQ(name(Activated{kStart}), "Activated");
  EXPECT_EQ(name(RebootPending{}), "RebootPending");
  EXPECT_EQ(name(Failed{"x"}), "Failed");
  // Unlike name(), to_string() includes the failure's message, quoted and with its inner quotes
  // escaped.
  EXPECT_EQ(to_string(Failed{"say \"no\""}), R"(Failed("say \"no\""))");
}

TEST(ExtensionAnswers, FailuresAreWordedAsDeviceErrors) {
  using core::OrvantaError;
  // The kind of error decides the wording: an unsupported "x" is wrapped in a sentence, while a
  // backend "y" passes through unchanged.
  const auto unsupported =
      activation_input(activation::ActivationResult(std::unexpect, OrvantaError::unsupported("x")));
  EXPECT_EQ(unsupported.kind(), ExtensionInput::Kind::Error);
  EXPECT_EQ(unsupported.sentence(), "not available on this system yet (x)");
  const auto backend =
      deactivation_input(activation::DeactivationResult(std::unexpect, OrvantaError::backend("y")));
  EXPECT_EQ(backend.kind(), ExtensionInput::Kind::Error);
  EXPECT_EQ(backend.sentence(), "y");
  // Empty braces make a default-constructed result, which holds success, so it reads as Removed.
  EXPECT_EQ(deactivation_input({}).kind(), ExtensionInput::Kind::Removed);
}

// With needs_approval set, an activation pauses for ext::approve() before its final answer is
// given.
ext::Reply reply(bool needs_approval, ext::Final final) {
  ext::Reply r;
  r.needs_approval = needs_approval;
  r.final = final;
  return r;
}

// The code affects the wording expected later: 3 and 11 get a sentence of their own with the
// description in brackets, while 4 shows the description alone.
ext::Reply failing(std::int64_t code, std::string description, bool needs_approval = false) {
  auto r = reply(needs_approval, ext::Final::Failed);
  r.error = {code, std::string(sysext::kErrorDomain), std::move(description)};
  return r;
}

// Requests go to the stand-in's extension manager; answers come when the test runs the main queue.
class ExtensionRequests : public testing::Test {
 protected:
  // Draining comes before the reset so that callbacks left in the queue run now and not in the
  // middle of the test. The Failed phase makes it visible when a request sets the tracker back to
  // Idle.
  void SetUp() override {
    platform::main_queue_drain();
    sim::reset();
    tracker_->set(Failed{"left from before"});
  }
  // Queued answers may hold an emitter that points at this fixture, so they are run while it still
  // exists.
  void TearDown() override {
    platform::main_queue_drain();
    sim::reset();
  }

  // Captures a bare this, so it must not be called once the fixture is gone. The list needs no
  // lock because the answers run inside the test's own drain.
  Emitter emitter() {
    return [this](const ExtensionEvent& e) { events_.push_back(e.to_json()); };
  }
  // Must not be called after a test has reset tracker_. No instant is given, so tests check an
  // Activated phase by its type and not by its time.
  ExtensionPhase phase() const { return tracker_->phase(); }

  std::shared_ptr<ExtensionTracker> tracker_ = std::make_shared<ExtensionTracker>();
  std::vector<std::string> events_;
};

// Goes through the real to_json(), so the request tests check outcome and message; the JSON layout
// itself is pinned by the literals in the first test.
std::string event(const char* outcome, const std::string& message) {
  return ExtensionEvent{outcome, message}.to_json();
}

TEST_F(ExtensionRequests, AnInstallIsAnsweredAsTheSystemAnswers) {
  struct Case {
    const char* what;
    ext::Reply reply;
    std::vector<std::string> first_events;  // before the user approves
    std::vector<std::string> final_events;  // after
    // Activated carries an instant the test cannot know, so these rows check only the type, and
    // their Idle{} in final_phase is never read.
    bool final_activated;                   // else final_phase
    ExtensionPhase final_phase;
  };
  // The description "Wrong place." loses its full stop when it is put in brackets after the hint.
  const auto hint3 =
      std::string("Move Orvanta to the Applications folder and open it from there. (Wrong place)");
  const Case cases[] = {
      {"completed",
       reply(false, ext::Final::Completed),
       {event("activated", "The camera is installed.")},
       {},
       true,
       Idle{}},
      {"after reboot",
       reply(false, ext::Final::AfterReboot),
       {event("after_reboot", "The camera will be ready after you restart your Mac.")},
       {},
       false,
       RebootPending{}},
      {"refused", failing(3, "Wrong place."), {event("error", hint3)}, {}, false, Failed{hint3}},
      {"approved, then completed",
       reply(true, ext::Final::Completed),
       {event("needs_approval", kNeedsApproval)},
       {event("activated", "The camera is installed.")},
       true,
       Idle{}},
      {"approved, then failed",
       failing(4, "Not found.", true),
       {event("needs_approval", kNeedsApproval)},
       {event("error", "Not found.")},
       false,
       Failed{"Not found."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so each repeats the preparation that SetUp does for the first.
    platform::main_queue_drain();
    sim::reset();
    events_.clear();
    tracker_->set(Failed{"left from before"});
    ext::script_request(c.reply);

    install_camera_extension(tracker_, emitter());
    EXPECT_EQ(phase(), ExtensionPhase(Idle{}));  // reset before the system is even asked
    EXPECT_TRUE(events_.empty());
    // Delivers everything up to the request for approval, or the final answer when none is needed.
    platform::main_queue_drain();
    EXPECT_EQ(events_, c.first_events);
    if (c.reply.needs_approval) {
      EXPECT_EQ(phase(), ExtensionPhase(AwaitingApproval{}));
    }

    // Called for every row: where no approval is pending, final_events is empty, so the comparison
    // below also proves that a late approval adds nothing.
    ext::approve();
    platform::main_queue_drain();
    auto all = c.first_events;
    all.insert(all.end(), c.final_events.begin(), c.final_events.end());
    EXPECT_EQ(events_, all);
    if (c.final_activated) {
      EXPECT_TRUE(std::holds_alternative<Activated>(phase())) << to_string(phase());
    } else {
      EXPECT_EQ(phase(), c.final_phase);
    }
    // Asserted, not just expected, because the next line reads the first element. The count also
    // shows that a refused install is not submitted again.
    ASSERT_EQ(ext::submitted().size(), 1u);
    EXPECT_EQ(ext::submitted()[0].kind, sysext::RequestKind::Activation);
  }
}

TEST_F(ExtensionRequests, AnUninstallEndsIdleOrFailed) {
  struct Case {
    const char* what;
    ext::Reply reply;
    std::string event;
    ExtensionPhase phase;
  };
  const Case cases[] = {
      {"removed", reply(false, ext::Final::Completed), event("removed", "The camera was removed."),
       Idle{}},
      {"approval asks nothing of a removal", reply(true, ext::Final::Completed),
       event("removed", "The camera was removed."), Idle{}},
      {"failed", failing(11, "Canceled."), event("error", "The request was cancelled. (Canceled)"),
       Failed{"The request was cancelled. (Canceled)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::main_queue_drain();
    sim::reset();
    events_.clear();
    // Starting from AwaitingApproval shows that a removal clears a pending phase at once, before
    // any answer.
    tracker_->set(AwaitingApproval{});
    ext::script_request(c.reply);

    uninstall(tracker_, emitter());
    EXPECT_EQ(phase(), ExtensionPhase(Idle{}));
    platform::main_queue_drain();
    ext::approve();
    platform::main_queue_drain();
    // Events from both drains are gathered here, so an unwanted needs_approval event in the second
    // row would make the list too long.
    EXPECT_EQ(events_, std::vector<std::string>{c.event});
    EXPECT_EQ(phase(), c.phase);
    ASSERT_EQ(ext::submitted().size(), 1u);
    EXPECT_EQ(ext::submitted()[0].kind, sysext::RequestKind::Deactivation);
  }
}

TEST_F(ExtensionRequests, TheAnswersKeepTheTrackerAliveAfterItsOwnersLetGo) {
  ext::script_request(reply(true, ext::Final::Completed));
  install(tracker_, emitter());
  // A weak pointer watches the tracker without keeping it alive, so after the reset below only the
  // pending request can be holding it.
  const std::weak_ptr<ExtensionTracker> watch = tracker_;
  tracker_.reset();
  platform::main_queue_drain();
  ext::approve();
  platform::main_queue_drain();
  EXPECT_EQ(events_, (std::vector<std::string>{event("needs_approval", kNeedsApproval),
                                               event("activated", "The camera is installed.")}));
  // The request ended, so nothing holds the tracker now.
  EXPECT_TRUE(watch.expired());
}

// SetUp left the phase at Failed, so RebootPending can only have come from the answer.
TEST_F(ExtensionRequests, AnAnswerWithoutAnEmitterStillMovesThePhase) {
  ext::script_request(reply(false, ext::Final::AfterReboot));
  install(tracker_, nullptr);
  platform::main_queue_drain();
  EXPECT_EQ(phase(), ExtensionPhase(RebootPending{}));
}

constexpr const char* kPane = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
constexpr const char* kOpenFailed =
    "Could not open System Settings. Open it yourself and look under Login Items & Extensions.";

// The application is tried only when opening the pane did not succeed, and the error is given only
// when both attempts fail.
TEST(OpenExtensionSettings, TriesThePaneThenTheApplication) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    std::optional<ext::ScriptedRun> pane;         // how opening the pane answers; none: as is
    std::optional<ext::ScriptedRun> application;  // how opening the application answers
    int spawn_failures;                           // runs that cannot start, from the first
    std::vector<Args> runs;
    std::optional<std::string> error;
  };
  // An ordinary exit with status 1, unlike the next one, whose status is 0 although it did not
  // exit by itself; a check of the status alone would take that for success.
  const ext::ScriptedRun fails{true, 1, ""};
  const ext::ScriptedRun killed{false, 0, ""};  // ended by a signal: not a success either
  const Args pane{kPane};
  const Args app{"-a", "System Settings"};
  // In the row where open cannot start, both attempts are still expected in the list of runs, so a
  // failed start is recorded like any other.
  const Case cases[] = {
      {"the pane opens", std::nullopt, std::nullopt, 0, {pane}, std::nullopt},
      {"only the application opens", fails, std::nullopt, 0, {pane, app}, std::nullopt},
      {"the pane's run is killed", killed, std::nullopt, 0, {pane, app}, std::nullopt},
      {"neither opens", fails, fails, 0, {pane, app}, kOpenFailed},
      {"open cannot start", std::nullopt, std::nullopt, 2, {pane, app}, kOpenFailed},
      {"the application's run is killed", fails, killed, 0, {pane, app}, kOpenFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    // Scripts are matched by program and arguments, which lets the two calls of the same program
    // answer differently. A run without a script succeeds, as the first row relies on.
    if (c.pane) ext::script_program("/usr/bin/open", pane, *c.pane);
    if (c.application) ext::script_program("/usr/bin/open", app, *c.application);
    // Fails from the first call on; a count of 2 covers the pane and the application.
    if (c.spawn_failures) sim::fail_call("posix_spawn", ENOENT, 1, c.spawn_failures);

    const auto opened = open_extension_settings();
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      // The streamed error() is evaluated only when the expectation fails, which is the only time
      // there is an error to read.
      EXPECT_TRUE(opened) << opened.error();
    }
    std::vector<Args> runs;
    for (const auto& run : ext::program_runs()) {
      EXPECT_EQ(run.path, "/usr/bin/open");
      runs.push_back(run.arguments);
    }
    EXPECT_EQ(runs, c.runs);
  }
  // This test has no fixture to clean up after it, so the last row's scripts are cleared here.
  sim::reset();
}

}  // namespace
}  // namespace orvanta::desktop::extension
