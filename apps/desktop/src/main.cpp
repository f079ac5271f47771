// The process entry of the Orvanta application: start-up, with the pages compiled into this
// program.
#include <cstdio>
#include <cstdlib>

#include "orvanta/core/log.h"
#include "orvanta/shell/assets.h"
#include "startup.h"

int main() {
  orvanta::desktop::startup::Options options;
  options.assets = &orvanta::shell::embedded_assets();
  const int code = orvanta::desktop::startup::run_app(options);
  // Threads started detached (the meeting-camera watcher, a blocking job still running) may be
  // awake yet: the process ends here, its logs and output flushed, rather than destroy under
  // them the statics they use.
  orvanta::core::log::sinks().flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
