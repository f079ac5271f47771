// Test control of the stand-in's system extension manager and of the system programs that do not
// exist on this machine: how each submitted request is answered, the user's approval, what was
// asked, and scripted program runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/system_extensions.h"

namespace orvanta::platform::sim::extensions {

enum class Final { Completed, AfterReboot, Failed, Never };

// How the system answers one request. Every answer arrives on the request's delegate queue.
struct Reply {
  // An installed version that the system offers to replace (asks the delegate first).
  std::optional<std::string> installed_version;
  // The user must approve in System Settings: the final answer waits for approve().
  bool needs_approval = false;
  Final final = Final::Completed;
  sysext::Error error{};  // the failure when `final` is Failed
};

// The next submitted request answers with `reply`; requests beyond the scripted ones complete at
// once.
void script_request(Reply reply);

// The user approves: every request waiting for approval gives its final answer.
void approve();

// The version the application carries (the replacement the delegate is asked about).
void set_bundled_version(std::string version);

struct Submitted {
  sysext::RequestKind kind;
  std::string identifier;
};
std::vector<Submitted> submitted();
// Requests the manager still holds (submitted, not finished or failed).
int open_requests();
// The delegate's answers to replacement questions, in order.
std::vector<sysext::ReplacementAction> replacement_answers();

// Whether the extension is activated; a completed activation also publishes the camera device in
// the object store, a completed deactivation takes it away.
bool activated();

// A program run that answers without starting anything. The system programs the application
// calls are always answered this way, never started from this machine's own files: unless a test
// scripted otherwise, /usr/bin/systemextensionsctl prints the manager's listing (below) and
// /usr/bin/open succeeds with no output. Scripted output still counts against the run's byte cap.
struct ScriptedRun {
  bool exited = true;
  int status = 0;
  std::string standard_output;
};
// Every run of `path` answers `run`...
void script_program(std::string path, ScriptedRun run);
// ...except runs with exactly these arguments, which answer this `run` instead.
void script_program(std::string path, std::vector<std::string> arguments, ScriptedRun run);

struct ProgramRun {
  std::string path;
  std::vector<std::string> arguments;
};
// Every run asked for, scripted or real, in order.
std::vector<ProgramRun> program_runs();

}  // namespace orvanta::platform::sim::extensions
