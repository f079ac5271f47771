#include <gtest/gtest.h>

#include <cerrno>

#include "orvanta/platform/process.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"

namespace orvanta::platform {
namespace {

namespace ext = sim::extensions;

class Process : public testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
};

TEST_F(Process, RunsTheProgramWithItsArgumentsAsTheyAre) {
  // No shell: quoting, variables and command substitution stay plain text.
  const auto done = process::run("/bin/echo", {"a  b", "$HOME", "$(false);", "'q'"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->succeeded());
  EXPECT_EQ(done->standard_output, "a  b $HOME $(false); 'q'\n");
}

TEST_F(Process, ReportsTheExitStatus) {
  const auto done = process::run("/bin/false", {});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->exited);
  EXPECT_EQ(done->status, 1);
  EXPECT_FALSE(done->succeeded());
}

TEST_F(Process, RefusesARelativePathAndReportsAMissingProgram) {
  EXPECT_EQ(process::run("echo", {"x"}).error(), std::error_code(EINVAL, std::generic_category()));
  EXPECT_EQ(process::run("/nonexistent/program", {}).error(),
            std::error_code(ENOENT, std::generic_category()));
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

}  // namespace
}  // namespace orvanta::platform
