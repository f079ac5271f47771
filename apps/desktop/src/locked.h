// A value behind a mutex that remembers whether a holder failed while holding it (an exception
// left the holder's scope). The lock is then said to be broken: later holders take it over and
// use the value as they find it, and can ask whether that happened.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace orvanta::desktop {

template <typename T>
class Locked {
 public:
  template <typename... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Access for as long as the guard lives; a guard left by an escaping exception breaks the lock.
  class Guard {
   public:
    explicit Guard(Locked& owner)
        : lock_(owner.mutex_), owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Locked* owner_;
    int exceptions_;
  };

  // Waits for the lock; a broken lock is taken over all the same.
  Guard lock() { return Guard(*this); }
  // Whether some holder failed while holding the lock.
  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace orvanta::desktop
