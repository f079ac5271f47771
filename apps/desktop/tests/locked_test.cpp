/*
 * Checks when a guarded value counts as broken: an exception that destroys a guard marks the lock,
 * one caught inside the guard's scope or already in flight when the guard is made does not, and a
 * broken lock still gives access to the value last written.
 */
#include "locked.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace orvanta::desktop {
namespace {

TEST(Locked, AHolderThatFailsBreaksTheLockAndTheValueIsUsedAsFound) {
  Locked<int> value(1);
  EXPECT_FALSE(value.broken());
  try {
    auto held = value.lock();
    *held = 2;
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.broken());
  EXPECT_EQ(*value.lock(), 2);
}

TEST(Locked, AnExceptionThatDoesNotLeaveTheHolderLeavesTheLockWhole) {
  Locked<int> value(1);
  {
    auto held = value.lock();
    try {
      throw std::runtime_error("caught inside");
    } catch (const std::runtime_error&) {
    }
  }
  // A guard made while another exception is already in flight is not blamed for that one.
  try {
    struct Unwinder {
      Locked<int>* v;
      ~Unwinder() { auto held = v->lock(); }
    } unwinder{&value};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.broken());
}

TEST(Locked, HoldersTakeTurns) {
  Locked<long> total(0);
  std::thread a([&] {
    // The temporary guard lives until the end of the statement, so the whole increment happens
    // under the lock; otherwise updates could be lost.
    for (int i = 0; i < 10000; ++i) ++*total.lock();
  });
  for (int i = 0; i < 10000; ++i) ++*total.lock();
  a.join();
  EXPECT_EQ(*total.lock(), 20000);
}

}  // namespace
}  // namespace orvanta::desktop
