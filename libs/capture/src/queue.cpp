#include "orvanta/capture/queue.h"

namespace orvanta::capture {

void FrameQueue::push(core::VideoFrame frame) {
  {
    std::lock_guard lock(mutex_);
    while (frames_.size() >= kCapacity) {
      frames_.pop_front();
      ++dropped_;
    }
    frames_.push_back(std::move(frame));
  }
  // Woken after the lock is let go, so the waiter does not wake into a held mutex.
  ready_.notify_one();
}

std::optional<core::VideoFrame> FrameQueue::pop(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  const auto queued = [&] { return !frames_.empty(); };
  // A time-out too long for the clock to add means no deadline.
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    ready_.wait(lock, queued);
  } else if (!ready_.wait_until(lock, now + timeout, queued)) {
    return std::nullopt;
  }
  core::VideoFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void FrameQueue::clear() {
  std::deque<core::VideoFrame> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(frames_);
  }
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::uint64_t FrameQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace orvanta::capture
