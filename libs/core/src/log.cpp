/*
 * Hands out named loggers that all write to one shared sink, which starts with stderr as its
 * output. A sink added through sinks() therefore also reaches loggers made earlier.
 */
#include "orvanta/core/log.h"

#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orvanta::core::log {
namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  // Built on first use; the language makes this initialisation run once even when threads race.
  static const auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return dist;
  }();
  return sink;
}

}  // namespace

spdlog::sinks::dist_sink_mt& sinks() {
  return *shared_sink();
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;  // get-or-make must be one step, or two threads make two loggers
  const std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, shared_sink());
  // Set only at creation, so a level changed later survives further calls for the same name.
  made->set_level(spdlog::level::info);
  spdlog::register_logger(made);
  return made;
}

}  // namespace orvanta::core::log
