// Autorelease pools as a per-thread stack of object lists.
#include "autorelease.h"

#include <vector>

#include "orvanta/platform/autorelease.h"

namespace orvanta::platform {
namespace {

using Objects = std::vector<std::shared_ptr<const void>>;

// The open pools of this thread, innermost last; below them, what the thread keeps when no
// pool is open.
struct ThreadPools {
  std::vector<Objects> open;
  Objects unpooled;
};

ThreadPools& pools() {
  thread_local ThreadPools p;
  return p;
}

}  // namespace

AutoreleasePool::AutoreleasePool() {
  pools().open.emplace_back();
}

AutoreleasePool::~AutoreleasePool() {
  auto& p = pools();
  // Released outside the stack: a destructor may autorelease into the next pool out.
  Objects gone = std::move(p.open.back());
  p.open.pop_back();
  gone.clear();
}

namespace sim {

void autorelease(std::shared_ptr<const void> object) {
  auto& p = pools();
  (p.open.empty() ? p.unpooled : p.open.back()).push_back(std::move(object));
}

}  // namespace sim
}  // namespace orvanta::platform
