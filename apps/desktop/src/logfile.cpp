/*
 * Sends the logging facade's records to one append-only file. init works out the path from the
 * environment and hands it to init_at, which opens a FileLog and makes it the facade's only sink.
 * From then on a record passes the level check, is formatted outside the lock and is written under
 * it. The installed flag is set only once a file has been opened, so a failed attempt does not
 * rule out a later one.
 */
#include "logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "orvanta/core/log.h"

namespace orvanta::desktop::logfile {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

// A variable that is set but empty counts as unset, so the next choice is tried.
bool set(const char* value) {
  return value != nullptr && *value != '\0';
}

std::atomic<bool> installed{false};

}  // namespace

std::filesystem::path log_path(const char* home, const char* xdg_state_home,
                               const std::filesystem::path& temporary) {
  std::filesystem::path base = temporary;
  // With XDG_STATE_HOME "state" (relative, so skipped) and HOME "/home/a", the log is
  // /home/a/.local/state/Orvanta/orvanta.log.
  if (set(xdg_state_home) && std::filesystem::path(xdg_state_home).is_absolute()) {
    base = xdg_state_home;
  } else if (set(home)) {
    base = std::filesystem::path(home) / ".local" / "state";
  }
  return base / "Orvanta" / "orvanta.log";
}

std::filesystem::path log_path() {
  // The error_code overload does not throw when there is no temporary directory, so /tmp can stand
  // in.
  std::error_code ec;
  auto temporary = std::filesystem::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return log_path(std::getenv("HOME"), std::getenv("XDG_STATE_HOME"), temporary);
}

std::string format_line(std::int64_t unix_seconds, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message) {
  return fmt::format("{} {} {}: {}\n", unix_seconds < 0 ? 0 : unix_seconds, level_name(level),
                     target, message);
}

std::expected<std::shared_ptr<FileLog>, std::string> FileLog::open(
    const std::filesystem::path& path) {
  std::error_code ec;
  // A folder that cannot be made is not an error by itself: the open below then fails.
  std::filesystem::create_directories(path.parent_path(), ec);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
  struct stat info {};
  // A file of exactly 1,048,576 bytes is kept; one byte more empties it. When stat fails, as on a
  // first run, the flags stay as they are and O_CREAT makes the file.
  if (::stat(path.c_str(), &info) == 0 &&
      static_cast<std::uintmax_t>(info.st_size) > kMaxKeptBytes) {
    flags |= O_TRUNC;
  }
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  return std::make_shared<FileLog>(Opened{fd});
}

FileLog::~FileLog() {
  ::close(*fd_.lock());
}

void FileLog::log(const spdlog::details::log_msg& record) {
  if (!enabled(record.level)) return;
  // The time is the record's, read when it was made, before any lock.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(record.time.time_since_epoch()).count();
  const auto line = format_line(
      seconds, record.level, std::string_view(record.logger_name.data(), record.logger_name.size()),
      std::string_view(record.payload.data(), record.payload.size()));
  // Asked once to drop the record without waiting, and again under the lock, since a holder may
  // have failed while this call waited.
  if (fd_.broken()) return;
  const auto fd = fd_.lock();
  if (fd_.broken()) return;
  // One write per line; a failed or short write loses the rest of that line only.
  [[maybe_unused]] const auto written = ::write(*fd, line.data(), line.size());
}

// Nothing is buffered here, so this only waits for a write in progress to end.
void FileLog::flush() {
  [[maybe_unused]] const auto held = fd_.lock();
}

bool init_at(const std::filesystem::path& path) {
  if (installed.load()) return false;
  auto file = FileLog::open(path);
  auto& facade = core::log::sinks();
  if (!file) {
    // Logging is off for the whole process: records are discarded, not printed.
    if (!installed.load()) facade.set_sinks({});
    return false;
  }
  // Two threads may both get this far; the exchange lets one through, and the loser's FileLog
  // closes its descriptor on return.
  if (installed.exchange(true)) return false;
  facade.set_sinks({std::move(*file)});
  return true;
}

void init() {
  init_at(log_path());
}

}  // namespace orvanta::desktop::logfile
