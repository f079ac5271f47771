/*
 * Checks the simulated pixel buffers and pools together with the dispatch queues. The buffer tests
 * reset the simulator first, then use its scripted failures, call counts and live-object counts to
 * observe behaviour that the buffer calls do not report themselves.
 */
#include <gtest/gtest.h>

#include "orvanta/platform/core_video.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"

namespace orvanta::platform {
namespace {

class Sim : public testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
};

TEST_F(Sim, PixelBufferBytesOnlyWhileLocked) {
  auto made = cv::create_pixel_buffer(3, 2, cv::kPixelFormatBGRA);
  ASSERT_EQ(made.status, cv::kSuccess);
  auto& buffer = *made.value;
  // Three BGRA pixels need 3 x 4 = 12 bytes, and a row may be longer.
  EXPECT_GE(buffer.bytes_per_row(), 12u);
  EXPECT_EQ(buffer.base_address(), nullptr);
  ASSERT_EQ(buffer.lock_base_address(false), cv::kSuccess);
  EXPECT_NE(buffer.base_address(), nullptr);
  EXPECT_EQ(buffer.unlock_base_address(false), cv::kSuccess);
  EXPECT_EQ(buffer.base_address(), nullptr);
  EXPECT_NE(buffer.unlock_base_address(false), cv::kSuccess);
}

TEST_F(Sim, ScriptedFailuresHitTheNthCall) {
  // Only the second call fails; the first and third succeed, and all three are counted.
  sim::fail_call("CVPixelBufferCreate", -6662, 2);
  EXPECT_EQ(cv::create_pixel_buffer(1, 1, cv::kPixelFormatBGRA).status, 0);
  EXPECT_EQ(cv::create_pixel_buffer(1, 1, cv::kPixelFormatBGRA).status, -6662);
  EXPECT_EQ(cv::create_pixel_buffer(1, 1, cv::kPixelFormatBGRA).status, 0);
  EXPECT_EQ(sim::call_count("CVPixelBufferCreate"), 3);

  // Produces a success status with a null value, so checking the status alone is not enough.
  sim::fail_call("CVPixelBufferPoolCreate", sim::kAnswerMissing);
  const auto pool = cv::create_pixel_buffer_pool({4, 8, 8, cv::kPixelFormatBGRA, true});
  EXPECT_EQ(pool.status, 0);
  EXPECT_EQ(pool.value, nullptr);
}

TEST_F(Sim, LiveBuffersAreCounted) {
  const int before = sim::live_objects("pixel_buffer");
  {
    auto pool = cv::create_pixel_buffer_pool({4, 8, 8, cv::kPixelFormatBGRA, true}).value;
    ASSERT_NE(pool, nullptr);
    auto a = pool->create_pixel_buffer().value;
    auto b = pool->create_pixel_buffer().value;
    EXPECT_EQ(sim::live_objects("pixel_buffer"), before + 2);
  }
  EXPECT_EQ(sim::live_objects("pixel_buffer"), before);
}

TEST(Dispatch, SerialQueueRunsInOrderAndDrainsOnDrop) {
  std::vector<int> seen;
  {
    auto queue = make_serial_queue("test");
    for (int i = 0; i < 100; ++i) queue->async([&seen, i] { seen.push_back(i); });
    // An empty block run synchronously on a serial queue returns only after the 100 before it, so
    // seen can be read here without a race.
    queue->sync([] {});
    EXPECT_EQ(seen.size(), 100u);
    // Nothing waits for this block except the queue's destruction, which must run it before seen
    // is read again.
    queue->async([&seen] { seen.push_back(100); });
  }
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Dispatch, MainQueueRunsWhenDrained) {
  int ran = 0;
  // Clears blocks left by other tests, which would distort the count below.
  main_queue_drain();
  main_queue_async([&] { ++ran; });
  main_queue_async([&] { main_queue_async([&] { ++ran; }); });
  EXPECT_EQ(ran, 0);
  // Two blocks were queued and the second queues a third. Only the first and third increment ran.
  EXPECT_EQ(main_queue_drain(), 3);  // a block queued while draining runs in the same turn
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace orvanta::platform
