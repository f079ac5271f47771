// Autorelease pools of the object runtime. Temporaries that system calls hand back autoreleased
// live until the innermost pool of the calling thread ends; a long-lived worker thread that opens
// no pool of its own keeps them until it ends, so per-call work opens one around itself.
#pragma once

namespace orvanta::platform {

class AutoreleasePool {
 public:
  AutoreleasePool();
  ~AutoreleasePool();
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace orvanta::platform
