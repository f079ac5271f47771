#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/platform/process.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"

namespace orvanta::platform {
namespace {

namespace ext = sim::extensions;
using namespace std::chrono_literals;

std::error_code errc(std::errc e) {
  return std::make_error_code(e);
}

class Process : public testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
};

// echo joins its arguments with single spaces, so the double space survives because "a  b" arrives
// as one argument.
TEST_F(Process, RunsTheProgramWithItsArgumentsAsTheyAre) {
  // No shell: quoting, variables and command substitution stay plain text.
  const auto done = process::run("/bin/echo", {"a  b", "$HOME", "$(false);", "'q'"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->succeeded());
  EXPECT_EQ(done->standard_output, "a  b $HOME $(false); 'q'\n");
}

TEST_F(Process, ReportsTheExitStatus) {
  const auto done = process::run("/bin/false", {});
  // A non-zero exit is still a result, not an error: the run holds a value, and succeeded() tells
  // the two apart.
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->exited);
  EXPECT_EQ(done->status, 1);
  EXPECT_FALSE(done->succeeded());
}

TEST_F(Process, RefusesARelativePathAndReportsAMissingProgram) {
  EXPECT_EQ(process::run("echo", {"x"}).error(), std::error_code(EINVAL, std::generic_category()));
  EXPECT_EQ(process::run("/nonexistent/program", {}).error(),
            std::error_code(ENOENT, std::generic_category()));
  // The error number from the failed spawn comes back unchanged, in the generic category.
  sim::fail_call("posix_spawn", EAGAIN);
  EXPECT_EQ(process::run("/bin/echo", {}).error(),
            std::error_code(EAGAIN, std::generic_category()));
}

TEST_F(Process, AScriptedProgramAnswersWithoutRunning) {
  ext::script_program("/usr/bin/systemextensionsctl", {true, 3, "1 extension(s)\n"});
  const auto done = process::run("/usr/bin/systemextensionsctl", {"list"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 3);
  EXPECT_EQ(done->standard_output, "1 extension(s)\n");
  const auto runs = ext::program_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].path, "/usr/bin/systemextensionsctl");
  EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"list"});
}

TEST_F(Process, ARunPastItsBoundsIsKilledAndFails) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // of /bin/sh
    // The time allowed comes first, then the output cap in bytes. Ten digits against a cap of 9
    // fail by a single byte.
    process::Limits limits;
    std::error_code error;
  };
  const Case cases[] = {
      {"endless output", {"-c", "yes"}, {10s, 64 * 1024}, errc(std::errc::file_too_large)},
      {"one byte too many", {"-c", "printf 0123456789"}, {10s, 9}, errc(std::errc::file_too_large)},
      {"never ends", {"-c", "/bin/sleep 5"}, {50ms, 1024}, errc(std::errc::timed_out)},
      // The program closes its output and keeps running: the wait for its exit is bounded too.
      {"output closed early",
       {"-c", "exec >&-; /bin/sleep 5"},
       {50ms, 1024},
       errc(std::errc::timed_out)},
      // The program is gone but a child it left holds the output open.
      {"child holds the output",
       {"-c", "/bin/sleep 5 & echo started"},
       {50ms, 1024},
       errc(std::errc::timed_out)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto done = process::run("/bin/sh", c.arguments, c.limits);
    // Prints at most 64 characters, so endless output cannot flood the log if the run wrongly
    // succeeds.
    ASSERT_FALSE(done) << done->standard_output.substr(0, 64);
    EXPECT_EQ(done.error(), c.error);
  }
}

// The cap is inclusive: 10 bytes fit a cap of 10. The shell closes its output before it exits, so
// status 4 has to be collected after the output has ended.
TEST_F(Process, OutputUpToTheCapIsKeptWhole) {
  const auto done =
      process::run("/bin/sh", {"-c", "printf 0123456789; exec >&-; exit 4"}, {10s, 10});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->standard_output, "0123456789");
  EXPECT_TRUE(done->exited);
  EXPECT_EQ(done->status, 4);
}

// The shell starts a sleeper in the background, writes that sleeper's pid and waits, so the time
// limit strikes while both are running. The pid must reach the file within the 200 ms.
TEST_F(Process, AKilledRunTakesWhatItStartedWithIt) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvanta-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pid_file = dir / "pid";
  const auto done =
      process::run("/bin/sh", {"-c", "/bin/sleep 30 & echo $! > " + pid_file.string() + "; wait"},
                   {200ms, 1024});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), errc(std::errc::timed_out));

  std::string pid;
  std::ifstream(pid_file) >> pid;
  // The pid is already in memory, so the folder can go before the next assertion has a chance to
  // leave the test.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(pid.empty());
  // A kill lands asynchronously: look until the sleeper is gone or a zombie, within a generous
  // bound that only a sleeper left alive runs into.
  const auto alive = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // No stat file means the process is gone.
    if (!std::getline(stat, line)) return false;
    // The state letter follows the program name in parentheses, as in "12 (sleep) S". The name may
    // itself hold a ')', so the last one is the end of it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // 1000 looks of 10 ms make about 10 seconds, well short of the sleeper's 30, so it cannot pass
  // by ending on its own.
  for (int i = 0; i < 1000 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive()) << "the child's child " << pid << " still runs";
}

TEST_F(Process, TheSystemProgramsAreTheStandInsOwn) {
  // This machine has neither program; both answer all the same, and every call is recorded.
  const auto listing = process::run("/usr/bin/systemextensionsctl", {"list"});
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->standard_output, "0 extension(s)\n");
  const auto opened = process::run("/usr/bin/open", {"x-apple.systempreferences:"});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->succeeded());
  EXPECT_EQ(opened->standard_output, "");

  // A script for exact arguments wins over one for the path.
  ext::script_program("/usr/bin/open", {true, 1, ""});
  ext::script_program("/usr/bin/open", {"-a", "System Settings"}, {true, 0, ""});
  // "page" and a lone "-a" do not match the exact pair, so the script for the path answers them
  // with 1. The full pair gets 0.
  EXPECT_EQ(process::run("/usr/bin/open", {"page"})->status, 1);
  EXPECT_EQ(process::run("/usr/bin/open", {"-a", "System Settings"})->status, 0);
  EXPECT_EQ(process::run("/usr/bin/open", {"-a"})->status, 1);

  // Scripted output is bounded like a real program's.
  ext::script_program("/usr/bin/systemextensionsctl", {true, 0, std::string(100, 'x')});
  EXPECT_EQ(process::run("/usr/bin/systemextensionsctl", {"list"}, {10s, 99}).error(),
            errc(std::errc::file_too_large));

  const auto runs = ext::program_runs();
  // Two runs with the built-in answers, three of the scripted open and the listing that broke its
  // cap: a run that ends in an error is recorded too.
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[1].path, "/usr/bin/open");
  EXPECT_EQ(runs[1].arguments, std::vector<std::string>{"x-apple.systempreferences:"});

  // The restart script never reaches a program of this machine either.
  const auto script = process::run("/usr/bin/osascript", {"-e", "beep"});
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_TRUE(script->succeeded());
}

}  // namespace
}  // namespace orvanta::platform
