// System extension requests: ask the system to activate or deactivate an extension bundled with
// the application. The system answers later, through the request's delegate, on the queue the
// request was made with: a question about replacing an installed version, that the user must
// approve the extension, and finally that the request finished or failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvanta::platform::sysext {

inline constexpr std::string_view kErrorDomain = "OSSystemExtensionErrorDomain";

// Error codes of kErrorDomain.
enum ErrorCode : std::int64_t {
  kErrorUnknown = 1,
  kErrorMissingEntitlement = 2,
  kErrorUnsupportedParentBundleLocation = 3,
  kErrorExtensionNotFound = 4,
  kErrorExtensionMissingIdentifier = 5,
  kErrorDuplicateExtensionIdentifier = 6,
  kErrorUnknownExtensionCategory = 7,
  kErrorCodeSignatureInvalid = 8,
  kErrorValidationFailed = 9,
  kErrorForbiddenBySystemPolicy = 10,
  kErrorRequestCanceled = 11,
  kErrorRequestSuperseded = 12,
  kErrorAuthorizationRequired = 13,
};

enum class RequestResult : std::int64_t { Completed = 0, WillCompleteAfterReboot = 1 };

enum class ReplacementAction : std::int64_t { Cancel = 0, Replace = 1 };

enum class RequestKind { Activation, Deactivation };

// The queue on which a request calls its delegate.
enum class DelegateQueue { Main };

struct ExtensionProperties {
  std::string bundle_identifier;
  std::string bundle_version;
  std::string bundle_short_version;
};

struct Error {
  std::int64_t code = 0;
  std::string domain;
  std::string localized_description;
};

class Request;

class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual ReplacementAction action_for_replacing(const Request& request,
                                                 const ExtensionProperties& existing,
                                                 const ExtensionProperties& replacement) = 0;
  virtual void needs_user_approval(const Request& request) = 0;
  virtual void did_finish(const Request& request, RequestResult result) = 0;
  virtual void did_fail(const Request& request, const Error& error) = 0;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual RequestKind kind() const = 0;
  virtual const std::string& identifier() const = 0;
  // The request does not keep its delegate alive: whoever made the delegate holds it until the
  // request ends. A delegate that is gone is not called.
  virtual void set_delegate(std::weak_ptr<RequestDelegate> delegate) = 0;
};

using RequestRef = std::shared_ptr<Request>;

RequestRef activation_request_for_extension(std::string identifier, DelegateQueue queue);
RequestRef deactivation_request_for_extension(std::string identifier, DelegateQueue queue);

// Hands the request to the system's extension manager, which keeps it until it ends.
void submit_request(RequestRef request);

}  // namespace orvanta::platform::sysext
