// A bounded channel between threads: senders hand a value over without waiting, or learn at once
// that the channel is full or its receiver gone; the one receiver takes values in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvanta::desktop::channel {

namespace detail {

template <typename T>
struct State {
  explicit State(std::size_t c) : capacity(c) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// Closes one side when the last handle of that side goes.
template <typename T>
struct SenderSide {
  explicit SenderSide(std::shared_ptr<State<T>> s) : state(std::move(s)) {}
  SenderSide(const SenderSide&) = delete;
  SenderSide& operator=(const SenderSide&) = delete;
  std::shared_ptr<State<T>> state;
  ~SenderSide() {
    const std::lock_guard lock(state->mutex);
    state->senders_gone = true;
    state->changed.notify_all();
  }
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);

template <typename T>
class Sender {
 public:
  // Hands the value over when there is room and a receiver; otherwise answers false and the
  // value is dropped.
  bool try_send(T value) const {
    if (!side_) return false;
    auto& s = *side_->state;
    const std::lock_guard lock(s.mutex);
    if (s.receiver_gone || s.items.size() >= s.capacity) return false;
    s.items.push_back(std::move(value));
    s.changed.notify_all();
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state)
      : side_(std::make_shared<detail::SenderSide<T>>(std::move(state))) {}
  // Copies share one side: the channel closes for the receiver when the last copy goes.
  std::shared_ptr<detail::SenderSide<T>> side_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock: a value may own another channel's side
    const std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->items);
  }

  // The next value; none once every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders_gone; });
    return take();
  }

  // The next value within `limit`; none on time-out, or when every sender went first.
  std::optional<T> recv_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit,
                             [&] { return !state_->items.empty() || state_->senders_gone; });
    return take();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::optional<T> take() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    return out;
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel that holds at most `capacity` values (at least one).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvanta::desktop::channel
