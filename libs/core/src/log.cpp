#include "orvanta/core/log.h"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace orvanta::core::log {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;  // get-or-make must be one step, or two threads make two loggers
  const std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  const auto& base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  made->set_level(base->level());
  spdlog::register_logger(made);
  return made;
}

}  // namespace orvanta::core::log
