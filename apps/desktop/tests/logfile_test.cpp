/*
 * Checks the desktop log file from the choice of its path, through the text of one line, to the
 * file that a spdlog logger writes into. The path and line tests call pure functions with fixed
 * inputs, while the LogFolder tests work in a folder of their own and read the file back. The last
 * two also go through init_at and the process-wide sink list, so what one of them installs stays
 * for whatever runs later in the same process.
 */
#include "logfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "orvanta/core/log.h"

namespace orvanta::desktop::logfile {
namespace {

namespace fs = std::filesystem;

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart test runs that share the temporary folder.
    // Clearing the folder first matters when an earlier process with the same id ended before
    // TearDown.
    dir_ = fs::temp_directory_path() /
           ("orvanta-logfile-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  static void write_bytes(const fs::path& path, std::size_t count) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
  }

  fs::path dir_;
};

// An empty or relative state folder counts as not set, so "relative/state" still gives the path
// under home. An empty home likewise falls through to the temporary folder.
TEST(LogPath, FollowsTheStateFolderThenHomeThenTheTemporaryFolder) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* want;
  };
  const Case cases[] = {
      {"/home/ana", nullptr, "/home/ana/.local/state/Orvanta/orvanta.log"},
      {"/home/ana", "/var/state/ana", "/var/state/ana/Orvanta/orvanta.log"},
      {"/home/ana", "relative/state", "/home/ana/.local/state/Orvanta/orvanta.log"},
      {"/home/ana", "", "/home/ana/.local/state/Orvanta/orvanta.log"},
      {nullptr, nullptr, "/tmp/Orvanta/orvanta.log"},
      {"", nullptr, "/tmp/Orvanta/orvanta.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(log_path(c.home, c.xdg, "/tmp"), fs::path(c.want));
  }
}

// Critical shares the word ERROR with err, and a time before the epoch is written as 0, as -30
// shows.
TEST(FormatLine, WritesSecondsLevelTargetAndMessage) {
  EXPECT_EQ(
      format_line(1766100000, spdlog::level::info, "orvanta_desktop", "Orvanta 0.2.1 started"),
      "1766100000 INFO orvanta_desktop: Orvanta 0.2.1 started\n");
  EXPECT_EQ(format_line(5, spdlog::level::warn, "orvanta_desktop::pipeline", "a"),
            "5 WARN orvanta_desktop::pipeline: a\n");
  EXPECT_EQ(format_line(5, spdlog::level::err, "t", "b"), "5 ERROR t: b\n");
  EXPECT_EQ(format_line(5, spdlog::level::critical, "t", "b"), "5 ERROR t: b\n");
  EXPECT_EQ(format_line(-30, spdlog::level::info, "t", "before the epoch"),
            "0 INFO t: before the epoch\n");
  // Nothing in the message is escaped: a line feed makes a second line without a prefix.
  EXPECT_EQ(format_line(7, spdlog::level::info, "t", "one\ntwo"), "7 INFO t: one\ntwo\n");
}

// The limit is 1'048'576 bytes: that size is kept and one byte more is emptied.
TEST_F(LogFolder, AFileOfMoreThanOneMebibyteIsEmptiedAtStartAndOneOfExactlyThatIsKept) {
  struct Case {
    std::size_t bytes;
    bool emptied;
  };
  for (const auto c : {Case{1'048'576, false}, Case{1'048'577, true}, Case{0, false}}) {
    SCOPED_TRACE(c.bytes);
    const auto path = dir_ / "Orvanta" / "orvanta.log";
    // Opening with std::ofstream truncates, so each case starts from exactly its own count of
    // bytes and not from the previous case's log.
    write_bytes(path, c.bytes);
    {
      auto file = FileLog::open(path);
      ASSERT_TRUE(file.has_value()) << file.error();
      spdlog::logger logger("orvanta_desktop", *file);
      logger.info("Orvanta 0.2.1 started");
    }
    const auto text = read(path);
    const std::size_t kept = c.emptied ? 0 : c.bytes;
    ASSERT_GT(text.size(), kept);
    EXPECT_EQ(text.substr(0, kept), std::string(kept, 'x'));
    // The search starts after the kept bytes, and the pattern starts at the space behind the
    // timestamp because the time of the run is not known.
    EXPECT_NE(text.find(" INFO orvanta_desktop: Orvanta 0.2.1 started\n", kept), std::string::npos);
  }
}

TEST_F(LogFolder, MakesItsFoldersAndKeepsOnlyInfoAndAbove) {
  const auto path = dir_ / "a" / "b" / "orvanta.log";
  auto file = FileLog::open(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  spdlog::logger logger("orvanta_desktop::state", *file);
  // The logger lets everything through, so trace and debug can only be dropped by the file sink
  // itself.
  logger.set_level(spdlog::level::trace);
  logger.trace("trace");
  logger.debug("debug");
  logger.info("info {}", 1);
  logger.warn("first\nsecond");
  logger.error("error");
  const auto text = read(path);
  EXPECT_EQ(text.find("trace"), std::string::npos);
  EXPECT_EQ(text.find("debug"), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  // Each line loses its timestamp up to the first space. The continuation line "second" has no
  // space: find gives npos, adding 1 wraps to 0, and the whole line is kept.
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(got, (std::vector<std::string>{"INFO orvanta_desktop::state: info 1",
                                           "WARN orvanta_desktop::state: first", "second",
                                           "ERROR orvanta_desktop::state: error"}));
  EXPECT_FALSE((*file)->broken());
}

// Expects an empty shared sink list, so in one process it has to run before a test that installs a
// log successfully.
TEST_F(LogFolder, AFolderThatIsAFileLeavesTheLogOffAndRecordsDiscarded) {
  write_bytes(dir_ / "Orvanta", 3);  // the log's folder name is taken by a file
  const auto path = dir_ / "Orvanta" / "orvanta.log";
  EXPECT_FALSE(FileLog::open(path).has_value());
  EXPECT_FALSE(init_at(path));
  EXPECT_TRUE(core::log::sinks().sinks().empty());
  core::log::logger("orvanta_desktop")->info("nowhere");  // discarded, and nothing fails
}

// The refused second call must leave no trace on disk, hence the check that its folder was not
// made. The file is read while the log is still installed, so a record has to reach it without a
// shutdown.
TEST_F(LogFolder, TheFirstLogInstalledIsTheOnlySinkAndASecondIsRefused) {
  const auto path = dir_ / "Orvanta" / "orvanta.log";
  ASSERT_TRUE(init_at(path));
  EXPECT_FALSE(init_at(dir_ / "other" / "orvanta.log"));
  core::log::logger("orvanta_desktop::pipeline")->info("Virtual camera reading from {}", "Desk");
  core::log::logger("orvanta_desktop::pipeline")->debug("not this");
  EXPECT_NE(read(path).find(" INFO orvanta_desktop::pipeline: Virtual camera reading from Desk\n"),
            std::string::npos);
  EXPECT_EQ(read(path).find("not this"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

}  // namespace
}  // namespace orvanta::desktop::logfile
