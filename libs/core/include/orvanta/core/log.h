// The logging facade: one logger per module path (the record's target, for example
// "orvanta_segmentation::vision"), all writing to the process's sinks. The application puts the
// log file's sink in place at start; before that records go to the default sink.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvanta::core::log {

// The logger of a module path, made on first use (thread-safe) and shared after.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace orvanta::core::log
