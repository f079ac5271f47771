// The system extension manager in memory: it keeps each submitted request until it ends and
// answers it as a test scripted (replacement question, user approval, then finished or failed),
// always on the main queue. A completed activation publishes the camera device, a completed
// deactivation takes it away, as the real extension does once the system runs or removes it.
#include "orvanta/platform/system_extensions.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "extension_listing.h"
#include "faults.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/extension_control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::platform {
namespace {

using sim::extensions::Final;
using sim::extensions::Reply;

// The kind and identifier are constant and read without a lock. The delegate can be set on one
// thread while the main queue reads it, so it has a mutex.
class SimRequest final : public sysext::Request {
 public:
  SimRequest(sysext::RequestKind kind, std::string identifier)
      : kind_(kind), identifier_(std::move(identifier)) {}
  sysext::RequestKind kind() const override { return kind_; }
  const std::string& identifier() const override { return identifier_; }
  void set_delegate(std::weak_ptr<sysext::RequestDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  // The request does not keep its delegate alive. This gives null when none was set or it is gone,
  // so callers test it before each use.
  std::shared_ptr<sysext::RequestDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

 private:
  const sysext::RequestKind kind_;
  const std::string identifier_;
  mutable std::mutex mutex_;
  std::weak_ptr<sysext::RequestDelegate> delegate_;
  sim::LiveCount live_{"extension_request"};
};

// A submitted request that has no final answer yet. The reply is fixed at submission, so scripts
// added later do not change it.
struct Open {
  std::shared_ptr<SimRequest> request;
  Reply reply;
  // Set by begin() when the user is asked and cleared by approve(); approve() skips requests
  // without it.
  bool awaiting_approval = false;
};

// The mutex guards every other member. Delegates and the virtual device calls are reached with it
// released, so a delegate may submit another request from inside its callback.
struct Manager {
  std::mutex mutex;
  // Replies not yet used, oldest first: each submission takes one from the front.
  std::deque<Reply> scripts;
  std::vector<Open> open;
  std::vector<sim::extensions::Submitted> submitted;
  std::vector<sysext::ReplacementAction> answers;
  std::string bundled_version = "1.0";
  bool activated = false;
  std::optional<cmio::ObjectID> device;  // the camera device the activation published
  // Each extension the system knows, with the state its listing shows.
  std::map<std::string, std::string> states;
};

// The reset handler is registered once, on first use. It restores the members one by one because
// the mutex cannot be assigned over.
Manager& manager() {
  static Manager m = [] {
    sim::on_reset([] {
      auto& mg = manager();
      std::vector<Open> dropped;  // released outside the lock
      // Declared after the dropped list, so it is destroyed first: the mutex is free again by the
      // time the requests are released.
      std::lock_guard lock(mg.mutex);
      dropped.swap(mg.open);
      mg.scripts.clear();
      mg.submitted.clear();
      mg.answers.clear();
      mg.bundled_version = "1.0";
      mg.activated = false;
      mg.device.reset();  // the object store forgets its devices on reset too
      mg.states.clear();
    });
    return Manager{};
  }();
  return m;
}

void set_state(const SimRequest& request, std::string state) {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  mg.states.insert_or_assign(request.identifier(), std::move(state));
}

// Takes the request out of the open list; answers whether it was still open.
bool close(const SimRequest& request) {
  // Finding and erasing happen under one lock, so of two attempts to end the same open entry just
  // one gets true. After a reset it gives false, which keeps finish() quiet for forgotten
  // requests.
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  const auto it = std::find_if(mg.open.begin(), mg.open.end(),
                               [&](const Open& o) { return o.request.get() == &request; });
  if (it == mg.open.end()) return false;
  mg.open.erase(it);
  return true;
}

// What the system does when a request succeeds: the extension runs, or is gone.
void take_effect(sysext::RequestKind kind) {
  auto& mg = manager();
  // Decisions are made under the lock and carried out after it. The device calls lie outside this
  // manager and run without its mutex held.
  std::optional<cmio::ObjectID> remove;
  bool publish = false;
  {
    std::lock_guard lock(mg.mutex);
    if (kind == sysext::RequestKind::Activation) {
      mg.activated = true;
      // A second activation while a device is already published does not add another.
      publish = !mg.device.has_value();
    } else {
      mg.activated = false;
      // The ID is taken and cleared in one step, so a later deactivation finds nothing to remove.
      remove = std::exchange(mg.device, std::nullopt);
    }
  }
  if (remove) sim::vdevice::remove_device(*remove);
  if (publish) {
    const auto id = sim::vdevice::add_device(sim::vdevice::orvanta_device());
    std::lock_guard lock(mg.mutex);
    mg.device = id;
  }
}

// The final answer, on the main queue.
void finish(const std::shared_ptr<SimRequest>& request, const Reply& reply) {
  // Tested before close(), so a request scripted never to end stays in the open list and is still
  // counted by open_requests().
  if (reply.final == Final::Never) return;
  if (!close(*request)) return;
  const auto delegate = request->delegate();
  switch (reply.final) {
    case Final::Completed:
      // The device and the listing are updated before the delegate hears of it, so a delegate that
      // looks for the camera in did_finish() already sees the new state.
      take_effect(request->kind());
      set_state(*request, request->kind() == sysext::RequestKind::Activation
                              ? "activated enabled"
                              : "terminated waiting to uninstall on reboot");
      if (delegate) delegate->did_finish(*request, sysext::RequestResult::Completed);
      break;
    case Final::AfterReboot:
      // Enabled, but the camera appears only once the Mac restarts.
      set_state(*request, "activated enabled");
      if (delegate) delegate->did_finish(*request, sysext::RequestResult::WillCompleteAfterReboot);
      break;
    case Final::Failed:
      if (delegate) delegate->did_fail(*request, reply.error);
      break;
    case Final::Never:
      break;
  }
}

bool is_open(const SimRequest& request) {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  return std::any_of(mg.open.begin(), mg.open.end(),
                     [&](const Open& o) { return o.request.get() == &request; });
}

// The first answers, on the main queue.
void begin(const std::shared_ptr<SimRequest>& request, const Reply& reply) {
  // The block was queued at submission, and a reset may have emptied the list before the main
  // queue got to it.
  if (!is_open(*request)) return;  // forgotten by a reset
  auto delegate = request->delegate();
  // The replacement question is asked when the script names an installed version, and just for
  // activations. The delegate compares that version with the bundled one.
  if (reply.installed_version && request->kind() == sysext::RequestKind::Activation) {
    auto& mg = manager();
    std::string bundled;
    {
      std::lock_guard lock(mg.mutex);
      bundled = mg.bundled_version;
    }
    const sysext::ExtensionProperties existing{request->identifier(), *reply.installed_version,
                                               *reply.installed_version};
    const sysext::ExtensionProperties replacement{request->identifier(), bundled, bundled};
    // With no delegate left to ask, the answer counts as a cancel, and it is recorded like any
    // other.
    const auto action = delegate ? delegate->action_for_replacing(*request, existing, replacement)
                                 : sysext::ReplacementAction::Cancel;
    {
      std::lock_guard lock(mg.mutex);
      mg.answers.push_back(action);
    }
    if (action != sysext::ReplacementAction::Replace) {
      // The cancellation replaces the scripted ending, so the request fails here even if its
      // script said it would complete or never end.
      finish(request, {std::nullopt,
                       false,
                       Final::Failed,
                       {sysext::kErrorRequestCanceled, std::string(sysext::kErrorDomain),
                        "The request was canceled."}});
      return;
    }
  }
  if (reply.needs_approval) {
    {
      // Marked before the delegate is told, so an approve() called from within
      // needs_user_approval() already finds the request.
      auto& mg = manager();
      std::lock_guard lock(mg.mutex);
      for (auto& o : mg.open) {
        if (o.request == request) o.awaiting_approval = true;
      }
    }
    if (request->kind() == sysext::RequestKind::Activation) {
      set_state(*request, "activated waiting for user");
    }
    if (delegate) delegate->needs_user_approval(*request);
    // The request stays open here. Its scripted ending is delivered when approve() queues
    // finish().
    return;
  }
  finish(request, reply);
}

sysext::RequestRef make_request(sysext::RequestKind kind, std::string identifier) {
  return std::make_shared<SimRequest>(kind, std::move(identifier));
}

}  // namespace

namespace sysext {

RequestRef activation_request_for_extension(std::string identifier, DelegateQueue) {
  return make_request(RequestKind::Activation, std::move(identifier));
}

RequestRef deactivation_request_for_extension(std::string identifier, DelegateQueue) {
  return make_request(RequestKind::Deactivation, std::move(identifier));
}

// Nothing is answered during this call: the first answer comes from begin() on the main queue. A
// request that is not a SimRequest is ignored.
void submit_request(RequestRef request) {
  sim::check("OSSystemExtensionManager.submitRequest");
  auto sim_request = std::dynamic_pointer_cast<SimRequest>(std::move(request));
  if (!sim_request) return;
  // With no script waiting, the default reply is used.
  Reply reply;
  {
    auto& mg = manager();
    std::lock_guard lock(mg.mutex);
    if (!mg.scripts.empty()) {
      reply = std::move(mg.scripts.front());
      mg.scripts.pop_front();
    }
    mg.submitted.push_back({sim_request->kind(), sim_request->identifier()});
    // Added to the open list before begin() is queued, since begin() drops a request it cannot
    // find there.
    mg.open.push_back({sim_request, reply, false});
  }
  main_queue_async([sim_request, reply] { begin(sim_request, reply); });
}

}  // namespace sysext

namespace sim::extensions {

void script_request(Reply reply) {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  mg.scripts.push_back(std::move(reply));
}

// Approves every request waiting at this moment. One whose begin() has not run yet is not marked
// and so is not approved.
void approve() {
  std::vector<Open> approved;
  {
    auto& mg = manager();
    std::lock_guard lock(mg.mutex);
    for (auto& o : mg.open) {
      if (o.awaiting_approval) {
        // Cleared at once, so a second approve() before the main queue runs does not queue the
        // ending twice.
        o.awaiting_approval = false;
        approved.push_back(o);
      }
    }
  }
  for (auto& o : approved) {
    main_queue_async([request = o.request, reply = o.reply] { finish(request, reply); });
  }
}

// Read when begin() asks the replacement question and when the listing is made, so a change also
// affects requests already submitted.
void set_bundled_version(std::string version) {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  mg.bundled_version = std::move(version);
}

std::vector<Submitted> submitted() {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  return mg.submitted;
}

// Counts requests waiting for approval and those scripted never to end, as well as those whose
// first answer is still queued.
int open_requests() {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  return static_cast<int>(mg.open.size());
}

std::vector<sysext::ReplacementAction> replacement_answers() {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  return mg.answers;
}

bool activated() {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  return mg.activated;
}

}  // namespace sim::extensions

namespace sim {

// The map keeps the rows sorted by identifier. With nothing known, the text is just the line "0
// extension(s)".
std::string extension_listing() {
  auto& mg = manager();
  std::lock_guard lock(mg.mutex);
  std::string out = std::to_string(mg.states.size()) + " extension(s)\n";
  if (mg.states.empty()) return out;
  out += "--- com.apple.system_extension.cmio\n";
  out += "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
  for (const auto& [identifier, state] : mg.states) {
    // Both star columns follow this one test. An extension waiting for the user or for removal has
    // blanks there, and its state shows in the brackets.
    const bool enabled = state == "activated enabled";
    out += std::string(enabled ? "*" : " ") + "\t" + (enabled ? "*" : " ") + "\tORVANTA000\t" +
           identifier + " (" + mg.bundled_version + "/1)\tOrvanta Camera\t[" + state + "]\n";
  }
  return out;
}

}  // namespace sim
}  // namespace orvanta::platform
