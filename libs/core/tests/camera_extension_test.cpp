/*
 * Pins the constants and the matcher that identify the camera device: the textual shape of the id,
 * which spellings of it are accepted, and how four characters pack into one selector number.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvanta/core/camera_extension.h"

namespace orvanta::core::camera_extension {
namespace {

// Folds only A to Z, so the lowered case below differs from the id in letter case alone.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

TEST(CameraExtension, DeviceIdIsAUuidText) {
  ASSERT_EQ(kDeviceId.size(), 36u);
  for (std::size_t i = 0; i < kDeviceId.size(); ++i) {
    SCOPED_TRACE(i);
    const char c = kDeviceId[i];
    // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
    }
  }
}

TEST(CameraExtension, DeviceIdMatchesIgnoringAsciiCaseOnly) {
  std::string one_off(kDeviceId);
  // Puts a different but valid hex digit at the end, so length and shape stay right and only the
  // value is wrong.
  one_off.back() = one_off.back() == '0' ? '1' : '0';
  std::string dash_swapped(kDeviceId);
  dash_swapped[8] = '_';
  const struct {
    std::string uid;
    bool matches;
  } cases[] = {
      {std::string(kDeviceId), true},
      {lowered(kDeviceId), true},
      {std::string(kDeviceId) + " ", false},
      {std::string(kDeviceId.substr(1)), false},
      {"", false},
      {one_off, false},
      {dash_swapped, false},
      {std::string(kCameraName), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(is_device_id(c.uid), c.matches);
  }
}

// Selectors read as one number with the first letter in the high byte.
TEST(CameraExtension, FourCharacterCodes) {
  EXPECT_EQ(kReaderCountSelector, 0x6F767264u);  // 'o' 'v' 'r' 'd'
  EXPECT_EQ(fourcc("uid "), 0x75696420u);
}

}  // namespace
}  // namespace orvanta::core::camera_extension
