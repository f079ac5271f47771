// The capture queue between the capture thread and the consumer: it keeps the two newest frames,
// because a meeting wants the newest picture, not every picture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "orvanta/core/frame.h"

namespace orvanta::capture {

class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 2;

  // Appends the frame, dropping the oldest when two are queued, and wakes one waiter.
  void push(core::VideoFrame frame);
  // The oldest frame, waiting up to `timeout` for one; none when none came.
  std::optional<core::VideoFrame> pop(std::chrono::nanoseconds timeout);
  void clear();

  std::size_t size() const;
  // Frames dropped to make room since the queue was made.
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<core::VideoFrame> frames_;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvanta::capture
