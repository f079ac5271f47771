/*
 * Exercises the simulated capture stack: device discovery, camera permission, device
 * configuration, and the flow of frames from a session to a delegate. Most session tests build a
 * Rig, which wires a device input and a video output to a Recorder on a serial queue. Frames then
 * come either from an explicit deliver() call or from the synthetic camera. Because callbacks run
 * on another queue, tests wait for the Recorder or for the simulator to go idle before they look
 * at results.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "orvanta/platform/av_capture.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/control.h"

namespace orvanta::platform::av {
namespace {

namespace ctl = sim::capture;

class AvCaptureSim : public testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }
};

// Counts the samples it is handed and can hold the delegate queue busy.
class Recorder final : public SampleBufferDelegate {
 public:
  // Stores the sample and wakes wait_for() before blocking on hold. The condition wait gives up
  // the mutex, so a test can see the sample while this callback still occupies the delegate queue.
  void capture_output_did_output_sample_buffer(const cm::SampleBufferRef& sample) override {
    std::unique_lock lock(mutex);
    samples.push_back(sample);
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
  }
  // Returns false after five seconds instead of hanging the test. More than n samples also
  // satisfies it, so callers must not take it as an exact count.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return samples.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<cm::SampleBufferRef> samples;
  // Set it before the session starts, because tests write it without the mutex. Clearing it goes
  // through release(), which also wakes the blocked callback.
  bool hold = false;
};

// A complete capture chain for one device. The simulator must already have a device with the given
// id when a Rig is built, because the constructor looks it up and dereferences the resulting
// input.
struct Rig {
  CaptureSessionRef session = make_capture_session();
  VideoDataOutputRef output = make_video_data_output();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  SerialQueueRef queue = make_serial_queue("test.capture");

  explicit Rig(const std::string& id) {
    auto input = device_input_with_device(device_with_unique_id(id));
    output->set_video_settings_pixel_format(cv::kPixelFormatBGRA);
    output->set_always_discards_late_video_frames(true);
    output->set_sample_buffer_delegate(recorder, queue);
    session->add_input(*input);
    session->add_output(output);
  }
  ~Rig() {
    // Comes first so that a callback still waiting on hold can return. Otherwise it would keep the
    // queue occupied while the session stops and the delegate is detached.
    recorder->release();
    session->stop_running();
    output->set_sample_buffer_delegate(nullptr, nullptr);
  }
};

TEST_F(AvCaptureSim, DiscoveryFiltersByTypeInListOrder) {
  ctl::set_devices(
      {{"b", "Back", DeviceType::External, {}, ctl::Source::Manual},
       {"a", "Built-in", DeviceType::BuiltInWideAngleCamera, {}, ctl::Source::Manual}});
  // The built-in type is named first here, yet the external device "b" is expected first: results
  // follow the order of the device list, not of the requested types.
  const std::array both{DeviceType::BuiltInWideAngleCamera, DeviceType::External};
  const auto devices = discover_video_devices(both);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->unique_id(), "b");
  EXPECT_EQ(devices[1]->localized_name(), "Built-in");
  const std::array external{DeviceType::External};
  EXPECT_EQ(discover_video_devices(external).size(), 1u);
  EXPECT_EQ(device_with_unique_id("A"), nullptr);  // unique ids match exactly
}

TEST_F(AvCaptureSim, PermissionAnswers) {
  struct Case {
    ctl::Answer answer;
    int runs;  // completions seen right after the request
  };
  const Case cases[] = {{ctl::Answer::AtOnce, 1},
                        {ctl::Answer::Twice, 2},
                        {ctl::Answer::Never, 0},
                        {ctl::Answer::Dropped, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    sim::reset();
    ctl::set_permission({AuthorizationStatus::NotDetermined, c.answer, true});
    EXPECT_EQ(authorization_status_for_video(), AuthorizationStatus::NotDetermined);
    auto runs = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> alive = runs;
    // A refusal adds 100 instead of 1, so a wrong answer cannot pass for a right count: two grants
    // give 2, a single refusal gives 100.
    request_access_for_video([runs](bool granted) { runs->fetch_add(granted ? 1 : 100); });
    const int seen = runs->load();
    // Drops the test's own reference, leaving the completion's captured copy as the only possible
    // owner. The weak pointer then shows whether the block still exists, which is why the count
    // had to be read beforehand.
    runs.reset();
    EXPECT_EQ(seen, c.runs);
    // A dropped block is destroyed with what it holds; a kept one still holds it.
    EXPECT_EQ(alive.expired(), c.answer != ctl::Answer::Never);
  }
  EXPECT_EQ(ctl::answer_pending(false), 0);
}

TEST_F(AvCaptureSim, PermissionAnsweredLaterOnAnotherThread) {
  ctl::set_permission({AuthorizationStatus::NotDetermined, ctl::Answer::Later, false});
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> answer;
  std::thread::id on;
  request_access_for_video([&](bool granted) {
    std::lock_guard lock(m);
    answer = granted;
    on = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The predicate covers an answer that arrived before the wait began. The completion writes
  // answer and on under the same mutex, so both can be read once the wait returns.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(on != std::this_thread::get_id());
  EXPECT_EQ(authorization_status_for_video(), AuthorizationStatus::Denied);
}

TEST_F(AvCaptureSim, ConfigurationNeedsTheLock) {
  auto device = device_with_unique_id(ctl::kSyntheticCameraId);
  ASSERT_NE(device, nullptr);
  const auto formats = device->formats();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(device->active_format(), formats[0]);
  device->set_active_format(formats[1]);  // not locked: ignored
  EXPECT_EQ(device->active_format(), formats[0]);

  // Scripts a failure for the next lock attempt only; the second attempt below succeeds.
  sim::fail_call("lockForConfiguration", -11852);
  const auto refused = device->lock_for_configuration();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -11852);
  EXPECT_NE(refused.error().localized_description.find("-11852"), std::string::npos);

  ASSERT_TRUE(device->lock_for_configuration());
  device->set_active_format(formats[1]);
  // A shortest frame duration of 1/15 second caps the rate at 15 frames per second.
  device->set_active_video_min_frame_duration(cm::Time::make(1, 15));
  device->unlock_for_configuration();
  const auto state = ctl::device_state(ctl::kSyntheticCameraId);
  EXPECT_EQ(state.active_format.width, 640);
  EXPECT_EQ(state.min_frame_duration, cm::Time::make(1, 15));
  EXPECT_FALSE(state.locked);

  // Durations are the inverse of rates, so the minimum of 1/30 second means 30 frames per second
  // and the maximum of one second means 1.
  const auto range = formats[0]->video_supported_frame_rate_ranges().at(0);
  EXPECT_EQ(range.min_frame_duration, cm::Time::make(1, 30));  // at the highest rate
  EXPECT_EQ(range.max_frame_duration, cm::Time::make(1, 1));
}

TEST_F(AvCaptureSim, SessionHandsSamplesToTheDelegateQueueOnlyWhileRunning) {
  ctl::set_devices(
      {{"cam", "Cam", DeviceType::External, {ctl::FormatSpec{}}, ctl::Source::Manual}});
  // Taken before the Rig exists and compared after its scope closes, so an output kept alive by
  // the session, the delegate or the queue would show up as a difference.
  const int outputs = sim::live_objects("video_data_output");
  {
    Rig rig("cam");
    const auto sample = ctl::make_sample(8, 2, cv::kPixelFormatBGRA, cm::Time::make(5, 10));
    EXPECT_EQ(ctl::deliver("cam", sample), 0);  // not running
    rig.session->start_running();
    ASSERT_TRUE(rig.session->is_running());
    EXPECT_EQ(ctl::deliver("cam", sample), 1);
    ASSERT_TRUE(rig.recorder->wait_for(1));
    EXPECT_EQ(rig.recorder->samples[0], sample);
    // Lets the delegate queue finish the first sample before the session stops.
    ctl::wait_idle();
    rig.session->stop_running();
    EXPECT_EQ(ctl::deliver("cam", sample), 0);
    EXPECT_EQ(ctl::deliver("other", sample), 0);
  }
  EXPECT_EQ(sim::live_objects("video_data_output"), outputs);
}

TEST_F(AvCaptureSim, LateFramesAreDroppedWhileTheDelegateIsBusy) {
  ctl::set_devices(
      {{"cam", "Cam", DeviceType::External, {ctl::FormatSpec{}}, ctl::Source::Manual}});
  Rig rig("cam");
  rig.recorder->hold = true;
  rig.session->start_running();
  const auto sample = ctl::make_sample(4, 4, cv::kPixelFormatBGRA, cm::Time::make(1, 30));
  EXPECT_EQ(ctl::deliver("cam", sample), 1);
  // Seeing the sample recorded proves the callback has begun and is now held. Without this wait
  // the second delivery would not be sure to meet a busy delegate.
  ASSERT_TRUE(rig.recorder->wait_for(1));
  EXPECT_EQ(ctl::deliver("cam", sample), 0);  // the delegate still works on the first
  EXPECT_EQ(ctl::stats().late_dropped, 1);
  rig.recorder->release();
  // The held callback has to return before the next delivery, or that frame could count as late
  // too.
  ctl::wait_idle();
  EXPECT_EQ(ctl::deliver("cam", sample), 1);
  ctl::wait_idle();
  // The first and third frames count as delivered; the second appears only in late_dropped.
  EXPECT_EQ(ctl::stats().delivered, 2);
}

TEST_F(AvCaptureSim, StartRunningCanFail) {
  Rig rig(ctl::kSyntheticCameraId);
  sim::fail_call("startRunning", -11800);
  // The call itself hands nothing back to the test, so the failure is visible only through
  // is_running().
  rig.session->start_running();
  EXPECT_FALSE(rig.session->is_running());
}

TEST_F(AvCaptureSim, PresetsNeedALargeEnoughDevice) {
  Rig rig(ctl::kSyntheticCameraId);  // 1280 x 720 and 640 x 480
  // 1920 x 1080 is larger than the camera's biggest format, 1280 x 720, so the preset is refused.
  EXPECT_FALSE(rig.session->can_set_session_preset(SessionPreset::Preset1920x1080));
  ASSERT_TRUE(rig.session->can_set_session_preset(SessionPreset::Preset640x480));
  rig.session->set_session_preset(SessionPreset::Preset640x480);
  EXPECT_EQ(rig.session->session_preset(), SessionPreset::Preset640x480);
  // Choosing a preset also switches the device's active format, here to the one 640 pixels wide.
  EXPECT_EQ(ctl::device_state(ctl::kSyntheticCameraId).active_format.width, 640);
}

TEST_F(AvCaptureSim, SyntheticCameraDeliversPaddedBgraFramesOfAMovingScene) {
  Rig rig(ctl::kSyntheticCameraId);
  rig.session->start_running();
  ASSERT_TRUE(rig.recorder->wait_for(3));
  rig.session->stop_running();
  // The loop below reads samples without the recorder's mutex, so no callback may still be adding
  // to it.
  ctl::wait_idle();
  std::vector<std::vector<std::uint8_t>> pictures;
  cm::Time previous;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& sample = rig.recorder->samples[i];
    const auto image = sample->image_buffer();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 1280u);
    EXPECT_EQ(image->height(), 720u);
    EXPECT_EQ(image->pixel_format(), cv::kPixelFormatBGRA);
    // Rows may carry padding, so the stride is only known to be at least 1280 x 4 = 5120 bytes.
    // Code that walks the picture must step by bytes_per_row().
    EXPECT_GE(image->bytes_per_row(), 1280u * 4);
    const auto timing = sample->timing();
    EXPECT_TRUE(timing.presentation.valid);
    EXPECT_EQ(timing.duration, cm::Time::make(1, 30));
    if (i > 0) {
      EXPECT_GT(timing.presentation.value, previous.value);
    }
    previous = timing.presentation;
    ASSERT_EQ(image->lock_base_address(true), cv::kSuccess);
    // Copies the bytes while the buffer is locked, because the base address must not be used after
    // the unlock.
    pictures.emplace_back(image->base_address(), image->base_address() + image->data_size());
    image->unlock_base_address(true);
  }
  EXPECT_NE(pictures[0], pictures[2]);  // the scene moves
}

TEST_F(AvCaptureSim, FramesComeInTheCamerasOwnFormatUnlessTheOutputAsks) {
  Rig rig(ctl::kSyntheticCameraId);
  // Overrides the BGRA format that the Rig's constructor asked for, and does so before the session
  // starts so that the first frame is already affected.
  rig.output->set_video_settings_pixel_format(0);  // no video settings
  rig.session->start_running();
  ASSERT_TRUE(rig.recorder->wait_for(1));
  rig.session->stop_running();
  ctl::wait_idle();
  const auto image = rig.recorder->samples[0]->image_buffer();
  ASSERT_NE(image, nullptr);
  EXPECT_NE(image->pixel_format(), cv::kPixelFormatBGRA);
}

}  // namespace
}  // namespace orvanta::platform::av
