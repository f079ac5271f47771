/*
 * Checks that a scripted row length or lack of memory applies to the next directly created
 * buffers, for as many as asked, and that pool buffers neither take the script nor use it up. A
 * reset drops what is left of it.
 */
#include <gtest/gtest.h>

#include "orvanta/platform/core_video.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/core_video_control.h"

namespace orvanta::platform {
namespace {

namespace cvc = sim::core_video;

// A locked buffer's row length and whether it has memory.
std::pair<std::size_t, bool> shape(const cv::PixelBufferRef& buffer) {
  // The address is read between lock and unlock, and the pair is built before the unlock.
  EXPECT_EQ(buffer->lock_base_address(true), cv::kSuccess);
  const std::pair result{buffer->bytes_per_row(), buffer->base_address() != nullptr};
  buffer->unlock_base_address(true);
  return result;
}

TEST(PixelBufferScript, ShapesOnlyTheNextCreatedBuffers) {
  sim::reset();
  const auto create = [] { return cv::create_pixel_buffer(4, 2, cv::kPixelFormatBGRA).value; };
  cvc::shape_next_buffers({.bytes_per_row = 10}, 2);
  // Pool buffers keep their own shape.
  const auto pool = cv::create_pixel_buffer_pool({1, 4, 2, cv::kPixelFormatBGRA, true}).value;
  EXPECT_EQ(shape(pool->create_pixel_buffer().value), (std::pair<std::size_t, bool>{64, true}));
  EXPECT_EQ(shape(create()), (std::pair<std::size_t, bool>{10, true}));
  // This second creation uses up the count of 2: 10 bytes times 2 rows is 20. The third is back to
  // 64.
  EXPECT_EQ(create()->data_size(), 20u);
  EXPECT_EQ(shape(create()), (std::pair<std::size_t, bool>{64, true}));

  cvc::shape_next_buffers({.no_memory = true});
  EXPECT_EQ(shape(create()), (std::pair<std::size_t, bool>{64, false}));

  cvc::shape_next_buffers({.no_memory = true});
  sim::reset();  // forgotten
  EXPECT_EQ(shape(create()), (std::pair<std::size_t, bool>{64, true}));
}

}  // namespace
}  // namespace orvanta::platform
