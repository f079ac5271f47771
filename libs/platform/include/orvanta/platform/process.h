// Running a system program: an absolute path and fixed arguments, never through a shell, so no
// argument is ever read as shell syntax. Standard input and error are the null device; standard
// output is captured, within bounds of size and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace orvanta::platform::process {

struct Completed {
  // True when the program ended by itself (exit), false when a signal ended it.
  bool exited = false;
  // The exit status when `exited`, else the number of the signal.
  int status = 0;
  std::string standard_output;

  bool succeeded() const { return exited && status == 0; }
};

// How long a run may take and how much it may print. A run is over when the program has exited
// and its standard output has closed (a program that leaves a child holding its output open is
// still running). Past either bound the program and every process it started in its process group
// are killed and the run fails: `std::errc::timed_out` once `timeout` has passed,
// `std::errc::file_too_large` as soon as the output grows beyond `max_output` bytes. A partial
// output is never handed back, so a reader never takes a cut-off listing for a whole one.
struct Limits {
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_output = std::size_t{1} << 20;
};

// Runs `path` (absolute; a relative path is refused) with `arguments` (not including the
// program's own name) and waits for it to end within `limits`. Fails when the program could not
// be started or overran a limit.
std::expected<Completed, std::error_code> run(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              const Limits& limits = {});

// Whether a failed run overran a limit: the program did start, and may have done its work.
inline bool overran(const std::error_code& error) {
  return error == std::errc::timed_out || error == std::errc::file_too_large;
}

}  // namespace orvanta::platform::process
