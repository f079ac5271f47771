// The virtual-camera device's reader keeps PNG snapshots of the frames it takes when the
// environment asks for them as a stream starts: the first frame, then one a period on the frames'
// own stamps, decodable back to the frame sent; a bad setting or an unwritable folder gives none.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvanta/picture/decode.h"
#include "orvanta/platform/cmio.h"
#include "orvanta/platform/core_media.h"
#include "orvanta/platform/core_video.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/scene_control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::platform {
namespace {

namespace fs = std::filesystem;
namespace vd = sim::vdevice;

constexpr std::uint32_t kW = 64;
constexpr std::uint32_t kH = 36;

// A scene frame stamped `seconds` on the host clock's nanosecond scale.
cm::SampleBufferRef stamped(double seconds) {
  auto image = cv::create_pixel_buffer(kW, kH, cv::kPixelFormatBGRA).value;
  image->lock_base_address(false);
  const auto bgra = sim::scene::frame(kW, kH, 0);
  // Copied row by row because the buffer's rows may be longer than the 256 bytes of packed pixels.
  for (std::uint32_t y = 0; y < kH; ++y) {
    std::copy_n(bgra.data() + std::size_t{y} * kW * 4, kW * 4,
                image->base_address() + y * image->bytes_per_row());
  }
  image->unlock_base_address(false);
  auto format = cm::create_video_format_description(image).value;
  // A stamp of 0.75 becomes 750,000,000 ns; the cast drops any part of a nanosecond.
  const auto ns = static_cast<std::int64_t>(seconds * 1e9);
  // The timing holds the duration, the presentation stamp and an invalid decode stamp. The
  // snapshot schedule follows the presentation stamp.
  return cm::create_sample_buffer_for_image(
             image, true, format,
             {cm::Time::make(1, 30), cm::Time::make(ns, 1'000'000'000), cm::Time::invalid()})
      .value;
}

class VirtualCameraSnapshots : public testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    // mkdtemp replaces the X's in place, so it needs a writable string, and root_ is taken from it
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "orvanta-snapshots-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    device_ = vd::add_device(vd::orvanta_device());
    sink_ = vd::streams(device_).at(1);
    // The queue is fetched once and serves each later start and stop of the stream in a test.
    ASSERT_EQ(cmio::stream_copy_buffer_queue(sink_, nullptr, nullptr, queue_), kNoErr);
  }
  void TearDown() override {
    ::unsetenv(vd::kSnapshotVariable);
    // The queue is let go before the simulator is reset. The variable above belongs to the process
    // and would otherwise reach the next test.
    queue_.reset();
    sim::reset();
    std::error_code ec;
    // The error code form does not throw when the folder cannot be removed.
    fs::remove_all(root_, ec);
  }

  // Starts the stream, sends frames with these stamps, stops it; answers the files written.
  std::vector<std::string> stream(const std::vector<double>& stamps) {
    EXPECT_EQ(cmio::device_start_stream(device_, sink_), kNoErr);
    for (const double t : stamps) EXPECT_EQ(queue_->enqueue(stamped(t)), kNoErr);
    // The stream is stopped before the files are listed. The list covers everything under the
    // root, including files from earlier calls in the same test.
    EXPECT_EQ(cmio::device_stop_stream(device_, sink_), kNoErr);
    return files();
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root_).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  cmio::ObjectID device_ = 0;
  cmio::ObjectID sink_ = 0;
  cm::SimpleQueueRef queue_;
};

TEST_F(VirtualCameraSnapshots, FramesAreWrittenOnceAPeriodOfTheirOwnStamps) {
  struct Case {
    const char* name;
    std::string period;
    std::vector<double> stamps;
    std::vector<std::string> want;
  };
  std::vector<double> steady;  // 30 a second for 6.5 seconds, starting at an odd stamp
  // The last frame, number 195, comes 6.5 seconds after the first, so periods of 2 seconds fall on
  // frames 0, 60, 120 and 180.
  for (int i = 0; i < 196; ++i) steady.push_back(1000.25 + i / 30.0);
  // Names in want are numbered from the start of their own case. In the pause case, 13.4 is the
  // first frame past 11, and the next is due at 14, not 14.4, so 13.9 is passed over and 14.0 is
  // kept.
  const Case cases[] = {
      {"every 2 seconds",
       "2",
       steady,
       {"frame-000000.png", "frame-000060.png", "frame-000120.png", "frame-000180.png"}},
      {"a fraction of a second",
       "0.75",
       {0, 0.5, 0.74, 0.75, 1.2, 1.5, 1.6},
       {"frame-000000.png", "frame-000003.png", "frame-000005.png"}},
      // A pause keeps the schedule: the next is the first frame at or after a whole period.
      {"a pause in the frames",
       "1",
       {10, 10.5, 13.4, 13.9, 14.0},
       {"frame-000000.png", "frame-000002.png", "frame-000004.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    // The setting is a folder, a colon and a period in seconds. The test does not create the
    // folder, so the reader has to.
    ASSERT_EQ(::setenv(vd::kSnapshotVariable, (folder.string() + ":" + c.period).c_str(), 1), 0);
    // The count carries on across streams: after the 196 frames of the first case, the second
    // case's first file is frame-000196.png.
    const auto before = vd::recording(sink_).frames;
    std::vector<std::string> want;
    // Takes the six digits after "frame-", adds the frames already counted and builds the name
    // again.
    for (const auto& name : c.want) {
      // Frame numbers count every frame the reader took on the stream.
      const auto number = std::stoull(name.substr(6, 6)) + before;
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "frame-%06llu.png", number);
      want.push_back((fs::path(c.name) / buffer).string());
    }
    const auto all = stream(c.stamps);
    std::vector<std::string> mine;
    // Files of earlier cases are still under the root, so this case's are picked out by their
    // folder name.
    std::copy_if(all.begin(), all.end(), std::back_inserter(mine),
                 [&](const std::string& f) { return f.starts_with(c.name); });
    EXPECT_EQ(mine, want);
    EXPECT_EQ(vd::recording(sink_).frames, before + c.stamps.size());
  }
}

TEST_F(VirtualCameraSnapshots, ASnapshotDecodesToTheFrameSent) {
  ASSERT_EQ(::setenv(vd::kSnapshotVariable, (root_.string() + ":2").c_str(), 1), 0);
  // The first frame of a stream is kept whatever its stamp, so one frame is enough.
  ASSERT_EQ(stream({5.0}), std::vector<std::string>{"frame-000000.png"});
  std::ifstream in(root_ / "frame-000000.png", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const auto decoded = orvanta::picture::decode_picture(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, kW);
  EXPECT_EQ(decoded->height, kH);
  const auto bgra = sim::scene::frame(kW, kH, 0);
  ASSERT_EQ(decoded->rgba.size(), bgra.size());
  // PNG loses nothing, so the values must match exactly. The frame sent is BGRA and the decoded
  // picture RGBA, hence red and blue trade places.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    ASSERT_EQ(decoded->rgba[i], bgra[i + 2]) << i;
    ASSERT_EQ(decoded->rgba[i + 1], bgra[i + 1]) << i;
    ASSERT_EQ(decoded->rgba[i + 2], bgra[i]) << i;
    ASSERT_EQ(decoded->rgba[i + 3], 255) << i;
  }
}

TEST_F(VirtualCameraSnapshots, NoSnapshotsWithoutAUsableSetting) {
  { std::ofstream(root_ / "plain-file") << "x"; }
  struct Case {
    const char* name;
    std::string value;
  };
  // A file made by the test blocks the last folder, since no directory can be created beneath it.
  // It is also the one name each listing should show.
  const Case cases[] = {
      {"no period", root_.string()},
      {"period not a number", root_.string() + ":soon"},
      {"period with trailing text", root_.string() + ":2s"},
      {"zero period", root_.string() + ":0"},
      {"negative period", root_.string() + ":-1"},
      {"no folder", ":2"},
      {"folder under a plain file", (root_ / "plain-file" / "shots").string() + ":2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::setenv(vd::kSnapshotVariable, c.value.c_str(), 1), 0);
    const auto before = vd::recording(sink_).frames;
    // With a working period of 2, these stamps would have given two snapshots, at 0 and 2.
    EXPECT_EQ(stream({0, 1, 2, 3}), std::vector<std::string>{"plain-file"});
    EXPECT_EQ(vd::recording(sink_).frames, before + 4);  // the reader still takes every frame
  }
}

TEST_F(VirtualCameraSnapshots, TheSettingIsReadWhenTheStreamStarts) {
  // Started before the variable is set, so this stream runs to its end without snapshots.
  ASSERT_EQ(cmio::device_start_stream(device_, sink_), kNoErr);
  ASSERT_EQ(::setenv(vd::kSnapshotVariable, (root_.string() + ":1").c_str(), 1), 0);
  EXPECT_EQ(queue_->enqueue(stamped(0)), kNoErr);
  EXPECT_EQ(cmio::device_stop_stream(device_, sink_), kNoErr);
  EXPECT_TRUE(files().empty());
  // The new start picks up the setting. The number is 1 because the earlier stream's frame was
  // counted as 0 although it was not written.
  EXPECT_EQ(stream({7}), std::vector<std::string>{"frame-000001.png"});
}

}  // namespace
}  // namespace orvanta::platform
