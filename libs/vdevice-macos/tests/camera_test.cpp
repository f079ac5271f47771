/*
 * Drives MacVirtualCamera from start to stop against simulated system frameworks and looks at what
 * reaches the extension's side. The fixture adds a device before each test and counts the live
 * system objects, so a test can show that a path, failed or not, gives back what it took.
 * sim::fail_call makes a chosen system call fail, sim::call_count shows which calls were made, and
 * vd::recording tells what the sink stream received. The fixture's counts are comparable after the
 * camera under test has stopped or gone.
 */
#include "orvanta/vdevice_macos/camera.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/cmio.h"
#include "orvanta/platform/core_media.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/core_video_control.h"
#include "orvanta/platform/sim/vdevice_control.h"
#include "orvanta/vdevice_macos/vdevice_macos.h"

namespace orvanta::vdevice_macos {
namespace {

namespace sim = platform::sim;
namespace vd = platform::sim::vdevice;
namespace pc = platform::cmio;
using core::OrvantaError;

constexpr core::VideoFormat kFormat{1280, 720, 30};

constexpr const char* kNotInstalled =
    "Orvanta Camera is not installed or not approved yet. Open the app's camera setup to install "
    "it.";
constexpr const char* kNoStream =
    "Orvanta Camera is installed but has no input stream. Reinstall it from the app's camera "
    "setup.";

// The kinds of object that a start or a push creates. A kind missing from this list could leak
// without a test noticing.
const char* const kLiveKinds[] = {"pixel_buffer_pool",  "pixel_buffer", "sample_buffer",
                                  "format_description", "buffer_queue", "cf_string"};

// A snapshot of the live counts. Two snapshots compare as whole maps, so a difference in one kind
// is enough to fail.
std::map<std::string, int> live() {
  std::map<std::string, int> counts;
  for (const char* kind : kLiveKinds) counts[kind] = sim::live_objects(kind);
  return counts;
}

// A frame whose every byte says where it is, so a copy that slips a row shows.
core::VideoFrame pattern_frame(std::size_t stride = 5120, std::uint64_t timestamp = 0) {
  core::VideoFrame frame;
  frame.width = 1280;
  frame.height = 720;
  frame.stride = stride;
  frame.timestamp = timestamp;
  // The last row carries no padding, which makes this the smallest size the camera accepts:
  // 3686400 bytes for stride 5120 and 4319120 for stride 6000.
  frame.data.resize(stride * 719 + 5120);
  for (std::size_t i = 0; i < frame.data.size(); ++i) {
    // The row number is needed. With stride 5120, one row further adds 7 x 5120 = 35840 = 140 x
    // 256, which is zero in a byte, so i * 7 alone would make the rows identical. With i / stride
    // added, neighbouring rows differ by 1.
    frame.data[i] = static_cast<std::uint8_t>(i * 7 + i / stride);
  }
  return frame;
}

class Camera : public testing::Test {
 protected:
  void SetUp() override {
    platform::main_queue_drain();
    // The reset comes before the device is added, and the counts are taken last, so that before_
    // describes the system with no camera started.
    sim::reset();
    device_ = vd::add_device(vd::orvanta_device());
    // The second stream of the simulated device is the sink, the one that the camera feeds.
    sink_ = vd::streams(device_).at(1);
    before_ = live();
  }
  // Nothing a step made outlives the camera that made it, and nothing it did not own was released.
  void expect_nothing_left() {
    // Valid once the camera has stopped, been released or been destroyed, because a running one
    // still holds its pool and queue.
    EXPECT_EQ(live(), before_);
    EXPECT_EQ(vd::bad_releases(), 0);
  }

  pc::ObjectID device_ = 0;
  pc::ObjectID sink_ = 0;
  std::map<std::string, int> before_;
};

TEST_F(Camera, StartsPushesAndStops) {
  {
    // The inner block ends the camera's life before the counts are compared, so the destructor's
    // part is covered too.
    MacVirtualCamera camera("Orvanta Camera");
    EXPECT_EQ(camera.name(), "Orvanta Camera");
    ASSERT_TRUE(camera.start(kFormat));
    EXPECT_TRUE(camera.running());
    EXPECT_TRUE(vd::stream_running(sink_));

    const auto frame = pattern_frame();
    ASSERT_EQ(camera.push_frame(frame), core::Delivery::Queued);
    ASSERT_TRUE(camera.push_frame(frame));

    const auto got = vd::recording(sink_);
    EXPECT_EQ(got.frames, 2u);
    ASSERT_TRUE(got.last.has_value());
    EXPECT_EQ(got.last->width, 1280u);
    EXPECT_EQ(got.last->height, 720u);
    EXPECT_EQ(got.last->pixel_format, platform::cv::kPixelFormatBGRA);
    // With stride 5120 the source has no padding, so the recorded picture must equal the frame's
    // data byte for byte.
    EXPECT_TRUE(std::ranges::equal(got.last->bgra, frame.data));

    ASSERT_TRUE(camera.stop());
    EXPECT_FALSE(camera.running());
    EXPECT_FALSE(vd::stream_running(sink_));
  }
  expect_nothing_left();
}

TEST_F(Camera, CopiesRowsOfAWideStride) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  // Each row has 5120 bytes of pixels and 880 of padding, so a copy that ignored the stride would
  // go wrong from the second row on.
  const auto frame = pattern_frame(6000);
  ASSERT_EQ(camera.push_frame(frame), core::Delivery::Queued);
  const auto got = vd::recording(sink_);
  ASSERT_TRUE(got.last.has_value());
  ASSERT_EQ(got.last->bgra.size(), 5120u * 720u);
  // The step of 719 visits just the first and the last row. An error in the stride adds up from
  // row to row and is largest at the last.
  for (std::size_t y = 0; y < 720; y += 719) {
    EXPECT_TRUE(std::equal(frame.data.begin() + y * 6000, frame.data.begin() + y * 6000 + 5120,
                           got.last->bgra.begin() + y * 5120))
        << "row " << y;
  }
}

TEST_F(Camera, StampsEachSampleWithTheHostClockAndAThirtiethOfASecond) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  const auto clock = platform::cm::host_time_clock();
  // The clock is read on both sides of the push, so the sample's time must lie between the two
  // readings and no exact value is needed.
  const auto before = clock->now();
  ASSERT_TRUE(camera.push_frame(pattern_frame()));
  const auto after = clock->now();
  const auto timing = vd::recording(sink_).last->timing;
  EXPECT_EQ(timing.duration, platform::cm::Time::make(1, 30));
  EXPECT_FALSE(timing.decode.valid);
  ASSERT_TRUE(timing.presentation.valid);
  // The values below can be compared as plain numbers only if both times use the same timescale.
  EXPECT_EQ(timing.presentation.timescale, before.timescale);
  EXPECT_GE(timing.presentation.value, before.value);
  EXPECT_LE(timing.presentation.value, after.value);
}

TEST_F(Camera, MakesTheFormatDescriptionOncePerRun) {
  MacVirtualCamera camera("Orvanta Camera");
  const auto frame = pattern_frame();
  ASSERT_TRUE(camera.start(kFormat));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(camera.push_frame(frame));
  // Three frames share one description and one pool, which shows that neither is made per frame.
  EXPECT_EQ(sim::call_count("CMVideoFormatDescriptionCreateForImageBuffer"), 1);
  EXPECT_EQ(sim::call_count("CVPixelBufferPoolCreate"), 1);

  // A start while running stops the stream and begins afresh: new pool, new description.
  ASSERT_TRUE(camera.start(kFormat));
  EXPECT_EQ(sim::call_count("CMIODeviceStopStream"), 1);
  // One pool above the baseline, not two: the restart let the first run's pool go.
  EXPECT_EQ(sim::live_objects("pixel_buffer_pool"), before_["pixel_buffer_pool"] + 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(camera.push_frame(frame));
  EXPECT_EQ(sim::call_count("CMVideoFormatDescriptionCreateForImageBuffer"), 2);
  EXPECT_EQ(sim::call_count("CVPixelBufferPoolCreate"), 2);
  // The recording belongs to the stream and runs on across the restart, so it counts three frames
  // from each run.
  EXPECT_EQ(vd::recording(sink_).frames, 6u);
}

TEST_F(Camera, RefusesAnyOtherFormatBeforeLookingAnythingUp) {
  MacVirtualCamera camera("Orvanta Camera");
  const auto result = camera.start({1280, 720, 60});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            OrvantaError::invalid_input("the Orvanta Camera supports only 1280x720 at 30 fps, but "
                                        "1280x720 at 60 fps was requested"));
  // No property was read, so the refusal came from the format check and not from a failed search.
  EXPECT_EQ(sim::call_count("CMIOObjectGetPropertyDataSize"), 0);
  EXPECT_EQ(sim::call_count("CMIOObjectGetPropertyData"), 0);
  EXPECT_FALSE(camera.running());

  // The format is checked before anything else, so a running camera is left as it was.
  ASSERT_TRUE(camera.start(kFormat));
  // Start has made lookups of its own by now. The later check is that the refused start adds none
  // to this number.
  const auto lookups = sim::call_count("CMIOObjectGetPropertyData");
  EXPECT_EQ(camera.start({1920, 1080, 30}).error(),
            OrvantaError::invalid_input("the Orvanta Camera supports only 1280x720 at 30 fps, but "
                                        "1920x1080 at 30 fps was requested"));
  EXPECT_TRUE(camera.running());
  EXPECT_TRUE(vd::stream_running(sink_));
  EXPECT_EQ(sim::call_count("CMIODeviceStopStream"), 0);
  EXPECT_EQ(sim::call_count("CMIOObjectGetPropertyData"), lookups);
  EXPECT_EQ(camera.push_frame(pattern_frame()), core::Delivery::Queued);
}

TEST_F(Camera, NoDeviceOrNoSinkStream) {
  MacVirtualCamera camera("Orvanta Camera");

  vd::remove_device(device_);
  EXPECT_EQ(camera.start(kFormat).error(), OrvantaError::backend(kNotInstalled));
  EXPECT_FALSE(is_extension_installed());
  EXPECT_EQ(meeting_readers(), std::nullopt);

  // The device has the right identifier, but its two streams have no name and share one direction.
  // Neither rule of find_sink_stream can then settle on a single stream.
  vd::add_device({std::string(core::camera_extension::kDeviceId),
                  {vd::StreamSpec{std::nullopt, 0}, vd::StreamSpec{std::nullopt, 0}},
                  "0"});
  EXPECT_EQ(camera.start(kFormat).error(), OrvantaError::backend(kNoStream));
  EXPECT_FALSE(camera.running());
  expect_nothing_left();
}

TEST_F(Camera, EachFailingStartStepHasItsTextAndLeavesNothing) {
  struct Case {
    const char* call;
    int nth;
    std::int32_t status;
    const char* text;
  };
  // The number picks which use of the call fails. The size call is made first for the device list
  // and then for the stream list. The data call is made first for the device list and then for the
  // device's UID, and a device with an unreadable UID counts as not installed. kAnswerMissing
  // stands for a call that reports success but hands over nothing.
  const Case kCases[] = {
      {"CMIOObjectGetPropertyDataSize", 1, pc::kHardwareBadObjectError, kNotInstalled},
      {"CMIOObjectGetPropertyData", 1, pc::kHardwareBadObjectError, kNotInstalled},
      {"CMIOObjectGetPropertyData", 2, pc::kHardwareUnspecifiedError, kNotInstalled},
      {"CMIOObjectGetPropertyDataSize", 2, pc::kHardwareBadObjectError, kNoStream},
      {"CVPixelBufferPoolCreate", 1, -6662,
       "could not create the pixel buffer pool (CVReturn -6662)"},
      {"CVPixelBufferPoolCreate", 1, sim::kAnswerMissing, "the pixel buffer pool is missing"},
      {"CMIOStreamCopyBufferQueue", 1, -50,
       "could not get the camera's input queue (OSStatus -50)"},
      {"CMIOStreamCopyBufferQueue", 1, sim::kAnswerMissing, "the camera's input queue is missing"},
      {"CMIODeviceStartStream", 1, pc::kHardwareIllegalOperationError,
       "could not start the camera's input stream (OSStatus 1852797029)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.call << " #" << c.nth << " answers " << c.status);
    // A new camera for each case. Its destructor stops the stream that the last line of the loop
    // started, so the next case begins with the stream idle and the counts back at before_.
    MacVirtualCamera camera("Orvanta Camera");
    sim::fail_call(c.call, c.status, c.nth);
    const auto result = camera.start(kFormat);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), OrvantaError::backend(c.text));
    EXPECT_FALSE(camera.running());
    EXPECT_FALSE(vd::stream_running(sink_));
    expect_nothing_left();
    // The failure was the system's, not the camera's: the next start works.
    EXPECT_TRUE(camera.start(kFormat));
  }
}

TEST_F(Camera, AFailedStopOnRestartEndsTheStartNotRunning) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  // The restart stops the old run first, and this makes that stop fail. The start must then end
  // there with the stop's error instead of going on to build a second run.
  sim::fail_call("CMIODeviceStopStream", pc::kHardwareUnspecifiedError);
  EXPECT_EQ(
      camera.start(kFormat).error(),
      OrvantaError::backend("could not stop the camera's input stream (OSStatus 2003329396)"));
  EXPECT_FALSE(camera.running());
  EXPECT_EQ(sim::call_count("CVPixelBufferPoolCreate"), 1);  // nothing new was made
  expect_nothing_left();
}

TEST_F(Camera, EachFailingPushStepHasItsTextAndReleasesThePixelBuffer) {
  struct Case {
    const char* call;
    std::int32_t status;
    const char* text;
  };
  // The rows follow the order of the steps in a push: get a buffer, lock it, describe the format,
  // make the sample, enqueue it. A later row therefore has more objects to give back when its step
  // fails.
  const Case kCases[] = {
      {"CVPixelBufferPoolCreatePixelBuffer", -6662,
       "could not get a pixel buffer from the pool (CVReturn -6662)"},
      {"CVPixelBufferPoolCreatePixelBuffer", sim::kAnswerMissing, "the pixel buffer is missing"},
      {"CVPixelBufferLockBaseAddress", -6661, "could not lock the pixel buffer (CVReturn -6661)"},
      {"CMVideoFormatDescriptionCreateForImageBuffer", -12710,
       "could not describe the video format (OSStatus -12710)"},
      {"CMVideoFormatDescriptionCreateForImageBuffer", sim::kAnswerMissing,
       "the video format description is missing"},
      {"CMSampleBufferCreateForImageBuffer", -12731,
       "could not create a sample buffer (OSStatus -12731)"},
      {"CMSampleBufferCreateForImageBuffer", sim::kAnswerMissing, "the sample buffer is missing"},
      {"CMSimpleQueueEnqueue", -12771,
       "could not add the frame to the camera queue (OSStatus -12771)"},
  };
  const auto frame = pattern_frame();
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.call << " answers " << c.status);
    {
      MacVirtualCamera camera("Orvanta Camera");
      ASSERT_TRUE(camera.start(kFormat));
      // Taken after the start, so it includes the pool and the queue that the running camera
      // rightly holds.
      const auto running = live();
      sim::fail_call(c.call, c.status);
      const auto result = camera.push_frame(frame);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), OrvantaError::backend(c.text));
      EXPECT_TRUE(camera.running());
      EXPECT_EQ(vd::recording(sink_).frames, 0u);
      // The format description stays with the run once made; nothing else may stay.
      auto now = live();
      // A failure after the description was made leaves one more of them than before. That count
      // is set level so that the comparison covers the other kinds.
      now["format_description"] = running.at("format_description");
      EXPECT_EQ(now, running);
      // The scripted failure is used up, so the same camera must deliver the next frame without a
      // restart.
      ASSERT_TRUE(camera.push_frame(frame));
      EXPECT_EQ(vd::recording(sink_).frames, 1u);
    }
    expect_nothing_left();
    sim::reset();
    // The reset cleared the simulated system, so the next case needs a new device and the ids that
    // go with it.
    device_ = vd::add_device(vd::orvanta_device());
    sink_ = vd::streams(device_).at(1);
  }
}

TEST_F(Camera, AnInvalidFrameTakesNothingFromThePool) {
  MacVirtualCamera camera("Orvanta Camera");
  EXPECT_EQ(camera.push_frame(pattern_frame()).error(),
            OrvantaError::backend("the virtual camera is not started"));
  ASSERT_TRUE(camera.start(kFormat));
  auto frame = pattern_frame();
  // One byte short of 5120 x 720 = 3686400, the closest size that must be refused.
  frame.data.pop_back();
  EXPECT_EQ(camera.push_frame(frame).error(),
            OrvantaError::invalid_input("frame data has 3686399 bytes but 3686400 are needed"));
  // The frame was turned away before the builder ran, so no buffer was asked for.
  EXPECT_EQ(sim::call_count("CVPixelBufferPoolCreatePixelBuffer"), 0);
  EXPECT_TRUE(camera.running());
}

TEST_F(Camera, AFullQueueDropsTheFrameAndKeepsRunning) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  vd::hold_queue(sink_, true);  // the extension falls behind
  const auto frame = pattern_frame();
  const int capacity = 8;
  // Eight frames fill the held queue, and each must still be accepted, so the drop below comes at
  // the limit and not before it.
  for (int i = 0; i < capacity; ++i) ASSERT_EQ(camera.push_frame(frame), core::Delivery::Queued);
  // These counts include the eight waiting samples and their pixel buffers. The refused push must
  // add nothing to them.
  const auto full = live();

  EXPECT_EQ(camera.push_frame(frame), core::Delivery::Dropped);
  EXPECT_TRUE(camera.running());
  EXPECT_EQ(vd::queued(sink_), capacity);
  EXPECT_EQ(live(), full);  // the refused samples and their pixel buffers are gone

  // Taking one sample makes room for exactly one more frame, which shows that a drop does not end
  // the run.
  EXPECT_EQ(vd::take(sink_, 1), 1);
  EXPECT_EQ(camera.push_frame(frame), core::Delivery::Queued);
  vd::hold_queue(sink_, false);
  // Nine frames arrive: the eight that filled the queue and the one after the gap. The dropped
  // frame is not sent later.
  EXPECT_EQ(vd::recording(sink_).frames, static_cast<std::uint64_t>(capacity + 1));
}

TEST_F(Camera, TheSystemsFullAnswerIsADropToo) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  // Here the queue has room and the status alone says that it is full, so the drop is decided by
  // the status and not by a count kept on this side.
  sim::fail_call("CMSimpleQueueEnqueue", core::camera_extension::kQueueFullStatus);
  EXPECT_EQ(camera.push_frame(pattern_frame()), core::Delivery::Dropped);
  EXPECT_EQ(vd::recording(sink_).frames, 0u);
  EXPECT_EQ(camera.push_frame(pattern_frame()), core::Delivery::Queued);
}

TEST_F(Camera, StopAndDrop) {
  {
    MacVirtualCamera camera("Orvanta Camera");
    // Stopping before a start succeeds without a system call, as the next line confirms.
    EXPECT_TRUE(camera.stop());  // not running: nothing to do
    EXPECT_EQ(sim::call_count("CMIODeviceStopStream"), 0);
    ASSERT_TRUE(camera.start(kFormat));
  }  // dropping a running camera stops its stream
  EXPECT_FALSE(vd::stream_running(sink_));
  EXPECT_EQ(sim::call_count("CMIODeviceStopStream"), 1);
  expect_nothing_left();
}

TEST_F(Camera, AFailedStopStillLeavesTheCameraStopped) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  vd::remove_device(device_);  // the extension went away under a running camera
  // The stop cannot reach the removed device and reports it, but the camera has already let go of
  // its run. That is why the second stop below succeeds.
  EXPECT_EQ(camera.stop().error(),
            OrvantaError::backend("could not stop the camera's input stream (OSStatus 560947818)"));
  EXPECT_FALSE(camera.running());
  EXPECT_TRUE(camera.stop());
  expect_nothing_left();
}

TEST_F(Camera, ANewStartFindsAReinstalledExtension) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  ASSERT_TRUE(camera.stop());
  vd::remove_device(device_);
  const auto again = vd::add_device(vd::orvanta_device());
  // The sink is looked up again, because sink_ belongs to the device that was removed. The frame
  // must arrive here, which a camera that kept its old ids could not achieve.
  const auto sink = vd::streams(again).at(1);
  ASSERT_TRUE(camera.start(kFormat));
  ASSERT_TRUE(camera.push_frame(pattern_frame()));
  EXPECT_EQ(vd::recording(sink).frames, 1u);
}

TEST_F(Camera, TheDeviceQuestionsMayBeAskedWhileFramesFlow) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  vd::set_readers(device_, "2");
  std::atomic<bool> wrong = false;
  // The thread asks through the free functions and never touches the camera object, which stays
  // with the pushing thread.
  std::thread watcher([&] {
    for (int i = 0; i < 200; ++i) {
      // An unreadable count compares unequal to 2 as well, so a failed lookup is caught along with
      // a wrong number.
      if (!is_extension_installed() || meeting_readers() != 2u) wrong = true;
    }
  });
  const auto frame = pattern_frame();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(camera.push_frame(frame));
  watcher.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(vd::recording(sink_).frames, 20u);
}

TEST(CreateCamera, NamesTheCameraAndLooksNothingUp) {
  // There is no fixture and so no device: creating the camera must succeed on a system where a
  // start would fail.
  sim::reset();
  auto made = create_camera("Orvanta Camera");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->name(), "Orvanta Camera");
  EXPECT_EQ(sim::call_count("CMIOObjectGetPropertyDataSize"), 0);
}

TEST_F(Camera, PoolIsFourIOSurfaceBackedBuffersOfTheFrameSize) {
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  const auto pool = platform::sim::core_video::last_pool_attributes();
  ASSERT_TRUE(pool);
  // Four is the minimum number of buffers asked for, not a limit on how many frames may be in
  // flight.
  EXPECT_EQ(pool->minimum_buffer_count, 4);
  EXPECT_EQ(pool->width, 1280);
  EXPECT_EQ(pool->height, 720);
  EXPECT_EQ(pool->pixel_format, platform::cv::kPixelFormatBGRA);
  EXPECT_TRUE(pool->iosurface_backed);
}

TEST_F(Camera, UnusablePoolBuffersFailThePushAndAreLetGo) {
  using Script = platform::sim::core_video::BufferScript;
  struct Case {
    const char* what;
    Script shape;
    OrvantaError error;
  };
  // A stride of 5116 is one 4-byte pixel short of 5120. That case passes the height check in the
  // builder and is refused by copy_bgra_rows, hence its different kind of error.
  const Case cases[] = {
      {"no memory",
       {.no_memory = true},
       OrvantaError::backend("the pixel buffer has no memory or is too small")},
      {"too few rows",
       {.height = 719},
       OrvantaError::backend("the pixel buffer has no memory or is too small")},
      {"rows shorter than the frame's",
       {.bytes_per_row = 5116},
       OrvantaError::invalid_input("row stride is smaller than one row of pixels")},
  };
  MacVirtualCamera camera("Orvanta Camera");
  ASSERT_TRUE(camera.start(kFormat));
  // Taken before the first push. The pushes below fail while filling the buffer, ahead of the
  // format description, so the counts can be compared without an allowance for it.
  const auto running = live();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::core_video::shape_next_pool_buffers(c.shape);
    const auto pushed = camera.push_frame(pattern_frame());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), c.error);
    EXPECT_EQ(live(), running);  // the buffer went back, unlocked
    EXPECT_EQ(vd::recording(sink_).frames, 0u);
  }
  EXPECT_EQ(camera.push_frame(pattern_frame()), core::Delivery::Queued);  // the next one is fine
}

// An object that a newer one took the stream over from lets go without stopping the stream the
// newer one feeds, on release and on the drop after it.
TEST_F(Camera, ReleaseLeavesTheStreamToTheNewerCamera) {
  // Held by pointer so that the test can destroy it while the newer camera is still running.
  auto older = std::make_unique<MacVirtualCamera>("Orvanta Camera");
  ASSERT_TRUE(older->start(kFormat));
  MacVirtualCamera newer("Orvanta Camera");
  // Both cameras now hold the same stream. The second start does not stop the first, because a
  // camera stops only a run of its own.
  ASSERT_TRUE(newer.start(kFormat));

  older->release();
  EXPECT_FALSE(older->running());
  EXPECT_EQ(older->push_frame(pattern_frame()).error(),
            OrvantaError::backend("the virtual camera is not started"));
  older.reset();
  EXPECT_TRUE(vd::stream_running(sink_));
  // Neither the release nor the destructor after it stopped the stream. One stop here would have
  // cut off the newer camera.
  EXPECT_EQ(sim::call_count("CMIODeviceStopStream"), 0);

  ASSERT_EQ(newer.push_frame(pattern_frame()), core::Delivery::Queued);
  EXPECT_EQ(vd::recording(sink_).frames, 1u);
  ASSERT_TRUE(newer.stop());
  EXPECT_FALSE(vd::stream_running(sink_));
  // Holds with `newer` still in scope, since its stop has already let go of its pool and queue.
  expect_nothing_left();
}

}  // namespace
}  // namespace orvanta::vdevice_macos
