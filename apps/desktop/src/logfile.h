// The log file: one plain-text file that every module's records reach through the logging
// facade, one line per record ("<unix seconds> <LEVEL> <target>: <message>"), Info and above.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "locked.h"

namespace orvanta::desktop::logfile {

// A file of more than this many bytes is emptied at start; smaller ones are appended to.
inline constexpr std::uintmax_t kMaxKeptBytes = 1'048'576;

// Where the log goes: "Orvanta/orvanta.log" under the user's state directory
// ($XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state), or under the
// temporary directory when neither is set.
std::filesystem::path log_path(const char* home, const char* xdg_state_home,
                               const std::filesystem::path& temporary);
// The same for this process's environment.
std::filesystem::path log_path();

// "<seconds> <LEVEL> <target>: <message>\n"; seconds before the epoch read as 0.
std::string format_line(std::int64_t unix_seconds, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message);

// The open log file behind one lock. The file is written without a buffer, one write per line,
// so lines from different threads never interleave. A lock left broken by a holder that failed
// drops every later record.
class FileLog final : public spdlog::sinks::sink {
 public:
  // Creates the missing folders, empties a file larger than kMaxKeptBytes, opens it to append.
  static std::expected<std::shared_ptr<FileLog>, std::string> open(
      const std::filesystem::path& path);
  struct Opened {
    int fd;
  };
  explicit FileLog(Opened opened) : fd_(opened.fd) {}
  ~FileLog() override;

  static bool enabled(spdlog::level::level_enum level) { return level >= spdlog::level::info; }
  void log(const spdlog::details::log_msg& record) override;
  void flush() override;
  // The line format is fixed; the facade's patterns do not apply.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Whether a holder failed while holding the file's lock.
  bool broken() const { return fd_.broken(); }

 private:
  Locked<int> fd_;
};

// Opens the log at log_path() and makes it the facade's only sink, once per process; when the
// file cannot be opened, every record of the process is discarded. Never fails visibly.
void init();
// The same at a given path (tests). Answers whether this call installed the log.
bool init_at(const std::filesystem::path& path);

}  // namespace orvanta::desktop::logfile
