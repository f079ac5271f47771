// Running a system program: an absolute path and fixed arguments, never through a shell, so no
// argument is ever read as shell syntax. Standard input and error are the null device; standard
// output is captured whole.
#pragma once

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

// Runs `path` (absolute; a relative path is refused) with `arguments` (not including the
// program's own name) and waits for it to end. Fails when the program could not be started.
std::expected<Completed, std::error_code> run(const std::string& path,
                                              const std::vector<std::string>& arguments);

}  // namespace orvanta::platform::process
