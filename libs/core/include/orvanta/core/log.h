// The logging facade: one logger per module path (the record's target, for example
// "orvanta_segmentation::vision"), all writing through one shared sink. The application puts the
// log file's sink into it at start; until then records go to standard error. Loggers made before
// that write to the file too, since they hold the shared sink, not a copy of its contents.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace orvanta::core::log {

// The logger of a module path, made on first use (thread-safe) and shared after.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The sink every module logger writes through; replace its sinks to send records elsewhere.
spdlog::sinks::dist_sink_mt& sinks();

}  // namespace orvanta::core::log
