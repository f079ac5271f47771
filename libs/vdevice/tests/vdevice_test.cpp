/*
 * Takes one camera from the neutral factory through failed start, start, push and stop, and checks
 * that the pushed pixels reach the simulated device.
 */
#include "orvanta/vdevice/vdevice.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::vdevice {
namespace {

namespace sim = platform::sim;
namespace vd = platform::sim::vdevice;

TEST(CreateCamera, GivesThisPlatformsCameraThatFeedsTheDevice) {
  platform::main_queue_drain();
  sim::reset();
  auto made = create_camera("Orvanta Camera");
  ASSERT_TRUE(made);
  auto& camera = **made;
  EXPECT_EQ(camera.name(), "Orvanta Camera");
  // The reset left no device, so starting fails; the same camera object starts once the device is
  // added below.
  EXPECT_EQ(camera.start({1280, 720, 30}).error().detail(),
            "Orvanta Camera is not installed or not approved yet. Open the app's camera setup to "
            "install it.");

  const auto device = vd::add_device(vd::orvanta_device());
  ASSERT_TRUE(camera.start({1280, 720, 30}));
  auto frame = core::VideoFrame::new_bgra(1280, 720, 0);
  // A marked first byte tells this frame from a blank one in the comparison.
  frame.data[0] = 42;
  ASSERT_TRUE(camera.push_frame(frame));
  // The frames arrive at the device's second stream; at() throws if it has fewer.
  const auto got = vd::recording(vd::streams(device).at(1));
  EXPECT_EQ(got.frames, 1u);
  ASSERT_TRUE(got.last.has_value());
  EXPECT_TRUE(std::ranges::equal(got.last->bgra, frame.data));
  EXPECT_TRUE(camera.stop());
}

}  // namespace
}  // namespace orvanta::vdevice
