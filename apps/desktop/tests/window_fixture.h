// What the window and menu-bar tests share: an application stepped by the test over a private
// folder (HOME and XDG variables point into it), the pages' side that records what they are sent
// together with the windows' state at that moment, and the warnings logged.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "orvanta/core/log.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/shell/app.h"

namespace orvanta::desktop::testing {

namespace fs = std::filesystem;

// A folder of the test's own, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("orvanta-window-" + std::to_string(::getpid()) + "-" +
                                         info->test_suite_name() + "-" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An environment of the test's own.
using Env = std::map<std::string, std::string>;
inline shell::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// One event as a page received it, with what the application looked like at that moment.
struct Sent {
  std::string event;
  nlohmann::json payload;
  bool main_visible = false;
  bool panel_visible = false;
  shell::ActivationPolicy policy = shell::ActivationPolicy::Regular;
};

class ProbeChannel final : public shell::WindowChannel {
 public:
  explicit ProbeChannel(const shell::App& app) : core_(app.core()) {}
  void send(const nlohmann::json& message) override {
    const auto core = core_.lock();
    if (!core) return;
    const shell::App app_(core);
    Sent s;
    s.event = message.at("event").get<std::string>();
    s.payload = message.at("payload");
    if (const auto w = app_.get_window("main")) s.main_visible = w->is_visible().value_or(false);
    if (const auto w = app_.get_window("panel")) s.panel_visible = w->is_visible().value_or(false);
    s.policy = app_.activation_policy();
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(s));
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.event + " " + s.payload.dump());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  // Weakly: the application owns its windows' channels.
  std::weak_ptr<shell::detail::Core> core_;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

inline const std::vector<std::string>& page_events() {
  static const std::vector<std::string> events = {"window-chrome-changed", "window-theme-changed",
                                                  "window-visibility", "panel-shown",
                                                  "open-settings"};
  return events;
}

// Listens on the window for every event these modules send.
inline std::shared_ptr<ProbeChannel> listen_all(const shell::App& app, const shell::Window& w) {
  auto channel = std::make_shared<ProbeChannel>(app);
  EXPECT_TRUE(w.set_channel(channel).has_value());
  for (const auto& e : page_events()) EXPECT_TRUE(w.listen(e).has_value());
  return channel;
}

// The warnings and errors logged while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    sink_->set_level(spdlog::level::warn);
    core::log::sinks().add_sink(sink_);
  }
  ~LogCapture() { core::log::sinks().remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& m : sink_->last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// An application over the test's folder, stepped by the test.
class AppFixture : public ::testing::Test {
 protected:
  AppFixture() { platform::sim::reset(); }
  ~AppFixture() override { platform::sim::reset(); }

  Env env() const {
    return {{"HOME", (folder.path() / "home").string()},
            {"XDG_CONFIG_HOME", (folder.path() / "config").string()}};
  }
  fs::path config_dir() const { return folder.path() / "config" / "app.orvanta.desktop"; }
  fs::path bounds_file() const { return config_dir() / "window-bounds.json"; }

  shell::App build(shell::Builder builder = {},
                   shell::Context context = shell::application_context()) {
    shell::BuildOptions options;
    options.env = lookup(env());
    options.task_threads = 1;
    options.blocking_threads = 2;
    builder.options(options);
    auto made = builder.build(std::move(context));
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(*made);
  }

  // Runs what the main thread has queued, and what that queues in turn.
  static void pump(const shell::App& app) {
    for (int i = 0; i < 100 && app.run_pending() > 0; ++i) {
    }
  }

  TempFolder folder;
};

}  // namespace orvanta::desktop::testing
