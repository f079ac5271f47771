// Test help: the messages one log target writes while a capture lives, caught from the shared
// sink of every module logger.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/core/log.h"

namespace orvanta::desktop {

// The sink joins the shared sink list in the constructor and leaves it in the destructor, so a
// message logged before or after that span is missed. Copies are deleted because a copy's
// destructor would unregister the sink the first object still reads from.
class CapturedLog {
 public:
  explicit CapturedLog(std::string target) : sink_(std::make_shared<Sink>(std::move(target))) {
    core::log::sinks().add_sink(sink_);
  }
  ~CapturedLog() { core::log::sinks().remove_sink(sink_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    const std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    auto all = lines();
    std::erase_if(all, [&](const std::string& l) { return !l.starts_with(prefix); });
    return all;
  }
  void clear() {
    const std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string t) : target(std::move(t)) {}
    // The name must match exactly: a capture of "orvanta_desktop" skips
    // "orvanta_desktop::pipeline". The lock is needed although base_sink already holds its own
    // mutex here, since lines() and clear() take only lines_mutex.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (msg.logger_name != target) return;
      const std::lock_guard lock(lines_mutex);
      lines.emplace_back(msg.payload.begin(), msg.payload.end());
    }
    void flush_() override {}
    std::string target;
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvanta::desktop
