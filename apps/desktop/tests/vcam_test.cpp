#include "vcam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"

namespace orvanta::desktop::vcam {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VcamStatus and outside the unnamed one below. A failed comparison then shows both statuses as
// JSON instead of raw bytes.
void PrintTo(const VcamStatus& status, std::ostream* out) {
  *out << status.to_json();
}

namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
namespace ext = platform::sim::extensions;
using extension::ExtensionPhase;
using pipeline::PipelineState;
using pipeline::Snapshot;

TEST(Describe, WordsEachKindOfDeviceError) {
  using core::OrvantaError;
  // Only the unsupported kind gets words of its own, with the detail kept in brackets; the backend
  // and invalid-input kinds below pass their detail through unchanged.
  EXPECT_EQ(describe(OrvantaError::unsupported("virtual camera")),
            "not available on this system yet (virtual camera)");
  EXPECT_EQ(describe(OrvantaError::backend("could not start the stream (OSStatus -50)")),
            "could not start the stream (OSStatus -50)");
  EXPECT_EQ(describe(OrvantaError::invalid_input("frame is 640 x 480")), "frame is 640 x 480");
}

Snapshot snapshot(PipelineState state, std::optional<std::string> error = std::nullopt) {
  // The values stand for camera name, error, frames sent, frames dropped, rate and state, in that
  // order. The rate 29.5 is exact in binary, so it can be compared with == and has a short decimal
  // text.
  return {"FaceTime HD Camera", std::move(error), 300, 2, 29.5f, state};
}

constexpr const char* kNotInstalled =
    "The camera is not installed yet. Install it, then allow it in System Settings.";
constexpr const char* kReady = "Ready. Start it, then choose Orvanta Camera in your meeting app.";

// The order of the rules is what counts: support first, then a running, failed or starting
// pipeline, then whether the camera is installed, and the extension's phase last. Rows therefore
// combine inputs that disagree. The "running" row has a failed phase and no installed camera, yet
// still expects Running.
TEST(ComputeStatus, TheFirstRuleThatHoldsDecides) {
  const extension::Instant at{};
  struct Case {
    const char* what;
    ExtensionPhase phase;
    Snapshot snapshot;
    bool supported;
    bool installed;
    VcamState state;
    std::string message;
    float fps;  // the counters and camera are the snapshot's unless unsupported
  };
  const Case cases[] = {
      {"not supported", extension::Idle{}, snapshot(PipelineState::Running), false, true,
       VcamState::Unsupported,
       "The virtual camera is built for macOS first. Linux and Windows support is in progress.", 0},
      {"running", extension::Failed{"x"}, snapshot(PipelineState::Running), true, false,
       VcamState::Running, "The virtual camera is on. Choose Orvanta Camera in your meeting app.",
       29.5f},
      {"running with an error", extension::Idle{},
       snapshot(PipelineState::Running, "frame is 640 x 480"), true, true, VcamState::Running,
       "The virtual camera is on, but some pictures were not delivered: frame is 640 x 480", 29.5f},
      {"failed", extension::Idle{}, snapshot(PipelineState::Failed, "camera unplugged"), true, true,
       VcamState::Error, "camera unplugged", 0},
      {"failed without a sentence", extension::Idle{}, snapshot(PipelineState::Failed), true, true,
       VcamState::Error, "The virtual camera stopped because of an error.", 0},
      {"starting", extension::AwaitingApproval{}, snapshot(PipelineState::Starting), true, false,
       VcamState::Ready, "Starting the camera\u2026", 0},
      {"idle, installed, failed phase", extension::Failed{"no"}, snapshot(PipelineState::Idle),
       true, true, VcamState::Ready, kReady, 0},
      {"idle, installed, awaiting approval", extension::AwaitingApproval{},
       snapshot(PipelineState::Idle), true, true, VcamState::Ready, kReady, 0},
      {"idle, nothing yet", extension::Idle{}, snapshot(PipelineState::Idle), true, false,
       VcamState::NotInstalled, kNotInstalled, 0},
      {"idle, awaiting approval", extension::AwaitingApproval{}, snapshot(PipelineState::Idle),
       true, false, VcamState::NeedsApproval,
       "In System Settings, under Camera Extensions, turn on Orvanta. Then come back here.", 0},
      {"idle, activated", extension::Activated{at}, snapshot(PipelineState::Idle), true, false,
       VcamState::Finishing, "Finishing setup\u2026", 0},
      {"idle, reboot pending", extension::RebootPending{}, snapshot(PipelineState::Idle), true,
       false, VcamState::NeedsRestart, "Restart your Mac to finish setting up the meeting camera.",
       0},
      {"idle, failed", extension::Failed{"The request was cancelled. (Canceled)"},
       snapshot(PipelineState::Idle), true, false, VcamState::NotInstalled,
       "The request was cancelled. (Canceled)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The snapshot carries 29.5 in every row, so a row expecting 0 shows that the rate is reported
    // only while running. The counters 300 and 2 and the camera name come through in the other
    // states too.
    VcamStatus expected{c.state, c.message, c.fps, 300, 2, "FaceTime HD Camera"};
    // Without support nothing of the snapshot may show, even though that row's pipeline is running
    // with 300 frames sent.
    if (!c.supported) expected = {c.state, c.message, 0, 0, 0, std::nullopt};
    EXPECT_EQ(compute_status(c.phase, c.snapshot, c.supported, c.installed), expected);
  }
}

TEST(VcamStatus, WritesItsKeysInOrderWithTheShortestFloat) {
  struct Case {
    VcamStatus status;
    const char* json;
  };
  const Case cases[] = {
      {compute_status(extension::Idle{}, snapshot(PipelineState::Running), true, true),
       R"({"state":"running","message":"The virtual camera is on. Choose Orvanta Camera in your meeting app.","fps":29.5,"frames_sent":300,"frames_dropped":2,"camera_name":"FaceTime HD Camera"})"},
      {{VcamState::Running, "a \"b\"\n", 29.97f, std::numeric_limits<std::uint64_t>::max(), 0,
        std::nullopt},
       R"({"state":"running","message":"a \"b\"\n","fps":29.97,"frames_sent":18446744073709551615,"frames_dropped":0,"camera_name":null})"},
      {{VcamState::Ready, "Starting the camera\u2026", 0, 0, 0, "Cam"},
       "{\"state\":\"ready\",\"message\":\"Starting the camera\u2026\",\"fps\":0.0,"
       "\"frames_sent\":0,\"frames_dropped\":0,\"camera_name\":\"Cam\"}"},
      {{VcamState::Error, "", std::nanf(""), 1, 2, ""},
       R"({"state":"error","message":"","fps":null,"frames_sent":1,"frames_dropped":2,"camera_name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Whole texts are compared, not parsed values, so a change in key order or spacing fails as
    // well.
    EXPECT_EQ(c.status.to_json(), c.json);
  }
}

// Both the text and the number of a state are pinned, so inserting or reordering enumerators fails
// here even if the texts still match.
TEST(VcamState, IsWrittenAsItsText) {
  struct Case {
    VcamState state;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {VcamState::Unsupported, 0, "unsupported"},
      {VcamState::NotInstalled, 1, "not_installed"},
      {VcamState::NeedsApproval, 2, "needs_approval"},
      {VcamState::Finishing, 3, "finishing"},
      {VcamState::NeedsRestart, 4, "needs_restart"},
      {VcamState::Ready, 5, "ready"},
      {VcamState::Running, 6, "running"},
      {VcamState::Error, 7, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text(c.state), c.text);
    EXPECT_EQ(static_cast<int>(c.state), c.number);
  }
}

// One line of the system's listing for an extension in a state.
std::string listed(const std::string& identifier, const std::string& state) {
  // The identifier has blank space on both sides, which makes it a word of its own, and the state
  // sits in the last brackets of the line. The phase reader depends on both.
  return "*\t*\tORVANTA000\t" + identifier + " (1.0/1)\tOrvanta Camera\t[" + state + "]\n";
}

// A line counts only if the identifier stands in it as a whole word. Its last bracket then
// decides: exactly "activated enabled" gives RebootPending, which compute_status words as a needed
// restart while the camera is not installed, and text containing "waiting for user" gives
// AwaitingApproval. Any other state gives no phase, and an enabled line beats a waiting one in
// either order.
TEST(ListingPhase, ReadsTheLinesThatNameTheExtension) {
  const std::string id = "x.CameraExtension";
  const ExtensionPhase reboot = extension::RebootPending{};
  const ExtensionPhase approval = extension::AwaitingApproval{};
  struct Case {
    const char* what;
    std::string listing;
    std::optional<ExtensionPhase> phase;
  };
  // Two rows look alike but differ. A no-break space around the identifier still separates words,
  // whereas an em space inside the bracket breaks the match, because the state must be spelled
  // with a plain blank. Likewise, invalid bytes set apart by a blank do no harm, but glued to the
  // identifier they make it a different word.
  const Case cases[] = {
      {"activated and enabled", listed(id, "activated enabled"), reboot},
      {"waiting for the user", listed(id, "activated waiting for user"), approval},
      {"uninstalling", listed(id, "terminated waiting to uninstall on reboot"), std::nullopt},
      {"nothing listed", "0 extension(s)\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"only inside a longer word",
       listed("y." + id, "activated enabled") + "x.CameraExtension(1.0/1) [activated enabled]\n",
       std::nullopt},
      {"another extension", listed("x.Other", "activated enabled"), std::nullopt},
      {"enabled on a later line wins",
       listed(id, "activated waiting for user") + listed(id, "activated enabled"), reboot},
      {"enabled on an earlier line wins",
       listed(id, "activated enabled") + listed(id, "activated waiting for user"), reboot},
      {"the last bracket counts", id + " [activated waiting for user] [terminated]\n",
       std::nullopt},
      {"an earlier bracket does not", "[old] " + id + " [activated enabled]\n", reboot},
      {"no bracket", id + " activated enabled\n", std::nullopt},
      {"trailing blanks, brackets and a carriage return", id + " [activated enabled]] \t\r\n",
       reboot},
      {"a blank inside the bracket", id + " [activated enabled ]\n", std::nullopt},
      {"more than the exact words", id + " [activated enabled now]\n", std::nullopt},
      {"waiting for user anywhere in the text", id + " [deactivated waiting for user again]",
       approval},
      {"words split on any white space", id + "\u00A0[activated\u2003enabled]\n", std::nullopt},
      {"a no-break space separates words", "\u00A0" + id + "\u00A0[activated enabled]\n", reboot},
      {"invalid bytes elsewhere on the line", "\xff\xfe " + id + " [activated waiting for user]\n",
       approval},
      {"an invalid byte glued to the name", "\xe2\x80" + id + " [activated enabled]\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(phase_from_listing(c.listing, id), c.phase);
  }
}

// A bundle made for one test: Contents/MacOS/orvanta and the extensions folder.
class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::path(testing::TempDir()) /
            ("orvanta-vcam-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder of the same name, whose entries would be found
    // as extensions.
    fs::remove_all(root_);
    fs::create_directories(root_ / "Orvanta.app/Contents/MacOS");
    std::ofstream(executable()) << "#!/bin/sh\n";
  }
  void TearDown() override {
    fs::remove_all(root_);
    sim::reset();
  }

  fs::path executable() const { return root_ / "Orvanta.app/Contents/MacOS/orvanta"; }
  fs::path extensions() const { return root_ / "Orvanta.app/Contents/Library/SystemExtensions"; }
  // Makes either a folder shaped like a bundle or a plain file of the same name, since the two
  // functions under test treat these differently.
  void add(const std::string& name, bool directory) const {
    fs::create_directories(extensions());
    if (directory) {
      fs::create_directories(extensions() / name / "Contents");
    } else {
      std::ofstream(extensions() / name) << "not a bundle";
    }
  }

  fs::path root_;
};

// The two questions have different rules. Being bundled needs a real folder, while the phase needs
// only a usable name, so the plain file "x.systemextension" is not bundled but still has the
// system asked about "x".
TEST_F(Discovery, FindsTheExtensionAndAsksTheSystemAboutIt) {
  struct Entry {
    std::string name;
    bool directory;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string listing;
    bool bundled;
    std::optional<ExtensionPhase> phase;
    bool asks = true;  // an identifier was found, so the system's listing was asked for
  };
  const ExtensionPhase reboot = extension::RebootPending{};
  const ExtensionPhase approval = extension::AwaitingApproval{};
  // The identifier is the entry's name without ".systemextension", matched case by case and never
  // empty. Of a, b and c the first by name is used, so a's waiting state wins although b and c are
  // enabled. The lone byte \xc3 is not valid UTF-8 and sorts before the valid name, so finding the
  // latter shows that the search moves on.
  const Case cases[] = {
      {"a carried extension",
       {{"x.CameraExtension.systemextension", true}},
       listed("x.CameraExtension", "activated enabled"),
       true,
       reboot},
      {"a plain file of that name",
       {{"x.systemextension", false}},
       listed("x", "activated waiting for user"),
       false,
       approval},
      {"an empty folder", {}, listed("x", "activated enabled"), false, std::nullopt, false},
      {"names that are not extensions",
       {{".systemextension", true}, {"x.systemextension.old", true}, {"x.SystemExtension", true}},
       listed("", "activated enabled") + listed(".systemextension", "activated enabled") +
           listed("x.systemextension", "activated enabled") + listed("x", "activated enabled"),
       false,
       std::nullopt,
       false},
      {"the first by name names the extension",
       {{"b.systemextension", true}, {"c.systemextension", true}, {"a.systemextension", true}},
       listed("a", "activated waiting for user") + listed("b", "activated enabled") +
           listed("c", "activated enabled"),
       true,
       approval},
      {"a name that is not text is passed over",
       {{"\xc3.systemextension", true}, {"\xc3\xa9.systemextension", true}},
       listed("\xc3\xa9", "activated enabled"),
       true,
       reboot},
      {"the listing says nothing",
       {{"x.systemextension", true}},
       "0 extension(s)\n",
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Entries of the row before must not be found again. The folder itself is made anew, so that
    // the row without entries meets an empty folder and not a missing one.
    fs::remove_all(root_ / "Orvanta.app/Contents/Library");
    fs::create_directories(extensions());
    for (const auto& e : c.entries) add(e.name, e.directory);
    // This also forgets the runs recorded for the row before, which the count of one below relies
    // on.
    sim::reset();
    // The exit status is not looked at.
    ext::script_program("/usr/bin/systemextensionsctl", {true, 1, c.listing});

    EXPECT_EQ(extension_bundled(executable()), c.bundled);
    EXPECT_EQ(system_extension_phase(executable()), c.phase);
    // Read after both calls, so a single run also shows that extension_bundled starts no program.
    const auto runs = ext::program_runs();
    if (!c.asks) {
      EXPECT_TRUE(runs.empty());
    } else {
      // Asserted rather than expected, because the lines below index the first run.
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].path, "/usr/bin/systemextensionsctl");
      EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"list"});
    }
  }
}

TEST_F(Discovery, AnythingMissingOrFailingGivesNothing) {
  // The last call below allows one byte less than this text. Cutting that byte would lose only the
  // final newline, and the line would still be readable as enabled, so the expected empty answer
  // means that output over the limit is dropped whole, not read in part.
  const std::string listing = listed("x", "activated enabled");
  // No extensions folder at all.
  EXPECT_FALSE(extension_bundled(executable()));
  EXPECT_EQ(system_extension_phase(executable()), std::nullopt);
  // No bundle above the executable.
  EXPECT_FALSE(extension_bundled("/orvanta"));
  EXPECT_FALSE(extension_bundled(""));
  EXPECT_EQ(system_extension_phase("/orvanta"), std::nullopt);

  add("x.systemextension", true);
  ext::script_program("/usr/bin/systemextensionsctl", {true, 0, listing});
  // Shows first that this folder and listing do give a phase; otherwise the empty answers after it
  // would prove nothing.
  ASSERT_EQ(system_extension_phase(executable()), ExtensionPhase(extension::RebootPending{}));
  // The tool cannot be started.
  sim::fail_call("posix_spawn", ENOENT);
  EXPECT_EQ(system_extension_phase(executable()), std::nullopt);
  // The tool prints more than the run may read.
  EXPECT_EQ(system_extension_phase(executable(), {std::chrono::seconds(1), listing.size() - 1}),
            std::nullopt);
}

TEST(BuiltBundle, CarriesTheExtensionThatTheSystemReportsOn) {
  // The path comes from the build, so this test looks at the bundle really produced instead of one
  // laid out by the test.
  const fs::path executable = ORVANTA_BUNDLE_EXECUTABLE;
  platform::main_queue_drain();
  sim::reset();
  EXPECT_TRUE(extension_bundled(executable));
  EXPECT_EQ(system_extension_phase(executable), std::nullopt);  // the system knows of nothing

  ext::Reply reply;
  reply.needs_approval = true;
  ext::script_request(reply);
  const auto tracker = std::make_shared<extension::ExtensionTracker>();
  extension::install(tracker, nullptr);
  platform::main_queue_drain();
  EXPECT_EQ(system_extension_phase(executable), ExtensionPhase(extension::AwaitingApproval{}));
  ext::approve();
  platform::main_queue_drain();
  // Approval turns the listing to enabled, which reads as RebootPending just as in the listing
  // table above.
  EXPECT_EQ(system_extension_phase(executable), ExtensionPhase(extension::RebootPending{}));
  sim::reset();
}

}  // namespace
}  // namespace orvanta::desktop::vcam
