/*
 * Turns the system's answers to install and remove requests into a stored phase and an event for
 * the pages. A request first resets the phase to Idle; its callback then maps the result to an
 * input, the tracker applies it, and the resulting event is logged and emitted. One mutex guards
 * the phase, since answers and readers may be on different threads. Time is applied only on
 * reading, when an old Activated phase is reported as RebootPending.
 */
#include "extension.h"

#include <utility>

#include "orvanta/core/json_write.h"
#include "orvanta/core/log.h"
#include "orvanta/platform/process.h"
#include "orvanta/vdevice_macos/activation.h"
#include "vcam.h"

namespace orvanta::desktop::extension {
namespace {

namespace activation = vdevice_macos::activation;

constexpr std::string_view kLogTarget = "orvanta_desktop::extension";
constexpr std::string_view kOpenTool = "/usr/bin/open";
// The Login Items & Extensions pane of System Settings, where camera extensions are turned on.
constexpr std::string_view kExtensionsPane =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
constexpr std::string_view kOpenFailed =
    "Could not open System Settings. Open it yourself and look under Login Items & Extensions.";

// An Activated phase reads as RebootPending once more than this many whole seconds have passed.
constexpr std::chrono::seconds kDeviceGrace{5};

// The phase is stored before the event goes out, so a listener that reads the phase on hearing the
// event finds the new one. An empty emitter is allowed: the answer is then only stored and logged.
void apply_and_emit(ExtensionTracker& tracker, const Emitter& emitter,
                    const ExtensionInput& input) {
  const auto event = tracker.apply(input);
  core::log::logger(kLogTarget)->info("camera extension: {}", event.outcome);
  if (emitter) emitter(event);
}

}  // namespace

ExtensionInput activation_input(const activation::ActivationResult& result) {
  if (!result) return ExtensionInput::error(vcam::describe(result.error()));
  switch (*result) {
    case activation::ActivationOutcome::Completed:
      return ExtensionInput::activated();
    case activation::ActivationOutcome::NeedsApproval:
      return ExtensionInput::needs_approval();
    case activation::ActivationOutcome::AfterReboot:
      return ExtensionInput::after_reboot();
  }
  // A value outside the outcomes named above is treated as activated.
  return ExtensionInput::activated();
}

ExtensionInput deactivation_input(const activation::DeactivationResult& result) {
  return result ? ExtensionInput::removed() : ExtensionInput::error(vcam::describe(result.error()));
}

// The names are picked by the variant's index, so they must stand in the order of its
// alternatives; a new alternative needs its name at the same position.
std::string_view name(const ExtensionPhase& phase) {
  constexpr std::string_view kNames[] = {"Idle", "AwaitingApproval", "Activated", "RebootPending",
                                         "Failed"};
  return kNames[phase.index()];
}

std::string to_string(const ExtensionPhase& phase) {
  std::string out(name(phase));
  if (const auto* failed = std::get_if<Failed>(&phase)) {
    out += '(';
    core::json::append_string(out, failed->sentence);
    out += ')';
  }
  return out;
}

std::string ExtensionEvent::to_json() const {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .key("outcome")
      .string(outcome)
      .key("message")
      .string(message)
      .end_object();
  return out;
}

void ExtensionTracker::set(ExtensionPhase phase) {
  std::lock_guard lock(mutex_);
  phase_ = std::move(phase);
}

// Fills in a phase only while none is known. The test and the write share one lock, so an answer
// that arrives at the same moment is not overwritten.
void ExtensionTracker::adopt(ExtensionPhase phase) {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<Idle>(phase_)) phase_ = std::move(phase);
}

// The phase is copied under the lock and judged outside it. The stored value stays Activated; only
// the answer changes with `now`.
ExtensionPhase ExtensionTracker::phase(Instant now) const {
  ExtensionPhase copy;
  {
    std::lock_guard lock(mutex_);
    copy = phase_;
  }
  if (const auto* activated = std::get_if<Activated>(&copy)) {
    // Whole seconds, as a clock that never runs backwards counts them: an instant ahead of
    // `now` has 0 behind it.
    const auto elapsed = now > activated->at
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - activated->at)
                             : std::chrono::seconds{0};
    // 5.9 seconds count as 5, which is not more than the grace of 5, so the phase is still
    // Activated; from 6.0 seconds on it reads as RebootPending.
    if (elapsed > kDeviceGrace) return RebootPending{};
  }
  return copy;
}

// The lock is taken only inside set, so this must not hold it already: the mutex is not recursive.
ExtensionEvent ExtensionTracker::apply(const ExtensionInput& input, Instant now) {
  ExtensionPhase next;
  ExtensionEvent event;
  switch (input.kind()) {
    case ExtensionInput::Kind::Activated:
      next = Activated{now};
      event = {"activated", "The camera is installed."};
      break;
    case ExtensionInput::Kind::NeedsApproval:
      next = AwaitingApproval{};
      event = {
          "needs_approval",
          "In System Settings, under Camera Extensions, turn on Orvanta. Then come back here."};
      break;
    case ExtensionInput::Kind::AfterReboot:
      next = RebootPending{};
      event = {"after_reboot", "The camera will be ready after you restart your Mac."};
      break;
    case ExtensionInput::Kind::Removed:
      next = Idle{};
      event = {"removed", "The camera was removed."};
      break;
    case ExtensionInput::Kind::Error:
      next = Failed{input.sentence()};
      event = {"error", input.sentence()};
      break;
  }
  set(std::move(next));
  return event;
}

void install(const std::shared_ptr<ExtensionTracker>& tracker, Emitter emitter) {
  // Reset before the request is made, so an old failure does not linger while the system decides
  // and an early answer is not wiped out.
  tracker->set(Idle{});
  core::log::logger(kLogTarget)->info("asking the system to install the camera extension");
  // An activation may be answered twice (needs approval, then the final answer): each answer is
  // applied and emitted in the order it arrives.
  activation::request_activation(
      [tracker, emitter = std::move(emitter)](const activation::ActivationResult& result) {
        apply_and_emit(*tracker, emitter, activation_input(result));
      });
}

void uninstall(const std::shared_ptr<ExtensionTracker>& tracker, Emitter emitter) {
  tracker->set(Idle{});
  core::log::logger(kLogTarget)->info("asking the system to remove the camera extension");
  activation::request_deactivation(
      [tracker, emitter = std::move(emitter)](const activation::DeactivationResult& result) {
        apply_and_emit(*tracker, emitter, deactivation_input(result));
      });
}

// Waits for the tool to end. False covers both a tool that could not be run, which is logged, and
// one that ended without success, which is not.
bool open_settings(const std::vector<std::string>& arguments) {
  const auto done = platform::process::run(std::string(kOpenTool), arguments);
  if (!done) {
    core::log::logger(kLogTarget)->warn("could not run {}: {}", kOpenTool, done.error().message());
    return false;
  }
  return done->succeeded();
}

void install_camera_extension(const std::shared_ptr<ExtensionTracker>& tracker, Emitter emitter) {
  install(tracker, std::move(emitter));
}

std::expected<void, std::string> open_extension_settings() {
  // The exact pane is tried first, then the application by name; the page gets the error sentence
  // only when both attempts fail.
  if (open_settings({std::string(kExtensionsPane)})) return {};
  if (open_settings({"-a", "System Settings"})) return {};
  return std::unexpected(std::string(kOpenFailed));
}

}  // namespace orvanta::desktop::extension
