// The process's spine: the start-up order (log, engine, pipeline, tracker, managed state, hooks,
// the application), the setup step once the event loop is ready, and the run events.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "background.h"
#include "faces.h"
#include "orvanta/shell/app.h"
#include "orvanta/shell/assets.h"
#include "segmentation.h"

namespace orvanta::desktop::startup {

struct Options {
  // The shell's pools, main-queue poll and environment (its directories follow it).
  shell::BuildOptions shell;
  // Read by the setup step, never by `main`.
  std::function<std::vector<std::string>()> arguments = background::process_arguments;
  // The pages' files that the loopback transport serves to the windows; without them (tests of
  // the model) no transport is started and windows exist only as the shell's state.
  const shell::AssetTable* assets = nullptr;
  // The analysis services' waits for their workers.
  segmentation::Timeouts segmentation;
  faces::Timeouts faces;
};

// Start-up up to the built application: the log file, "Orvanta 0.2.1 started", the engine from
// the default record, the pipeline, the tracker, the managed state, the hooks, the context built
// on a thread of its own and the application. An error is the sentence the process ends with.
std::expected<shell::App, std::string> build_app(const Options& options = {});

// The setup hook: runs once on the main thread before any command is dispatched. `env` is where
// the main window reads its forced appearance.
std::expected<void, std::string> app_setup(const shell::App& app,
                                           const std::vector<std::string>& arguments,
                                           const shell::EnvLookup& env = shell::process_env);

// The run-event callback: a Dock re-open shows the main window; an exit request and the exit each
// save the main window's bounds, then stop the pipeline.
void on_run_event(const shell::App& app, const shell::RunEvent& event);

// build_app, the transport over the pages' files, then the event loop on this thread; answers the
// process's exit status.
int run_app(const Options& options = {});

}  // namespace orvanta::desktop::startup
