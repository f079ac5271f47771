// Inside the stand-in: handing a temporary to the calling thread's innermost autorelease pool.
#pragma once

#include <memory>

namespace orvanta::platform::sim {

// Keeps `object` alive until the innermost pool of this thread ends, or until the thread ends
// when it has none open (as an unpooled worker leaks its temporaries until it exits).
void autorelease(std::shared_ptr<const void> object);

}  // namespace orvanta::platform::sim
