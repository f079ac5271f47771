/*
 * Exercises a queue between a frame producer and a consumer that holds two frames and makes room
 * by discarding the oldest. Pop takes a time-out and gives nullopt when no frame is there. Frames
 * are told apart by timestamp alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "orvanta/capture/queue.h"

namespace orvanta::capture {
namespace {

core::VideoFrame frame(std::uint64_t timestamp) {
  return core::VideoFrame::new_bgra(2, 1, timestamp);
}

TEST(FrameQueue, KeepsTheTwoNewest) {
  FrameQueue queue;
  queue.push(frame(1));
  queue.push(frame(2));
  queue.push(frame(3));
  EXPECT_EQ(queue.size(), 2u);
  // The third push found two frames waiting, so frame 1 went and was counted.
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.pop(std::chrono::seconds(0))->timestamp, 2u);
  EXPECT_EQ(queue.pop(std::chrono::seconds(0))->timestamp, 3u);
  EXPECT_EQ(queue.pop(std::chrono::seconds(0)), std::nullopt);
}

TEST(FrameQueue, ClearDropsEverything) {
  FrameQueue queue;
  queue.push(frame(1));
  queue.push(frame(2));
  queue.clear();
  EXPECT_EQ(queue.pop(std::chrono::nanoseconds(0)), std::nullopt);
  EXPECT_EQ(queue.dropped(), 0u);  // a clear is not a drop for room
}

TEST(FrameQueue, ExtremeTimeOutsAreSafe) {
  FrameQueue queue;
  EXPECT_EQ(queue.pop(std::chrono::nanoseconds(-5)), std::nullopt);
  queue.push(frame(4));
  // A frame is already waiting, so this returns at once; a deadline computed as now plus this
  // maximum would overflow.
  EXPECT_EQ(queue.pop(std::chrono::nanoseconds::max())->timestamp, 4u);
}

TEST(FrameQueue, AWaitingConsumerIsWokenByAPushFromAnotherThread) {
  FrameQueue queue;
  std::optional<core::VideoFrame> got;
  std::thread consumer([&] { got = queue.pop(std::chrono::seconds(30)); });
  // Gives the consumer time to start waiting; the expected result is the same if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.push(frame(9));
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->timestamp, 9u);
}

TEST(FrameQueue, FramesFromAProducerArriveInOrder) {
  FrameQueue queue;
  constexpr std::uint64_t kFrames = 2000;
  std::thread producer([&] {
    for (std::uint64_t i = 1; i <= kFrames; ++i) queue.push(frame(i));
  });
  std::uint64_t last = 0;
  // Ends although frames may be dropped: the last one pushed has no newer frame to displace it, so
  // kFrames does arrive.
  while (last < kFrames) {
    auto f = queue.pop(std::chrono::seconds(30));
    ASSERT_TRUE(f);
    ASSERT_GT(f->timestamp, last);  // dropped ones are skipped, never reordered
    last = f->timestamp;
  }
  producer.join();
  EXPECT_EQ(queue.pop(std::chrono::seconds(0)), std::nullopt);
}

}  // namespace
}  // namespace orvanta::capture
