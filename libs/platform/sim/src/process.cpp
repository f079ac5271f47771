// Programs run for real with posix_spawn (no shell, no path search), unless a test scripted an
// answer for that path: system programs that this machine lacks answer that way.
#include "orvanta/platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include "extension_listing.h"
#include "faults.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"

extern char** environ;

namespace orvanta::platform {
namespace {

constexpr std::string_view kListingTool = "/usr/bin/systemextensionsctl";

struct Programs {
  std::mutex mutex;
  std::map<std::string, sim::extensions::ScriptedRun> scripted;
  std::vector<sim::extensions::ProgramRun> runs;
};

Programs& programs() {
  static Programs p = [] {
    sim::on_reset([] {
      auto& ps = programs();
      std::lock_guard lock(ps.mutex);
      ps.scripted.clear();
      ps.runs.clear();
    });
    return Programs{};
  }();
  return p;
}

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

std::error_code errno_code(int value) {
  return {value, std::generic_category()};
}

std::expected<process::Completed, std::error_code> spawn(const std::string& path,
                                                         const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  FileActions actions;
  if (!actions.ok()) return std::unexpected(errno_code(ENOMEM));
  int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc != 0) return std::unexpected(errno_code(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  write_end.reset();  // only the child writes; end of file comes when it exits

  process::Completed done;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n > 0) {
      done.standard_output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  done.exited = WIFEXITED(wstatus);
  done.status = done.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return done;
}

}  // namespace

namespace process {

std::expected<Completed, std::error_code> run(const std::string& path,
                                              const std::vector<std::string>& arguments) {
  std::optional<sim::extensions::ScriptedRun> scripted;
  {
    auto& ps = programs();
    std::lock_guard lock(ps.mutex);
    ps.runs.push_back({path, arguments});
    if (const auto it = ps.scripted.find(path); it != ps.scripted.end()) scripted = it->second;
  }
  if (path.empty() || path.front() != '/') return std::unexpected(errno_code(EINVAL));
  if (const auto status = sim::check("posix_spawn")) return std::unexpected(errno_code(status));
  if (scripted) return Completed{scripted->exited, scripted->status, scripted->standard_output};
  // This machine has no extension listing tool; answer from the stand-in's extension manager.
  if (path == kListingTool && ::access(path.c_str(), X_OK) != 0) {
    return Completed{true, 0, sim::extension_listing()};
  }
  return spawn(path, arguments);
}

}  // namespace process

namespace sim::extensions {

void script_program(std::string path, ScriptedRun run) {
  auto& ps = programs();
  std::lock_guard lock(ps.mutex);
  ps.scripted.insert_or_assign(std::move(path), std::move(run));
}

std::vector<ProgramRun> program_runs() {
  auto& ps = programs();
  std::lock_guard lock(ps.mutex);
  return ps.runs;
}

}  // namespace sim::extensions
}  // namespace orvanta::platform
