// The switch of a pass's eight-lane AVX2 path: taken on a processor that has AVX2 and FMA (the
// paths may divide through exact_quotient.h), unless a test turned it off to run the four-lane path
// on the same machine. Both paths give the same bytes.
#pragma once

#include <atomic>

namespace orvanta::engine::detail {

class WideVectors {
 public:
  // The processor is asked once per process.
  bool on() const {
    static const bool has_avx2 =
        __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    return has_avx2 && allowed_.load(std::memory_order_relaxed);
  }
  void allow(bool allowed) { allowed_.store(allowed, std::memory_order_relaxed); }

 private:
  std::atomic<bool> allowed_{true};
};

}  // namespace orvanta::engine::detail
