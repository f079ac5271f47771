/*
 * Turns an activation or deactivation call into a system extension request and carries the
 * system's answer back to the caller's callback. A call from any thread hops to the main queue,
 * where a delegate holding the callback is created, listed as pending and attached to the request
 * before it is submitted. The delegate's answers also come on the main queue, so the list needs no
 * lock. Finishing or failing runs the callback and then drops the delegate, while a wait for
 * approval leaves it listed for the final answer.
 */
#include "orvanta/vdevice_macos/activation.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/system_extensions.h"

namespace orvanta::vdevice_macos::activation {
namespace sysext = platform::sysext;

namespace {

using Callback = std::variant<ActivationCallback, DeactivationCallback>;

// Declared early because the list and remove_pending() name it before its definition; a shared_ptr
// to an incomplete type is enough for both.
class OrvantaExtensionRequestDelegate;

// The delegates of open requests. A request does not keep its delegate alive, so this list does,
// from submission until the request finishes or fails. Only the main thread touches it.
thread_local std::vector<std::shared_ptr<OrvantaExtensionRequestDelegate>> pending;

// Takes every entry that is this very delegate out of the list, keeping the others in order.
void remove_pending(const OrvantaExtensionRequestDelegate* delegate) {
  // Compares addresses, so other open requests are untouched, and a delegate that is not listed
  // changes nothing.
  std::erase_if(pending, [&](const auto& entry) { return entry.get() == delegate; });
}

// Serves one request, and the kind of callback it holds tells activation from deactivation. It
// must be owned by a shared_ptr, or shared_from_this() throws.
class OrvantaExtensionRequestDelegate final
    : public sysext::RequestDelegate,
      public std::enable_shared_from_this<OrvantaExtensionRequestDelegate> {
 public:
  explicit OrvantaExtensionRequestDelegate(Callback callback) : callback_(std::move(callback)) {}

  sysext::ReplacementAction action_for_replacing(const sysext::Request&,
                                                 const sysext::ExtensionProperties&,
                                                 const sysext::ExtensionProperties&) override {
    // The carried extension is the one this app works with, whichever version is installed.
    return sysext::ReplacementAction::Replace;
  }

  void needs_user_approval(const sysext::Request&) override {
    // A deactivation waiting for approval has nothing to report until it ends.
    if (const auto* activate = std::get_if<ActivationCallback>(&callback_)) {
      // The delegate stays in the list, so did_finish() or did_fail() can call the same callback a
      // second time.
      call(*activate, ActivationResult(ActivationOutcome::NeedsApproval));
    }
  }

  void did_finish(const sysext::Request&, sysext::RequestResult result) override {
    const auto self = shared_from_this();  // alive until this method returns
    if (const auto* activate = std::get_if<ActivationCallback>(&callback_)) {
      call(*activate, ActivationResult(result == sysext::RequestResult::WillCompleteAfterReboot
                                           ? ActivationOutcome::AfterReboot
                                           : ActivationOutcome::Completed));
    } else {
      call(std::get<DeactivationCallback>(callback_), DeactivationResult());
    }
    // Comes after the callback, so pending_requests() called from inside the callback still counts
    // this request.
    remove_pending(this);
  }

  void did_fail(const sysext::Request&, const sysext::Error& error) override {
    // The list may hold the last other reference, so without this one remove_pending() could
    // destroy the object while its method is still running.
    const auto self = shared_from_this();
    auto failure =
        core::OrvantaError::backend(failure_message(error.code, error.localized_description));
    if (const auto* activate = std::get_if<ActivationCallback>(&callback_)) {
      call(*activate, ActivationResult(std::unexpect, std::move(failure)));
    } else {
      call(std::get<DeactivationCallback>(callback_),
           DeactivationResult(std::unexpect, std::move(failure)));
    }
    remove_pending(this);
  }

 private:
  template <typename F, typename R>
  static void call(const F& callback, R result) {
    // An empty std::function would throw when called, so a caller may pass none and simply hear
    // nothing.
    if (callback) callback(std::move(result));
  }

  Callback callback_;
};

// On the main queue: make the request, give it a delegate kept in `pending`, submit it.
void submit(Callback callback) {
  // Read before the callback is moved into the delegate below.
  const bool activate = std::holds_alternative<ActivationCallback>(callback);
  auto request = activate ? sysext::activation_request_for_extension(extension_identifier(),
                                                                     sysext::DelegateQueue::Main)
                          : sysext::deactivation_request_for_extension(extension_identifier(),
                                                                       sysext::DelegateQueue::Main);
  auto delegate = std::make_shared<OrvantaExtensionRequestDelegate>(std::move(callback));
  request->set_delegate(delegate);
  // Listed before submission, so the delegate is already kept alive when the first answer comes.
  // The request was given its own copy of the pointer above, which leaves this one free to move.
  pending.push_back(std::move(delegate));
  sysext::submit_request(std::move(request));
}

struct Hint {
  std::int64_t code;
  std::string_view text;
};

// Each text is a full sentence with its own full stop, since failure_message() appends the
// description after it.
constexpr Hint kHints[] = {
    {sysext::kErrorMissingEntitlement,
     "This build of Orvanta is not signed to install camera extensions."},
    {sysext::kErrorUnsupportedParentBundleLocation,
     "Move Orvanta to the Applications folder and open it from there."},
    {sysext::kErrorForbiddenBySystemPolicy,
     "A security policy on this Mac blocks the camera extension."},
    {sysext::kErrorRequestCanceled, "The request was cancelled."},
};

}  // namespace

std::string extension_identifier() {
  return std::string(core::camera_extension::kApplicationIdentifier) +
         std::string(core::camera_extension::kIdentifierSuffix);
}

void request_activation(ActivationCallback callback) {
  platform::main_queue_async([callback = std::move(callback)]() mutable {
    // Names the alternative outright, because this choice later decides which request is made. The
    // lambda is mutable so that the callback can be moved out and not copied.
    submit(Callback(std::in_place_type<ActivationCallback>, std::move(callback)));
  });
}

void request_deactivation(DeactivationCallback callback) {
  platform::main_queue_async([callback = std::move(callback)]() mutable {
    submit(Callback(std::in_place_type<DeactivationCallback>, std::move(callback)));
  });
}

std::string failure_message(std::int64_t code, std::string_view description) {
  for (const auto& hint : kHints) {
    // For a cancelled request described as "Stopped by user..", the result is "The request was
    // cancelled. (Stopped by user)". The emptiness test guards back() when the description is
    // nothing but full stops.
    if (hint.code != code) continue;
    while (!description.empty() && description.back() == '.') description.remove_suffix(1);
    return std::string(hint.text) + " (" + std::string(description) + ")";
  }
  // Without a hint the description is returned as it came, trailing full stops included.
  return std::string(description);
}

std::size_t pending_requests() {
  // The list is thread_local, so another thread would read its own separate list and not the open
  // requests.
  return pending.size();
}

}  // namespace orvanta::vdevice_macos::activation
