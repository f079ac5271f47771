// The process entry of the Orvanta application: start-up, with the pages compiled into this
// program.
#include "orvanta/shell/assets.h"
#include "startup.h"

int main() {
  orvanta::desktop::startup::Options options;
  options.assets = &orvanta::shell::embedded_assets();
  return orvanta::desktop::startup::run_app(options);
}
