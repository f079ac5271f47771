/*
 * Checks when autoreleased temporaries are freed, using the simulator's count of live
 * "autoreleased_object" instances. Each face request that a handler performs adds one temporary,
 * so the tests compare counts against a baseline taken beforehand. One test nests two pools, and
 * the other runs on a thread that has none.
 */
#include <gtest/gtest.h>

#include <thread>

#include "orvanta/platform/autorelease.h"
#include "orvanta/platform/core_video.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/vision.h"

namespace orvanta::platform {
namespace {

int temporaries() {
  return sim::live_objects("autoreleased_object");
}

// One perform: the stand-in's Vision leaves one temporary in the caller's innermost pool.
void perform_once(vision::SequenceRequestHandler& handler) {
  auto request = vision::make_face_rectangles_request();
  vision::Request* const requests[] = {request.get()};
  auto buffer = cv::create_pixel_buffer(4, 4, cv::kPixelFormatBGRA).value;
  ASSERT_TRUE(handler.perform(requests, buffer));
}

TEST(AutoreleasePool, TemporariesLiveUntilTheInnermostPoolEnds) {
  sim::reset();
  auto handler = vision::make_sequence_request_handler();
  const int before = temporaries();
  {
    const AutoreleasePool outer;
    perform_once(*handler);
    {
      const AutoreleasePool inner;
      perform_once(*handler);
      // One temporary belongs to the outer pool and one to the inner, hence +2 here and +1 once
      // the inner pool ends.
      EXPECT_EQ(temporaries(), before + 2);
    }
    EXPECT_EQ(temporaries(), before + 1);  // the inner pool took only its own
  }
  EXPECT_EQ(temporaries(), before);
}

TEST(AutoreleasePool, AThreadWithoutAPoolKeepsThemUntilItEnds) {
  sim::reset();
  const int before = temporaries();
  int while_running = 0;
  std::thread worker([&] {
    auto handler = vision::make_sequence_request_handler();
    perform_once(*handler);
    perform_once(*handler);
    // Must be read inside the worker, since the thread's end frees both temporaries. The join
    // makes the value visible to the test.
    while_running = temporaries();
  });
  worker.join();
  EXPECT_EQ(while_running, before + 2);
  EXPECT_EQ(temporaries(), before);
}

}  // namespace
}  // namespace orvanta::platform
