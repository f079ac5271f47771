// Asking the system to activate or remove the camera extension, and what it answers. Answers
// arrive later on the main thread, possibly twice for an activation (first that the user must
// approve it, then the final answer); a system that never answers never calls back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "orvanta/core/error.h"

namespace orvanta::vdevice_macos::activation {

enum class ActivationOutcome {
  Completed,      // the system finished activating the extension
  NeedsApproval,  // the user must allow it in System Settings; the request stays open
  AfterReboot,    // the activation completes after the Mac restarts
};

using ActivationResult = std::expected<ActivationOutcome, core::OrvantaError>;
using DeactivationResult = std::expected<void, core::OrvantaError>;
// Copyable and callable more than once; may be handed to another thread.
using ActivationCallback = std::function<void(ActivationResult)>;
using DeactivationCallback = std::function<void(DeactivationResult)>;

// The application's identifier followed by ".CameraExtension".
std::string extension_identifier();

// Post the request to the main queue and return at once; callable from any thread.
void request_activation(ActivationCallback callback);
void request_deactivation(DeactivationCallback callback);

// The user sentence for a failed request: a hint for the codes that have one, with the system's
// description after it in parentheses without its trailing full stops; else the description.
std::string failure_message(std::int64_t code, std::string_view description);

// Requests submitted and not yet finished or failed. Main thread only.
std::size_t pending_requests();

}  // namespace orvanta::vdevice_macos::activation

namespace orvanta::vdevice_macos {
using activation::ActivationOutcome;
using activation::request_activation;
using activation::request_deactivation;
}  // namespace orvanta::vdevice_macos
