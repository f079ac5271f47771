// The shell's plug-ins: the open-at-login item, global keyboard shortcuts and signed updates.
// Each is a small interface; the stand-ins here keep state that tests observe and drive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::shell {

namespace detail {
struct Core;
}

class App;

template <typename T>
using PluginResult = std::expected<T, std::string>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Called once when the application is built. A plug-in that keeps the application must keep
  // it weakly: the application owns its plug-ins.
  virtual void attach(const App& app);
};

// The item that starts the application when the user logs in.
class LoginItem : public Plugin {
 public:
  virtual PluginResult<void> enable() = 0;
  virtual PluginResult<void> disable() = 0;
  virtual PluginResult<bool> is_enabled() = 0;
};

enum class LaunchMode { LaunchAgent, AppleScript };

class StandInLoginItem final : public LoginItem {
 public:
  StandInLoginItem(LaunchMode mode, std::vector<std::string> launch_args);

  PluginResult<void> enable() override;
  PluginResult<void> disable() override;
  PluginResult<bool> is_enabled() override;

  LaunchMode mode() const { return mode_; }
  const std::vector<std::string>& launch_args() const { return args_; }
  bool enabled() const;
  // Scripted failures: every enable and disable, or every query, fails with the text.
  void fail_changes(std::optional<std::string> error);
  void fail_queries(std::optional<std::string> error);

 private:
  const LaunchMode mode_;
  const std::vector<std::string> args_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> change_failure_;
  std::optional<std::string> query_failure_;
};

enum class ShortcutState { Pressed, Released };
struct ShortcutEvent {
  std::string shortcut;
  ShortcutState state = ShortcutState::Pressed;
};
using ShortcutHandler = std::function<void(const App&, const ShortcutEvent&)>;

// System-wide shortcuts such as "Control+Alt+KeyB": modifiers joined by "+", then a key code.
class GlobalShortcut : public Plugin {
 public:
  virtual PluginResult<void> register_shortcut(std::string shortcut, ShortcutHandler handler) = 0;
  virtual PluginResult<void> unregister(const std::string& shortcut) = 0;
  virtual bool is_registered(const std::string& shortcut) const = 0;
};

class StandInGlobalShortcut final : public GlobalShortcut {
 public:
  void attach(const App& app) override;
  PluginResult<void> register_shortcut(std::string shortcut, ShortcutHandler handler) override;
  PluginResult<void> unregister(const std::string& shortcut) override;
  bool is_registered(const std::string& shortcut) const override;

  // Another application holds the shortcut: registering it fails.
  void hold_elsewhere(std::string shortcut);
  // The user presses or releases the keys: the handler runs on the main thread. False when the
  // shortcut is not registered (nothing runs).
  bool press(const std::string& shortcut);
  bool release(const std::string& shortcut);

 private:
  bool deliver(const std::string& shortcut, ShortcutState state);
  mutable std::mutex mutex_;
  std::weak_ptr<detail::Core> core_;
  std::map<std::string, ShortcutHandler> handlers_;
  std::vector<std::string> held_elsewhere_;
};

// Checks for an accelerator text's form: known modifiers, then one key; the error names it.
PluginResult<void> check_shortcut(const std::string& shortcut);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::optional<std::chrono::milliseconds> timeout;
  std::string current_version;
  bool operator==(const UpdaterConfig&) const = default;
};

// A newer version that the feed offers.
class Update {
 public:
  virtual ~Update() = default;
  virtual std::string version() const = 0;
  // Fetches the update file and verifies its signature with the configured public key; a
  // failed signature is an error. Progress gets each chunk's size and the total when known.
  virtual PluginResult<std::vector<std::uint8_t>> download(
      std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
      std::function<void()> on_done) = 0;
  // Blocks while it puts the downloaded version in place of the running one.
  virtual PluginResult<void> install(const std::vector<std::uint8_t>& bytes) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Null when the feed offers nothing newer than the running version.
  virtual PluginResult<std::unique_ptr<Update>> check() = 0;
};

class UpdaterPlugin : public Plugin {
 public:
  virtual PluginResult<std::unique_ptr<Updater>> build(const UpdaterConfig& config) = 0;
};

// Made by App::updater_builder with the configured feed and key.
class UpdaterBuilder {
 public:
  UpdaterBuilder(std::shared_ptr<UpdaterPlugin> plugin, UpdaterConfig config);
  UpdaterBuilder& timeout(std::chrono::milliseconds timeout);
  const UpdaterConfig& config() const { return config_; }
  PluginResult<std::unique_ptr<Updater>> build() const;

 private:
  std::shared_ptr<UpdaterPlugin> plugin_;
  UpdaterConfig config_;
};

// Answers "no update" to every check and remembers how it was built and asked.
class StandInUpdater final : public UpdaterPlugin {
 public:
  PluginResult<std::unique_ptr<Updater>> build(const UpdaterConfig& config) override;
  std::vector<UpdaterConfig> builds() const;
  int checks() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<UpdaterConfig> builds;
    int checks = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvanta::shell
