#include "vcam.h"

#include <gtest/gtest.h>

namespace orvanta::desktop::vcam {
namespace {

TEST(Describe, WordsEachKindOfDeviceError) {
  using core::OrvantaError;
  EXPECT_EQ(describe(OrvantaError::unsupported("virtual camera")),
            "not available on this system yet (virtual camera)");
  EXPECT_EQ(describe(OrvantaError::backend("could not start the stream (OSStatus -50)")),
            "could not start the stream (OSStatus -50)");
  EXPECT_EQ(describe(OrvantaError::invalid_input("frame is 640 x 480")), "frame is 640 x 480");
}

}  // namespace
}  // namespace orvanta::desktop::vcam
