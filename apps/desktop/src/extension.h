// Where the camera extension's installation stands (the tracker and its phase), the events that
// tell the pages about each answer of the system, and the user's actions: install, uninstall and
// opening the System Settings page where extensions are approved.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvanta/vdevice_macos/activation.h"

namespace orvanta::desktop::extension {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The phases, in their order.
struct Idle {  // nothing is pending; the start-up value
  bool operator==(const Idle&) const = default;
};
struct AwaitingApproval {  // the user must turn the extension on in System Settings
  bool operator==(const AwaitingApproval&) const = default;
};
struct Activated {  // installed and activated at `at`; the device should appear shortly
  Instant at;
  bool operator==(const Activated&) const = default;
};
struct RebootPending {  // activation completes after the Mac restarts
  bool operator==(const RebootPending&) const = default;
};
struct Failed {  // the last request failed with this user sentence
  std::string sentence;
  bool operator==(const Failed&) const = default;
};

using ExtensionPhase = std::variant<Idle, AwaitingApproval, Activated, RebootPending, Failed>;

// "Idle", "AwaitingApproval", "Activated", "RebootPending" or "Failed".
std::string_view name(const ExtensionPhase& phase);
// The name, with the sentence of a failure: Failed("…").
std::string to_string(const ExtensionPhase& phase);

template <typename T>
concept PhaseValue = std::same_as<T, Idle> || std::same_as<T, AwaitingApproval> ||
    std::same_as<T, Activated> || std::same_as<T, RebootPending> || std::same_as<T, Failed>;
template <PhaseValue T>
std::ostream& operator<<(std::ostream& out, const T& phase) {
  return out << to_string(ExtensionPhase(phase));
}

// One answer of the system to a request.
class ExtensionInput {
 public:
  enum class Kind { Activated, NeedsApproval, AfterReboot, Removed, Error };

  static ExtensionInput activated() { return ExtensionInput(Kind::Activated, {}); }
  static ExtensionInput needs_approval() { return ExtensionInput(Kind::NeedsApproval, {}); }
  static ExtensionInput after_reboot() { return ExtensionInput(Kind::AfterReboot, {}); }
  static ExtensionInput removed() { return ExtensionInput(Kind::Removed, {}); }
  static ExtensionInput error(std::string sentence) {
    return ExtensionInput(Kind::Error, std::move(sentence));
  }

  Kind kind() const { return kind_; }
  // The user sentence of an error; empty otherwise.
  const std::string& sentence() const { return sentence_; }

 private:
  ExtensionInput(Kind kind, std::string sentence) : kind_(kind), sentence_(std::move(sentence)) {}
  Kind kind_;
  std::string sentence_;
};

// What an answer to an activation or a deactivation request means for the tracker; a failure's
// sentence is the device error as `vcam::describe` words it.
ExtensionInput activation_input(const vdevice_macos::activation::ActivationResult& result);
ExtensionInput deactivation_input(const vdevice_macos::activation::DeactivationResult& result);

// What the pages are told of an answer (the payload of the "camera-extension" event).
struct ExtensionEvent {
  std::string outcome;  // "activated", "needs_approval", "after_reboot", "removed" or "error"
  std::string message;

  // {"outcome":…,"message":…}, in that order, no white space.
  std::string to_json() const;
  bool operator==(const ExtensionEvent&) const = default;
};

// Hands an event to every window; made by the application's core. A failed emit is its concern.
using Emitter = std::function<void(const ExtensionEvent&)>;

// The one phase, behind a mutex taken for each single read or write; copies are handed out,
// never references. Shared by the application state, the request callbacks and the meeting
// camera watcher.
class ExtensionTracker {
 public:
  // Replaces the phase.
  void set(ExtensionPhase phase);
  // Replaces the phase only while it is Idle: what the system reports at launch never hides what
  // a request of this run has reached.
  void adopt(ExtensionPhase phase);
  // A copy of the phase; an Activated phase more than 5 whole seconds old (from 6.0 s on) reads
  // as RebootPending, since the device would have appeared by then. The stored phase stays.
  ExtensionPhase phase() const { return phase(Clock::now()); }
  ExtensionPhase phase(Instant now) const;
  // Moves the phase as the answer says and returns the event for the pages.
  ExtensionEvent apply(const ExtensionInput& input) { return apply(input, Clock::now()); }
  ExtensionEvent apply(const ExtensionInput& input, Instant now);

 private:
  mutable std::mutex mutex_;
  ExtensionPhase phase_ = Idle{};
};

// Resets the phase to Idle and asks the system to activate the extension; every answer, arriving
// later on the main queue, is applied to the tracker and its event emitted. Returns at once and
// never fails: a refused request ends as Failed with an "error" event.
void install(const std::shared_ptr<ExtensionTracker>& tracker, Emitter emitter);
// The same for removing the extension.
void uninstall(const std::shared_ptr<ExtensionTracker>& tracker, Emitter emitter);

// Runs /usr/bin/open with these arguments and waits for it: true only when it ran and exited
// with status 0.
bool open_settings(const std::vector<std::string>& arguments);

// The commands, as the application registers them.
// install_camera_extension: `install`; replies with no value.
void install_camera_extension(const std::shared_ptr<ExtensionTracker>& tracker, Emitter emitter);
// open_extension_settings: the Login Items & Extensions pane, else the System Settings
// application; fails with "Could not open System Settings. Open it yourself and look under Login
// Items & Extensions." when neither opens.
std::expected<void, std::string> open_extension_settings();

}  // namespace orvanta::desktop::extension
