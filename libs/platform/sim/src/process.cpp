// Programs run for real with posix_spawn (no shell, no path search) within their bounds of time and
// output, unless a test scripted an answer for them; the system programs the application calls
// (the extension listing tool, open, osascript) are the stand-in's own and never start anything.
#include "orvanta/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
constexpr std::string_view kOpenTool = "/usr/bin/open";
constexpr std::string_view kScriptTool = "/usr/bin/osascript";

struct Script {
  std::optional<std::vector<std::string>> arguments;  // none: every run of the path
  sim::extensions::ScriptedRun run;
};

struct Programs {
  std::mutex mutex;
  std::map<std::string, std::vector<Script>> scripted;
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

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// A started program that has not been waited for yet: its pid (and so its process group, which
// bears the same number) stays ours until it is reaped, so killing the group never reaches a
// stranger's processes.
class Child {
 public:
  // The C library's own pidfd_open declaration lacks C linkage in some releases; the system call
  // is the same.
  explicit Child(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  // A descriptor that becomes readable when the program has exited, or -1 where the kernel has
  // none (then `exited` is asked again and again).
  int exit_fd() const { return pidfd_.get(); }

  // Reaps the program if it has exited.
  bool exited() {
    if (reaped_) return true;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &wstatus_, WNOHANG);
      if (got == pid_) return reaped_ = true;
      if (got == 0) return false;
      if (errno != EINTR) return reaped_ = true;  // nothing left to wait for
    }
  }

  // The program and whatever it started in its group end now.
  void kill_and_reap() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
    while (::waitpid(pid_, &wstatus_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  int wait_status() const { return wstatus_; }

 private:
  pid_t pid_;
  Fd pidfd_;
  int wstatus_ = 0;
  bool reaped_ = false;
};

// What is left of the time-out, in whole milliseconds rounded up, for poll; 0 once it is over.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX));
}

std::expected<process::Completed, std::error_code> spawn(const std::string& path,
                                                         const std::vector<std::string>& args,
                                                         const process::Limits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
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

  // A group of its own, so that a run that overstays ends with everything it started; and no
  // blocked signals inherited from the calling thread.
  SpawnAttributes attributes;
  if (!attributes.ok()) return std::unexpected(errno_code(ENOMEM));
  sigset_t no_signals;
  sigemptyset(&no_signals);
  rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attributes.get(), 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  if (rc != 0) return std::unexpected(errno_code(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  write_end.reset();  // only the child writes; end of file comes when it and its children close
  Child child(pid);

  process::Completed done;
  char chunk[4096];
  // First the output until it closes, then the exit, both before the deadline.
  for (bool output_open = true; output_open;) {
    pollfd watched{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(errno_code(errno));
    if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n > 0) {
      if (done.standard_output.size() + static_cast<std::size_t>(n) > limits.max_output) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
      }
      done.standard_output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      output_open = false;
    }
  }
  while (!child.exited()) {
    const int left = remaining_ms(deadline);
    if (left == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (child.exit_fd() >= 0) {
      pollfd watched{child.exit_fd(), POLLIN, 0};
      if (::poll(&watched, 1, left) < 0 && errno != EINTR) {
        return std::unexpected(errno_code(errno));
      }
    } else {
      ::poll(nullptr, 0, std::min(left, 5));  // no exit descriptor: look again shortly
    }
  }
  const int wstatus = child.wait_status();
  done.exited = WIFEXITED(wstatus);
  done.status = done.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return done;
}

// A scripted answer for one run, preferring a script for these very arguments over one for
// every run of the path.
std::optional<sim::extensions::ScriptedRun> scripted_answer(const Programs& ps,
                                                            const std::string& path,
                                                            const std::vector<std::string>& args) {
  const auto it = ps.scripted.find(path);
  if (it == ps.scripted.end()) return std::nullopt;
  std::optional<sim::extensions::ScriptedRun> any;
  for (const auto& script : it->second) {
    if (!script.arguments) {
      any = script.run;
    } else if (*script.arguments == args) {
      return script.run;
    }
  }
  return any;
}

}  // namespace

namespace process {

std::expected<Completed, std::error_code> run(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              const Limits& limits) {
  std::optional<sim::extensions::ScriptedRun> scripted;
  {
    auto& ps = programs();
    std::lock_guard lock(ps.mutex);
    ps.runs.push_back({path, arguments});
    scripted = scripted_answer(ps, path, arguments);
  }
  if (path.empty() || path.front() != '/') return std::unexpected(errno_code(EINVAL));
  if (const auto status = sim::check("posix_spawn")) return std::unexpected(errno_code(status));
  // The system's own programs are the stand-in's, whatever this machine has at those paths: the
  // listing tool shows the stand-in's extension manager, and opening a page or an application
  // succeeds.
  if (!scripted && path == kListingTool) scripted = {true, 0, sim::extension_listing()};
  if (!scripted && (path == kOpenTool || path == kScriptTool)) {
    scripted = sim::extensions::ScriptedRun{};
  }
  if (scripted) {
    if (scripted->standard_output.size() > limits.max_output) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    return Completed{scripted->exited, scripted->status, std::move(scripted->standard_output)};
  }
  return spawn(path, arguments, limits);
}

}  // namespace process

namespace sim::extensions {

namespace {

void add_script(std::string path, std::optional<std::vector<std::string>> arguments,
                ScriptedRun run) {
  auto& ps = programs();
  std::lock_guard lock(ps.mutex);
  auto& scripts = ps.scripted[std::move(path)];
  std::erase_if(scripts, [&](const Script& s) { return s.arguments == arguments; });
  scripts.push_back({std::move(arguments), std::move(run)});
}

}  // namespace

void script_program(std::string path, ScriptedRun run) {
  add_script(std::move(path), std::nullopt, std::move(run));
}

void script_program(std::string path, std::vector<std::string> arguments, ScriptedRun run) {
  add_script(std::move(path), std::move(arguments), std::move(run));
}

std::vector<ProgramRun> program_runs() {
  auto& ps = programs();
  std::lock_guard lock(ps.mutex);
  return ps.runs;
}

}  // namespace sim::extensions
}  // namespace orvanta::platform
