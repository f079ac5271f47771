// The stand-ins of the login-item, global-shortcut and updater plug-ins: state that tests
// observe and drive; shortcut handlers run on the main thread as the system's would.
#include "orvanta/shell/plugins.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core.h"

namespace orvanta::shell {

// Keeps three plug-ins' state in memory, behind mutexes. The login item answers from a flag,
// unless fail_changes() or fail_queries() has set an error to return instead. The shortcut plug-in
// must be attached to an App before press() or release() can deliver, because deliver() posts the
// handler to that App's Core. The updater records each configuration it is asked to build, and the
// Updater it returns counts its checks and finds no update. This base attach() does nothing, for
// plug-ins that need no App.
void Plugin::attach(const App&) {}

// ---- login item ----

StandInLoginItem::StandInLoginItem(LaunchMode mode, std::vector<std::string> launch_args)
    : mode_(mode), args_(std::move(launch_args)) {}

PluginResult<void> StandInLoginItem::enable() {
  std::lock_guard lock(mutex_);
  // A set failure leaves enabled_ as it was and is returned on every change until fail_changes()
  // is given nullopt.
  if (change_failure_) return std::unexpected(*change_failure_);
  enabled_ = true;
  return {};
}

PluginResult<void> StandInLoginItem::disable() {
  std::lock_guard lock(mutex_);
  if (change_failure_) return std::unexpected(*change_failure_);
  enabled_ = false;
  return {};
}

PluginResult<bool> StandInLoginItem::is_enabled() {
  std::lock_guard lock(mutex_);
  if (query_failure_) return std::unexpected(*query_failure_);
  return enabled_;
}

// Reads the flag past any failure set by fail_queries(), so the real state can be seen while
// is_enabled() reports an error.
bool StandInLoginItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void StandInLoginItem::fail_changes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  change_failure_ = std::move(error);
}

void StandInLoginItem::fail_queries(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  query_failure_ = std::move(error);
}

// ---- global shortcut ----

PluginResult<void> check_shortcut(const std::string& shortcut) {
  // Names are compared exactly, case included: "ctrl" is refused.
  static constexpr std::array<std::string_view, 12> kModifiers = {
      "Shift",   "Control", "Ctrl", "Alt", "Option",           "Super",
      "Command", "Cmd",     "Meta", "Fn",  "CommandOrControl", "CmdOrCtrl"};
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("Unknown shortcut \"{}\": {}", shortcut, why));
  };
  std::vector<std::string_view> parts;
  std::string_view rest = shortcut;
  // Splits at each plus sign: "Ctrl+Shift+K" gives three parts and "Ctrl+" gives "Ctrl" and an
  // empty one. Even an empty string gives one part, so back() below is valid. The parts are views
  // into shortcut.
  for (;;) {
    const auto plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Every part but the last must be a modifier. A lone "K" skips this loop and is accepted without
  // one.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (std::find(kModifiers.begin(), kModifiers.end(), parts[i]) == kModifiers.end()) {
      return refuse(fmt::format("\"{}\" is not a modifier", parts[i]));
    }
  }
  const auto key = parts.back();
  // Must come before the character test, since all_of is true for an empty range.
  if (key.empty()) return refuse("it names no key");
  if (std::find(kModifiers.begin(), kModifiers.end(), key) != kModifiers.end()) {
    return refuse("it ends with a modifier, not a key");
  }
  // Letters and digits of any length pass, so "F5" and "Space" are accepted and "/" is not. The
  // cast is needed because isalnum is undefined for negative char values.
  if (!std::all_of(key.begin(), key.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    return refuse(fmt::format("\"{}\" is not a key", key));
  }
  return {};
}

void StandInGlobalShortcut::attach(const App& app) {
  std::lock_guard lock(mutex_);
  core_ = app.core();
}

PluginResult<void> StandInGlobalShortcut::register_shortcut(std::string shortcut,
                                                            ShortcutHandler handler) {
  // Checked before locking, as it uses no member state. The tests below compare the text as
  // written, so "Ctrl+K" and "Control+K" count as two shortcuts.
  if (auto ok = check_shortcut(shortcut); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (std::find(held_elsewhere_.begin(), held_elsewhere_.end(), shortcut) !=
      held_elsewhere_.end()) {
    return std::unexpected(
        fmt::format("The shortcut {} is already taken by another application", shortcut));
  }
  if (handlers_.contains(shortcut)) {
    return std::unexpected(fmt::format("The shortcut {} is already registered", shortcut));
  }
  handlers_.emplace(std::move(shortcut), std::move(handler));
  return {};
}

PluginResult<void> StandInGlobalShortcut::unregister(const std::string& shortcut) {
  std::lock_guard lock(mutex_);
  if (handlers_.erase(shortcut) == 0) {
    return std::unexpected(fmt::format("The shortcut {} is not registered", shortcut));
  }
  return {};
}

bool StandInGlobalShortcut::is_registered(const std::string& shortcut) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(shortcut);
}

// Affects later registrations only; a handler already registered for the shortcut stays and still
// receives presses.
void StandInGlobalShortcut::hold_elsewhere(std::string shortcut) {
  std::lock_guard lock(mutex_);
  held_elsewhere_.push_back(std::move(shortcut));
}

bool StandInGlobalShortcut::press(const std::string& shortcut) {
  return deliver(shortcut, ShortcutState::Pressed);
}

bool StandInGlobalShortcut::release(const std::string& shortcut) {
  return deliver(shortcut, ShortcutState::Released);
}

// Returns false if the shortcut has no handler or the attached Core is gone. True means the call
// was posted, not that the handler has run.
bool StandInGlobalShortcut::deliver(const std::string& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  std::shared_ptr<detail::Core> core;
  {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(shortcut);
    if (it == handlers_.end()) return false;
    // The task gets its own copy, so an event already posted still reaches the handler after
    // unregister().
    handler = it->second;
    // core_ does not own the Core; lock() gives null if nothing was attached or the Core has
    // ended, and otherwise keeps it alive through the post.
    core = core_.lock();
  }
  if (!core) return false;
  detail::Core* raw = core.get();
  core->post([raw, handler = std::move(handler), event = ShortcutEvent{shortcut, state}] {
    handler(raw->app(), event);
  });
  return true;
}

// ---- updater ----

UpdaterBuilder::UpdaterBuilder(std::shared_ptr<UpdaterPlugin> plugin, UpdaterConfig config)
    : plugin_(std::move(plugin)), config_(std::move(config)) {}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds timeout) {
  config_.timeout = timeout;
  return *this;
}

PluginResult<std::unique_ptr<Updater>> UpdaterBuilder::build() const {
  return plugin_->build(config_);
}

namespace {

// An Updater whose check() reports to the callback, then succeeds with a null Update, which here
// stands for no update found.
class NoUpdate final : public Updater {
 public:
  explicit NoUpdate(std::function<void()> counted) : counted_(std::move(counted)) {}
  PluginResult<std::unique_ptr<Update>> check() override {
    counted_();
    return std::unique_ptr<Update>{};
  }

 private:
  std::function<void()> counted_;
};

}  // namespace

PluginResult<std::unique_ptr<Updater>> StandInUpdater::build(const UpdaterConfig& config) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->builds.push_back(config);
  }
  // The callback shares ownership of the state, so an Updater can still count its checks after the
  // StandInUpdater that built it is gone.
  return std::make_unique<NoUpdate>([shared = shared_] {
    std::lock_guard lock(shared->mutex);
    ++shared->checks;
  });
}

// Returns a copy made under the lock, which later builds do not change.
std::vector<UpdaterConfig> StandInUpdater::builds() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->builds;
}

int StandInUpdater::checks() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->checks;
}

}  // namespace orvanta::shell
