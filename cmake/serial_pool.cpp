// Linked into every program of a ThreadSanitizer build (ORVANTA_SERIAL_POOL): oneTBB runs every
// data-parallel pass on the calling thread. Debian's oneTBB is not built with the sanitizer, so
// the hand-offs between its tasks are invisible to it and each pass would read as races; with
// one thread there are none, and every thread left is one of our own.
#include <tbb/global_control.h>

namespace {
// Never destroyed, so that it still holds while the exit handlers run: a static object's
// destructor that runs a pass there would otherwise start oneTBB's workers after all.
[[maybe_unused]] const tbb::global_control* const serial_pool =
    new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace
