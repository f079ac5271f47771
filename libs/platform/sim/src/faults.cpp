/*
 * Counts named calls, decides which of them fail, and tallies live objects by kind, all in one
 * registry behind one mutex. A test scripts a failure with fail_call; check then numbers each call
 * and compares that number with the scripted ranges. A per-thread depth lets internal work pass
 * uncounted. Resetting forgets calls and scripts, then runs the registered hooks so that state
 * kept elsewhere is cleared too.
 */
#include "faults.h"

#include <map>
#include <mutex>
#include <vector>

#include "orvanta/platform/sim/control.h"

namespace orvanta::platform::sim {
namespace {

struct Script {
  int first = 0;  // the call count at which failing starts
  int last = 0;   // the last call count that fails
  std::int32_t status = 0;
};

// The std::less<> comparators let a string_view be looked up without building a string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> calls;
  std::map<std::string, std::vector<Script>, std::less<>> scripts;
  std::map<std::string, int, std::less<>> live;
  std::vector<std::function<void()>> reset_hooks;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A depth rather than a flag, so that nested InternalCalls on one thread end with the outermost.
thread_local int internal_depth = 0;

}  // namespace

InternalCalls::InternalCalls() {
  ++internal_depth;
}
InternalCalls::~InternalCalls() {
  --internal_depth;
}

std::int32_t check(std::string_view call) {
  if (internal_depth > 0) return 0;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.calls.find(call);
  if (it == r.calls.end()) it = r.calls.emplace(std::string(call), 0).first;
  // Raised before the scripts are compared, so the first call is number 1. Where ranges overlap,
  // the script added first wins.
  const int n = ++it->second;
  if (auto s = r.scripts.find(call); s != r.scripts.end()) {
    for (const auto& script : s->second) {
      if (n >= script.first && n <= script.last) return script.status;
    }
  }
  return 0;
}

void add_live(std::string_view kind, int delta) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.live.find(kind);
  if (it == r.live.end()) it = r.live.emplace(std::string(kind), 0).first;
  it->second += delta;
}

void fail_call(std::string_view call, std::int32_t status, int nth, int times) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Ranges count from the calls already made: after 3 calls, nth 1 and times 2 give 4 to 5, so the
  // next two calls fail.
  const int done = r.calls.contains(call) ? r.calls.find(call)->second : 0;
  auto it = r.scripts.find(call);
  if (it == r.scripts.end()) it = r.scripts.emplace(std::string(call), std::vector<Script>{}).first;
  it->second.push_back({done + nth, done + nth + times - 1, status});
}

int call_count(std::string_view call) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.calls.find(call);
  return it == r.calls.end() ? 0 : it->second;
}

int live_objects(std::string_view kind) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.live.find(kind);
  return it == r.live.end() ? 0 : it->second;
}

void on_reset(std::function<void()> hook) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.reset_hooks.push_back(std::move(hook));
}

void reset() {
  std::vector<std::function<void()>> hooks;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.calls.clear();
    r.scripts.clear();
    // Copied so that hooks run without the lock and may call back into this registry. The hooks
    // stay registered for later resets.
    hooks = r.reset_hooks;
  }
  // Live counts are not cleared: objects still alive are still alive, and a leak must show.
  for (auto& hook : hooks) hook();
}

}  // namespace orvanta::platform::sim
