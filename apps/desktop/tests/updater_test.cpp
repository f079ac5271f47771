// The updater's status: its JSON, publish's sticky states, the check's road over a scripted
// plug-in, the single permit, the translocation rule, restart_to_update and the periodic task.
#include "updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "commands.h"
#include "core_fixture.h"
#include "log_capture.h"
#include "orvanta/shell/testing/https_server.h"
#include "orvanta/shell/testing/signing.h"
#include "orvanta/shell/updater.h"

namespace orvanta::desktop::updater {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kPatience;
using testing::Reply;

// What the scripted feed answers, and what it was asked.
struct Script {
  // The scripted classes hold this lock whenever they touch the script. Tests that set a field
  // without it do so before a command is sent or after its answer has come.
  std::mutex mutex;
  // Signals both ways: the feed tells the test that a check has begun, and the test tells the feed
  // to go on. Each waiter therefore tests its own condition after waking.
  std::condition_variable changed;
  std::optional<std::string> build_error;
  std::optional<std::string> check_error;
  std::optional<std::string> offered;  // a newer version, or none
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  // Makes install throw, where install_error makes it return an error. The updater has to cope
  // with both, and the tests expect different texts.
  bool install_throws = false;
  bool hold_check = false;  // the check waits until released
  // True from the moment a check arrives until its wait is over, so a test can tell that the check
  // is really inside the feed.
  bool in_check = false;
  int builds = 0;
  int checks = 0;
  int downloads = 0;
  int installs = 0;
  // The bytes last handed to install, kept even when that install then fails.
  std::vector<std::uint8_t> installed;

  void release() {
    const std::lock_guard lock(mutex);
    hold_check = false;
    changed.notify_all();
  }
  // False means that no check arrived within kPatience.
  bool wait_in_check() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return in_check; });
  }
  // Compares with >= because several checks can pass before the waiting thread wakes up and looks
  // at the count.
  bool wait_checks(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return checks >= n; });
  }
};

// Keeps a reference to the shared script and reads it at each call, so a test can still choose how
// an update fails after the feed has offered it. The progress callbacks of download are never
// called.
class ScriptedUpdate final : public shell::Update {
 public:
  ScriptedUpdate(std::shared_ptr<Script> s, std::string v) : s_(std::move(s)), v_(std::move(v)) {}
  std::string version() const override { return v_; }
  shell::PluginResult<std::vector<std::uint8_t>> download(
      std::function<void(std::size_t, std::optional<std::uint64_t>)>,
      std::function<void()>) override {
    const std::lock_guard lock(s_->mutex);
    ++s_->downloads;
    if (s_->download_error) return std::unexpected(*s_->download_error);
    // Three known bytes, which a test can find again in Script::installed to show that the
    // download reached the installer unchanged.
    return std::vector<std::uint8_t>{1, 2, 3};
  }
  shell::PluginResult<void> install(const std::vector<std::uint8_t>& bytes) override {
    const std::lock_guard lock(s_->mutex);
    ++s_->installs;
    // Noted before the failures below, so a test can look at what arrived even when the install
    // doesn't succeed.
    s_->installed = bytes;
    if (s_->install_throws) throw std::runtime_error("the installer vanished");
    if (s_->install_error) return std::unexpected(*s_->install_error);
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
  std::string v_;
};

class ScriptedFeed final : public shell::Updater {
 public:
  explicit ScriptedFeed(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  shell::PluginResult<std::unique_ptr<shell::Update>> check() override {
    std::unique_lock lock(s_->mutex);
    ++s_->checks;
    s_->in_check = true;
    s_->changed.notify_all();
    // The wait gives the mutex back, which lets a test look at the script or release it meanwhile.
    // It is limited, so a test that ends early without releasing the check can't hang the run, and
    // lasts twice as long as wait_in_check so that the check is still held when the test looks.
    s_->changed.wait_for(lock, 2 * kPatience, [&] { return !s_->hold_check; });
    s_->in_check = false;
    if (s_->check_error) return std::unexpected(*s_->check_error);
    // A null update is a success that means there is no newer version. A feed that could not be
    // asked returns an error instead.
    if (!s_->offered) return std::unique_ptr<shell::Update>{};
    return std::make_unique<ScriptedUpdate>(s_, *s_->offered);
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedPlugin final : public shell::UpdaterPlugin {
 public:
  explicit ScriptedPlugin(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  shell::PluginResult<std::unique_ptr<shell::Updater>> build(
      const shell::UpdaterConfig& config) override {
    const std::lock_guard lock(s_->mutex);
    // Counted before any failure, so a count of 0 proves that the updater never even tried to
    // reach a feed.
    ++s_->builds;
    // Kept for the test that checks how long the updater allows the feed; a later build overwrites
    // it.
    timeout = config.timeout;
    if (s_->build_error) return std::unexpected(*s_->build_error);
    return std::make_unique<ScriptedFeed>(s_);
  }
  std::optional<std::chrono::milliseconds> timeout;

 private:
  std::shared_ptr<Script> s_;
};

// A status as an event payload shows it.
std::string payload(const UpdateStatus& status) {
  // Parsing and writing again puts the keys in alphabetical order. For a failed status to_json
  // writes state first, but this gives message first, the same as events() does.
  return json::parse(status.to_json()).dump();
}

// Neither on a disk image nor translocated, so updates are downloaded as usual.
constexpr const char* kNormalExe = "/Applications/Orvanta.app/Contents/MacOS/orvanta";

// An application with the scripted plug-in and the main window listening to "update-status";
// the updater initialised as the bundle with the camera extension, its periodic task far off.
class Updates : public ::testing::Test {
 protected:
  // Every test begins with an enabled updater. One that needs other options calls make again,
  // which replaces the application.
  void SetUp() override { make(true); }

  void make(bool bundled, Schedule schedule = {24h, 24h}) {
    // The old application goes before its channel and plug-in are replaced. The script stays, so
    // its counts run on from one application to the next.
    app_.reset();
    channel_ = std::make_shared<shell::RecordingChannel>();
    plugin_ = std::make_shared<ScriptedPlugin>(script_);
    shell::Builder builder;
    builder.updater(plugin_);
    const commands::Dispatcher dispatcher;
    builder.invoke_handler(dispatcher.handler());
    auto built = builder.build(shell::application_context());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    // The handler had to be given to the builder, but the application it serves exists only now,
    // so the two are joined after the build.
    dispatcher.attach(*app_);
    const auto window = app_->get_window("main");
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(window->set_channel(channel_).has_value());
    // The window listens before the updater is initialised, so no status can be announced unheard.
    ASSERT_TRUE(window->listen("update-status").has_value());
    ASSERT_TRUE(app_->start({}).has_value());
    // The updater gets a function and not a fixed path, so a later set_exe changes what the next
    // check sees, as if the application had been moved.
    initialize(*app_, Options{bundled, schedule, [this] { return exe(); }});
  }

  // The updater reaches this through the function given to initialize and may do so on a thread of
  // its own, hence the lock and the copy.
  std::string exe() const {
    const std::lock_guard lock(exe_mutex_);
    return exe_;
  }
  void set_exe(std::string path) {
    const std::lock_guard lock(exe_mutex_);
    exe_ = std::move(path);
  }

  const shell::App& app() const { return *app_; }
  // The payloads as the pages get them (a parsed value: the order of keys is the page's own).
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // Written from parsed values, so these texts compare equal to those of payload().
    for (const auto& p : channel_->payloads("update-status")) out.push_back(p.dump());
    return out;
  }
  void clear_events() { channel_->clear(); }

  Reply command(std::string name) {
    Reply reply;
    shell::Invoke call{std::move(name), json::object(), {}, "main", reply.resolver(), {}, {}};
    // EXPECT and not ASSERT, as googletest allows ASSERT only in functions that return nothing.
    EXPECT_TRUE(commands::dispatch_command(app(), call));
    EXPECT_TRUE(reply.wait(&app()));
    return reply;
  }
  // A call whose answer is waited for later (or, for a restart, may never come).
  Reply command_later(std::string name) {
    Reply reply;
    shell::Invoke call{std::move(name), json::object(), {}, "main", reply.resolver(), {}, {}};
    EXPECT_TRUE(commands::dispatch_command(app(), call));
    return reply;
  }

  // Made with the fixture and not in make, so that a test can prepare it once and read its counts
  // over several applications.
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<ScriptedPlugin> plugin_;
  std::shared_ptr<shell::RecordingChannel> channel_;
  mutable std::mutex exe_mutex_;
  std::string exe_ = kNormalExe;
  // Declared last and so destroyed first, while the path and its mutex, which the updater may
  // still ask for, are alive.
  std::optional<shell::App> app_;
};

// Compared as plain text because the order of the keys is part of what is checked; payload() would
// hide it. The last case also shows that quotes in a message are escaped.
TEST(UpdateStatusJson, StateFirstThenItsOneKey) {
  struct Case {
    UpdateStatus status;
    const char* json;
  };
  const Case kCases[] = {
      {UpdateStatus::disabled(), R"({"state":"disabled"})"},
      {UpdateStatus::idle(), R"({"state":"idle"})"},
      {UpdateStatus::checking(), R"({"state":"checking"})"},
      {UpdateStatus::downloading("0.3.0"), R"({"state":"downloading","version":"0.3.0"})"},
      {UpdateStatus::ready("0.3.0"), R"({"state":"ready","version":"0.3.0"})"},
      {UpdateStatus::move_to_applications("1.0.0"),
       R"({"state":"move_to_applications","version":"1.0.0"})"},
      {UpdateStatus::failed("no \"feed\""), R"({"state":"failed","message":"no \"feed\""})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.status.to_json(), c.json);
  }
}

// The path is judged by its text alone, so none of these has to exist. An empty path is not
// refused.
TEST(Translocation, DiskImagesAndTranslocatedCopiesAreRefused) {
  struct Case {
    const char* path;
    bool refused;
  };
  const Case kCases[] = {
      {"/Volumes/Orvanta/Orvanta.app/Contents/MacOS/orvanta", true},
      {"/private/var/folders/x/AppTranslocation/1234/d/Orvanta.app/Contents/MacOS/orvanta", true},
      {"/Applications/Orvanta.app/Contents/MacOS/orvanta", false},
      // Only a leading /Volumes/ and a whole /AppTranslocation/ part count.
      {"/Users/me/Volumes/Orvanta.app/Contents/MacOS/orvanta", false},
      {"/Volumes", false},
      {"/tmp/AppTranslocationX/Orvanta.app", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(translocated(c.path), c.refused);
  }
}

TEST(ExePath, NamesTheRunningProgram) {
  // On Linux /proc/self/exe links to the running program, and canonical resolves it to the real
  // path that exe_path must give.
  EXPECT_EQ(exe_path(), std::filesystem::canonical("/proc/self/exe").string());
}

TEST_F(Updates, WithoutTheExtensionTheStatusIsDisabledAndNothingIsAsked) {
  // With this schedule an enabled updater would ask the feed at once. The count of 0 builds at the
  // end therefore covers the periodic task as well as the commands.
  make(false, {0ms, 1ms});
  EXPECT_EQ(command("update_status").text(), R"({"state":"disabled"})");
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"disabled"})");
  EXPECT_EQ(command("restart_to_update").text(), "error: No update is ready to install.");
  EXPECT_TRUE(events().empty());
  const std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->builds, 0);
}

// From ready or disabled the events here change nothing: ready 2.0.0 followed by Idle is still
// ready 2.0.0. The unchanged status is announced all the same, so the pages hear of every event.
TEST_F(Updates, PublishKeepsDisabledAndReadyButAnnouncesEveryTime) {
  struct Case {
    UpdateStatus before;
    // Takes either one of the small event types or a complete status, as the cases with
    // downloading and ready show.
    Event event;
    UpdateStatus after;
  };
  const Case kCases[] = {
      {UpdateStatus::idle(), event::Checking{}, UpdateStatus::checking()},
      {UpdateStatus::checking(), event::Idle{}, UpdateStatus::idle()},
      {UpdateStatus::failed("x"), event::Checking{}, UpdateStatus::checking()},
      {UpdateStatus::checking(), event::Failed{"no feed"}, UpdateStatus::failed("no feed")},
      {UpdateStatus::checking(), UpdateStatus::downloading("2.0.0"),
       UpdateStatus::downloading("2.0.0")},
      {UpdateStatus::ready("2.0.0"), event::Idle{}, UpdateStatus::ready("2.0.0")},
      {UpdateStatus::ready("2.0.0"), event::Failed{"x"}, UpdateStatus::ready("2.0.0")},
      {UpdateStatus::disabled(), event::Checking{}, UpdateStatus::disabled()},
      {UpdateStatus::disabled(), UpdateStatus::ready("2.0.0"), UpdateStatus::disabled()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.before.to_json() + " then " + c.after.to_json());
    // Writes the status directly, past the rule under test. Through publish the loop could not
    // leave ready or disabled for the next case.
    app().state<UpdaterState>()->set_status(c.before);
    clear_events();
    // The answer, the stored status and the one announcement must all agree.
    EXPECT_EQ(publish(app(), c.event), c.after);
    EXPECT_EQ(update_status(app()), c.after);
    EXPECT_EQ(events(), std::vector<std::string>{payload(c.after)});
  }
}

TEST_F(Updates, NoNewerVersionGoesBackToIdle) {
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"idle"})");
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"state":"checking"})", R"({"state":"idle"})"}));
  // The limit the updater put into the plug-in's configuration: two minutes, that is 120000
  // milliseconds.
  EXPECT_EQ(plugin_->timeout, std::chrono::milliseconds(120s));
}

TEST_F(Updates, ANewerVersionIsDownloadedAndThenChecksAnswerReadyWithoutTheFeed) {
  script_->offered = "0.3.0";
  CapturedLog log{"orvanta_desktop::updater"};
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
  EXPECT_EQ(events(), (std::vector<std::string>{payload(UpdateStatus::checking()),
                                                payload(UpdateStatus::downloading("0.3.0")),
                                                payload(UpdateStatus::ready("0.3.0"))}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Downloading Orvanta 0.3.0",
                                                   "Orvanta 0.3.0 is ready to install"}));
  // Cleared so that whatever the second check might announce would stand alone.
  clear_events();
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
  EXPECT_TRUE(events().empty());
  const std::lock_guard lock(script_->mutex);
  // One build for two checks: once an update is ready, the answer comes from the stored status and
  // the feed isn't built again.
  EXPECT_EQ(script_->builds, 1);
  EXPECT_EQ(script_->downloads, 1);
}

TEST_F(Updates, ATranslocatedCopyIsToldToMoveAndDownloadsNothing) {
  script_->offered = "0.3.0";
  // The path begins with /Volumes/, which translocated refuses. The space in the volume's name
  // makes no difference.
  set_exe("/Volumes/Orvanta 0.2.1/Orvanta.app/Contents/MacOS/orvanta");
  EXPECT_EQ(command("check_for_updates").text(),
            R"({"state":"move_to_applications","version":"0.3.0"})");
  // A later check asks again, and once the application moved it downloads.
  set_exe(kNormalExe);
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
  const std::lock_guard lock(script_->mutex);
  // Both checks asked the feed, but only the second went on to download. Being told to move is
  // therefore not a final state as ready is.
  EXPECT_EQ(script_->checks, 2);
  EXPECT_EQ(script_->downloads, 1);
}

TEST_F(Updates, EveryPluginFailureBecomesFailedWithItsTextAndTheNextCheckTriesAgain) {
  struct Case {
    // Points to the field of the script that the case fills, so one loop can make building,
    // checking and downloading fail in turn.
    std::optional<std::string> Script::*where;
    const char* text;
  };
  const Case kCases[] = {
      {&Script::build_error, "The update feed address is not HTTPS"},
      {&Script::check_error, "Could not reach the update feed"},
      {&Script::download_error, "The update's signature did not verify"},
  };
  // Needed for the download case, since nothing is downloaded unless a version is offered. The
  // build and check errors strike before the offer is looked at.
  script_->offered = "0.3.0";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CapturedLog log{"orvanta_desktop::updater"};
    (*script_).*c.where = c.text;
    clear_events();
    EXPECT_EQ(command("check_for_updates").text(), UpdateStatus::failed(c.text).to_json());
    ASSERT_FALSE(events().empty());
    // Only the first and last announcements are compared, because a failed download has a
    // downloading status between them and the other two failures don't.
    EXPECT_EQ(events().front(), R"({"state":"checking"})");
    EXPECT_EQ(events().back(), payload(UpdateStatus::failed(c.text)));
    EXPECT_EQ(log.lines_starting("Update check failed: "),
              std::vector<std::string>{std::string("Update check failed: ") + c.text});
    (*script_).*c.where = std::nullopt;
  }
  // All errors are cleared by now. The same application that failed three times in a row still
  // gets its update.
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
}

TEST_F(Updates, WhileACheckRunsAnotherCheckAndARestartAnswerAtOnce) {
  script_->hold_check = true;
  const Reply first = command_later("check_for_updates");
  // Without this wait the second command could overtake the first, and the answers below would
  // depend on timing.
  ASSERT_TRUE(script_->wait_in_check());
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"checking"})");
  // Another text than the refusal for having nothing to install: here the permit is taken, and
  // that is found out before looking for a downloaded update.
  EXPECT_EQ(command("restart_to_update").text(), "error: An update is already in progress.");
  // Has to come before waiting for the first answer, which can't arrive while the feed holds the
  // check.
  script_->release();
  ASSERT_TRUE(first.wait(&app()));
  EXPECT_EQ(first.text(), R"({"state":"idle"})");
  const std::lock_guard lock(script_->mutex);
  // The second command was answered from the status and didn't queue up a check of its own.
  EXPECT_EQ(script_->checks, 1);
}

TEST_F(Updates, RestartWithNothingDownloadedIsRefused) {
  EXPECT_EQ(command("restart_to_update").text(), "error: No update is ready to install.");
  EXPECT_FALSE(app().restart_requested());
}

TEST_F(Updates, AFailedInstallIsAnnouncedAsFailedEvenFromReady) {
  script_->offered = "0.3.0";
  // Set before the check but without effect on it: downloading doesn't look at this field, so the
  // update still becomes ready.
  script_->install_error = "disk full";
  ASSERT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
  clear_events();
  const auto failed = UpdateStatus::failed("Could not install the update: disk full");
  // The caller gets the same text as the announced status, with the plug-in's own words after the
  // updater's.
  EXPECT_EQ(command("restart_to_update").text(), "error: " + failed.detail);
  EXPECT_EQ(events(), std::vector<std::string>{payload(failed)});
  // Going through publish alone, ready would have stayed. A failed install has to get past that
  // rule, or the pages would go on offering it.
  EXPECT_EQ(update_status(app()), failed);
  // The failed update is not kept for a second try; a new check has to download it again.
  EXPECT_EQ(command("restart_to_update").text(), "error: No update is ready to install.");
  EXPECT_FALSE(app().restart_requested());
  {
    // The lock ends with this small block. Held any longer, it would block the plug-in during the
    // check that follows.
    const std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->installed, (std::vector<std::uint8_t>{1, 2, 3}));
  }
  // The permit was given back: a check runs again.
  script_->install_error.reset();
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
}

TEST_F(Updates, AnInstallTaskThatFailsLeavesFailedNotAReadyThatNothingBacks) {
  script_->offered = "0.3.0";
  script_->install_throws = true;
  ASSERT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
  clear_events();
  // The text of the exception comes back as it is, without the "Could not install the update" that
  // stands before an error the plug-in returns.
  EXPECT_EQ(command("restart_to_update").text(), "error: the installer vanished");
  const auto failed = UpdateStatus::failed("the installer vanished");
  EXPECT_EQ(update_status(app()), failed);
  EXPECT_EQ(events(), std::vector<std::string>{payload(failed)});
  // Later checks reach the feed again instead of answering ready for good.
  script_->offered.reset();
  // Idle can only come from a feed with nothing to offer, so the status is no longer stuck at
  // ready.
  EXPECT_EQ(command("check_for_updates").text(), R"({"state":"idle"})");
}

TEST_F(Updates, ASuccessfulInstallRestartsTheApplication) {
  script_->offered = "0.3.0";
  ASSERT_EQ(command("check_for_updates").text(), R"({"state":"ready","version":"0.3.0"})");
  CapturedLog log{"orvanta_desktop::updater"};
  // Not command, which waits for an answer: a restart that succeeds may never give one.
  const Reply restart = command_later("restart_to_update");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!app().restart_requested() && std::chrono::steady_clock::now() < deadline) {
    // Nothing else runs the application's queued work in this test, so the loop has to do it until
    // the restart is asked for or the time is up.
    app().run_pending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(app().restart_requested());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Installed Orvanta 0.3.0; restarting"});
  // Two endings are fine: no answer at all, or the error a resolver gives when its reply is
  // dropped. A real answer, good or bad, would mean that the command finished without the restart
  // taking over.
  EXPECT_FALSE(restart.answered() &&
               restart.text() != "error: " + std::string(shell::Resolver::kDroppedReply));
}

TEST_F(Updates, ThePeriodicTaskChecksAgainAndAgain) {
  make(true, {0ms, 1ms});
  // Three checks show that the task repeats. The script offers no version, so each check ends in
  // idle; a ready update would keep later ones away from the feed.
  EXPECT_TRUE(script_->wait_checks(3));
}

// The real plug-in against a loopback feed: the application's road from check to restart.
class SignedFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test's name keep tests that run side by side out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvanta-feed-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process number may have left, such as a bundle
    // already updated.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "new");
    std::filesystem::create_directories(dir_ / "installed");
    server_.emplace(dir_);
    keys_ = shell::testing::make_keys(dir_, "release");
    // The two bundles differ in the text of their executable, so reading that file tells which one
    // is installed.
    shell::testing::make_bundle(dir_ / "installed", "old");
    shell::testing::make_bundle(dir_ / "new", "new");
  }
  void TearDown() override {
    // The application goes first, so that it doesn't talk to a closing server, and the directory
    // last, when nobody uses its files any more.
    app_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Offers `payload` signed as it is, as version 0.3.0.
  void offer(const std::filesystem::path& payload) {
    server_->route("/u.tar.gz", shell::testing::Route{200, {}, shell::testing::read_file(payload)});
    // The signature is made over the payload just as it is, whether or not it is an archive. That
    // lets a test offer a file that passes the signature check and fails only when it is
    // installed.
    server_->route(
        "/latest.json",
        shell::testing::Route{200,
                              {},
                              json{{"version", "0.3.0"},
                                   {"url", server_->base() + "/u.tar.gz"},
                                   {"signature", shell::testing::sign(keys_, payload, "t")}}
                                  .dump()});
  }

  void start() {
    shell::SignedUpdaterOptions options;
    // Points the installer at the bundle in the test's directory, so the update replaces that one
    // and nothing else on the machine.
    options.bundle = dir_ / "installed" / "Orvanta.app";
    // The loopback server has a certificate of its own, so the client must be given the matching
    // authority file for HTTPS to work.
    options.https.ca_file = server_->ca_file();
    shell::Builder builder;
    builder.updater(std::make_shared<shell::SignedUpdater>(options));
    auto context = shell::application_context();
    context.updater.endpoints = {server_->base() + "/latest.json"};
    context.updater.pubkey = keys_.setting();
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    ASSERT_TRUE(app_->start({}).has_value());
    // The path given here only decides about translocation. It need not match the bundle that is
    // replaced.
    initialize(*app_, Options{true, {24h, 24h}, [] { return std::string(kNormalExe); }});
  }

  // The error text, or "restarting".
  std::string restart() {
    struct Answer {
      std::mutex m;
      std::optional<std::string> error;
    };
    // Shared with the callback, which may still come after this function has given up waiting and
    // returned.
    auto answer = std::make_shared<Answer>();
    restart_to_update(*app_, [answer](std::expected<void, std::string> done) {
      const std::lock_guard lock(answer->m);
      // Success is kept as an empty text, so that an answer without an error can still be told
      // from no answer yet.
      answer->error = done ? "" : done.error();
    });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && !app_->restart_requested()) {
      app_->run_pending();
      {
        const std::lock_guard lock(answer->m);
        if (answer->error) return *answer->error;
      }
      std::this_thread::sleep_for(1ms);
    }
    // The loop also ends when time runs out, so the request is looked at once more to tell the two
    // endings apart.
    return app_->restart_requested() ? "restarting" : "(no answer)";
  }

  std::filesystem::path dir_;
  std::optional<shell::testing::HttpsServer> server_;
  shell::testing::KeyPair keys_;
  std::optional<shell::App> app_;
};

TEST_F(SignedFeed, AVerifiedUpdateIsInstalledAndTheApplicationRestarts) {
  shell::testing::archive_bundle(dir_ / "new", dir_ / "u.tar.gz");
  offer(dir_ / "u.tar.gz");
  start();
  // Called directly and not as a command: it returns the final status once the download is
  // verified.
  EXPECT_EQ(check(*app_), UpdateStatus::ready("0.3.0"));
  EXPECT_EQ(restart(), "restarting");
  // The restart alone would not prove the install; the executable on disk has to be the new one.
  EXPECT_EQ(shell::testing::read_file(shell::testing::bundle_executable(dir_ / "installed")),
            "new");
}

TEST_F(SignedFeed, AnArchiveThatCannotBeInstalledLeavesFailedAndTheOldBundle) {
  // Correctly signed but useless as an update, so the check reaches ready and the fault shows only
  // while installing.
  shell::testing::write_file(dir_ / "u.tar.gz", "signed, but not an archive");
  offer(dir_ / "u.tar.gz");
  start();
  EXPECT_EQ(check(*app_), UpdateStatus::ready("0.3.0"));
  const std::string message = "Could not install the update: the update archive is damaged";
  EXPECT_EQ(restart(), message);
  EXPECT_EQ(update_status(*app_), UpdateStatus::failed(message));
  EXPECT_FALSE(app_->restart_requested());
  // The failed install must leave the application that was there in working order, not half
  // replaced.
  EXPECT_EQ(shell::testing::read_file(shell::testing::bundle_executable(dir_ / "installed")),
            "old");
}

// The run's settings: each variable replaces its build setting only when it holds text.
TEST(RunSettings, EachVariableTakesThePlaceOfItsBuildSetting) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    RunSettings want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"all three",
       {{"ORVANTA_UPDATE_FEED", "https://127.0.0.1:9/latest.json"},
        {"ORVANTA_UPDATE_PUBKEY", "a2V5"},
        {"ORVANTA_UPDATE_CA_FILE", "/tmp/ca.pem"}},
       {"https://127.0.0.1:9/latest.json", "a2V5", std::filesystem::path("/tmp/ca.pem")}},
      {"empty counts as unset",
       {{"ORVANTA_UPDATE_FEED", ""},
        {"ORVANTA_UPDATE_PUBKEY", "a2V5"},
        {"ORVANTA_UPDATE_CA_FILE", ""}},
       {std::nullopt, "a2V5", std::nullopt}},
      {"other variables are no settings", {{"ORVANTA_UPDATE", "x"}, {"HOME", "/h"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the environment. An empty variable is handed on as an empty text and not as
    // missing, so treating it as unset is left to run_settings.
    const auto env = [&](const char* name) -> std::optional<std::string> {
      const auto at = c.env.find(name);
      return at == c.env.end() ? std::nullopt : std::optional(at->second);
    };
    const RunSettings run = run_settings(env);
    EXPECT_EQ(run, c.want);

    shell::UpdaterConfig config;
    // Plays the part of the build's settings, which must survive wherever the run sets nothing.
    config.endpoints = {"https://releases.example/latest.json"};
    config.pubkey = "build-key";
    config.current_version = "0.2.1";
    apply(run, config);
    // A feed from the run replaces the whole list, so the build's address isn't kept as a second
    // choice.
    EXPECT_EQ(config.endpoints, std::vector<std::string>{
                                    c.want.feed.value_or("https://releases.example/latest.json")});
    EXPECT_EQ(config.pubkey, c.want.pubkey.value_or("build-key"));
    // No variable can change the version, on which the question of what counts as newer rests.
    EXPECT_EQ(config.current_version, "0.2.1");
    EXPECT_EQ(plugin_options(run).https.ca_file, c.want.ca_file);
  }
  // A lookup that was never given a function counts as an environment without variables.
  EXPECT_EQ(run_settings(shell::EnvLookup{}), RunSettings{});
}

// A feed of the run's own, trusted through the run's certificates, offers its update to a
// program built with other settings.
TEST_F(SignedFeed, TheRunsSettingsReachTheFeed) {
  shell::testing::archive_bundle(dir_ / "new", dir_ / "u.tar.gz");
  offer(dir_ / "u.tar.gz");
  const std::map<std::string, std::string> vars = {
      {"ORVANTA_UPDATE_FEED", server_->base() + "/latest.json"},
      {"ORVANTA_UPDATE_PUBKEY", keys_.setting()},
      {"ORVANTA_UPDATE_CA_FILE", server_->ca_file().string()},
  };
  // The lambda refers to the map above, which is enough because run_settings copies what it finds
  // into its result.
  const RunSettings run = run_settings([&](const char* name) -> std::optional<std::string> {
    const auto at = vars.find(name);
    return at == vars.end() ? std::nullopt : std::optional(at->second);
  });
  auto options = plugin_options(run);
  // Set by hand, since none of the three variables names the bundle to replace.
  options.bundle = dir_ / "installed" / "Orvanta.app";
  shell::Builder builder;
  builder.updater(std::make_shared<shell::SignedUpdater>(options));
  auto context = shell::application_context();
  // Has to happen before the build, which takes the context over; later changes wouldn't reach the
  // plug-in.
  apply(run, context.updater);
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.error();
  app_.emplace(std::move(*built));
  ASSERT_TRUE(app_->start({}).has_value());
  initialize(*app_, Options{true, {24h, 24h}, [] { return std::string(kNormalExe); }});
  // Ready needs all three settings at once: the address to find the feed, the authority file to
  // connect to it and the key to verify the download.
  EXPECT_EQ(check(*app_), UpdateStatus::ready("0.3.0"));
}

}  // namespace
}  // namespace orvanta::desktop::updater
