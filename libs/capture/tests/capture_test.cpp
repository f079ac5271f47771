/*
 * Tests the capture library against a simulated platform whose cameras, permission answers and
 * call failures are scripted. Most tests open a camera, start it, deliver samples by hand and read
 * the frames back, or inspect the session and device state that opening left behind. Delivery runs
 * through the capture queue, so a test must wait for idle, or for a frame, before it judges the
 * result. The fixture compares counts of live platform objects before and after, which turns a
 * leaked part into a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "orvanta/capture/lib.h"
#include "orvanta/capture/macos.h"
#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/core_video_control.h"

namespace orvanta::capture {
namespace {

namespace av = platform::av;
namespace cm = platform::cm;
namespace cv = platform::cv;
namespace ctl = platform::sim::capture;
namespace sim = platform::sim;
using core::OrvantaError;

// A copy of the text in the capture code, so a changed wording there fails the tests that compare
// it.
constexpr const char* kOwnText =
    "the Orvanta Camera is the output of this app and cannot be used as an input";

const char* const kKinds[] = {"capture_session", "video_data_output", "capture_device_input",
                              "sample_buffer", "pixel_buffer"};

// Every test starts from the stand-in's first state and checks it leaves nothing alive.
class Capture : public testing::Test {
 protected:
  // The counts are taken after the reset, so what the platform keeps alive by itself is not
  // mistaken for a leak. The two cameras differ on purpose in the tests' terms: cam-1 has two
  // sizes with one rate range each, and cam-2 has no formats.
  void SetUp() override {
    sim::reset();
    for (const char* kind : kKinds) live_[kind] = sim::live_objects(kind);
    ctl::set_devices({
        {"cam-1",
         "Desk Camera",
         av::DeviceType::External,
         {{1920, 1080, {{1, 30}}}, {1280, 720, {{1, 60}}}},
         ctl::Source::Manual},
        {"cam-2", "Plain", av::DeviceType::BuiltInWideAngleCamera, {}, ctl::Source::Manual},
    });
  }
  // A test's own locals are gone by now. The reset comes before the counting, so devices and
  // scripts left over from the test do not weigh on the result.
  void TearDown() override {
    sim::reset();
    for (const char* kind : kKinds) EXPECT_EQ(sim::live_objects(kind), live_[kind]) << kind;
  }
  std::map<std::string, int> live_;
};

// A failure is recorded but does not end the test, and null comes back, so callers assert the
// pointer before using it. The error text is evaluated just when the expectation fails, as a
// successful result has no error to read.
std::unique_ptr<CameraCapture> open(const char* id = "cam-1", std::uint32_t width = 1280) {
  auto camera = open_camera(id, width, 720, 30);
  EXPECT_TRUE(camera) << camera.error().to_string();
  return camera ? std::move(*camera) : nullptr;
}

// One camera is dropped for its id in lower case despite an unrelated name, another for its exact
// name despite an unrelated id. The name that differs in case stays, and the rest keep the device
// order.
TEST_F(Capture, ListsCamerasInOrderWithoutTheOwnVirtualCamera) {
  std::string upper(core::camera_extension::kDeviceId);
  std::string lower = upper;
  // Passing a negative char to tolower is undefined, hence the step through unsigned char.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ctl::set_devices({
      {"a", "Front", av::DeviceType::BuiltInWideAngleCamera, {}, ctl::Source::Manual},
      {lower, "Looks Innocent", av::DeviceType::External, {}, ctl::Source::Manual},
      {"b", "Orvanta Camera", av::DeviceType::External, {}, ctl::Source::Manual},
      {"c", "orvanta camera", av::DeviceType::External, {}, ctl::Source::Manual},
  });
  const auto cameras = list_cameras();
  ASSERT_TRUE(cameras);
  EXPECT_EQ(*cameras, (std::vector<CameraInfo>{{"a", "Front"}, {"c", "orvanta camera"}}));
  EXPECT_EQ(to_json(*cameras), R"([{"id":"a","name":"Front"},{"id":"c","name":"orvanta camera"}])");
  // A quote inside an id must come out escaped, or the text would not parse.
  EXPECT_EQ(to_json(CameraInfo{"x\"", "y"}), R"({"id":"x\"","name":"y"})");
  // No cameras is an empty list, not an error.
  ctl::set_devices({});
  EXPECT_EQ(list_cameras().value(), std::vector<CameraInfo>{});
}

TEST_F(Capture, OwnVirtualCameraByIdIgnoringCaseOrByExactName) {
  const std::string id(core::camera_extension::kDeviceId);
  std::string mixed = id;
  // Lowers the characters at even places, so the two ids can differ in case but in nothing else.
  for (std::size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
  }
  struct Case {
    std::string id, name;
    bool own;
  };
  // The near misses fix the limits of the match: an added space or a lost first character breaks
  // the id, and a changed case or an added space breaks the name.
  const Case cases[] = {
      {id, "", true},
      {mixed, "", true},
      {id + " ", "", false},
      {id.substr(1), "", false},
      {"other", "Orvanta Camera", true},
      {"other", "Orvanta camera", false},
      {"other", "Orvanta Camera ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.name);
    EXPECT_EQ(is_own_virtual_camera(c.id, c.name), c.own);
  }
}

// Each row causes one failure and expects its exact error, then checks that the parts made up to
// that point were released.
TEST_F(Capture, OpenFailuresGiveTheirTextAndLeaveNothingBehind) {
  ctl::set_devices({
      {"cam-1",
       "Desk Camera",
       av::DeviceType::External,
       {{1280, 720, {{1, 30}}}},
       ctl::Source::Manual},
      {"sneaky", "Orvanta Camera", av::DeviceType::External, {}, ctl::Source::Manual},
  });
  std::string own_lower(core::camera_extension::kDeviceId);
  for (auto& ch : own_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string denied =
      "Camera access is denied. Allow it in System Settings \u2192 Privacy & Security \u2192 "
      "Camera.";
  const std::string connect = "could not connect the camera \"Desk Camera\" to a capture session";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string id;
    std::uint32_t width, height, fps;
    OrvantaError error;
  };
  // The last four rows fail at different points, namely a refused input, a refused output, no
  // session and no output, yet share one text because they meet in the same branch.
  const Case cases[] = {
      {"zero width", [] {}, "cam-1", 0, 720, 30,
       OrvantaError::invalid_input("width, height and frame rate must not be zero")},
      {"zero fps", [] {}, "cam-1", 1280, 720, 0,
       OrvantaError::invalid_input("width, height and frame rate must not be zero")},
      {"own id", [] {}, own_lower, 1280, 720, 30, OrvantaError::invalid_input(kOwnText)},
      {"own name", [] {}, "sneaky", 1280, 720, 30, OrvantaError::invalid_input(kOwnText)},
      {"missing", [] {}, "nope", 1280, 720, 30,
       OrvantaError::invalid_input("camera \"nope\" was not found")},
      {"denied", [] { ctl::set_permission({av::AuthorizationStatus::Denied}); }, "cam-1", 1280, 720,
       30, OrvantaError::backend(denied)},
      {"restricted", [] { ctl::set_permission({av::AuthorizationStatus::Restricted}); }, "cam-1",
       1280, 720, 30, OrvantaError::backend(denied)},
      {"input", [] { sim::fail_call("AVCaptureDeviceInput.deviceInputWithDevice", -11814); },
       "cam-1", 1280, 720, 30,
       OrvantaError::backend(
           "The operation couldn\u2019t be completed. (AVFoundationErrorDomain error -11814.)")},
      {"input refused", [] { sim::fail_call("canAddInput", 1); }, "cam-1", 1280, 720, 30,
       OrvantaError::backend(connect)},
      {"output refused", [] { sim::fail_call("canAddOutput", 1); }, "cam-1", 1280, 720, 30,
       OrvantaError::backend(connect)},
      {"no session", [] { sim::fail_call("AVCaptureSession.init", 1); }, "cam-1", 1280, 720, 30,
       OrvantaError::backend(connect)},
      {"no output", [] { sim::fail_call("AVCaptureVideoDataOutput.init", 1); }, "cam-1", 1280, 720,
       30, OrvantaError::backend(connect)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted just before the open. A scripted failure has to cover a single call here: if the
    // failed input lasted, it would decide the rows after it too.
    c.script();
    const auto camera = open_camera(c.id, c.width, c.height, c.fps);
    ASSERT_FALSE(camera);
    EXPECT_EQ(camera.error(), c.error) << camera.error().to_string();
    // Counted while the failed result is still in scope, so the error itself must not keep a part
    // alive.
    for (const char* kind : kKinds) EXPECT_EQ(sim::live_objects(kind), live_[kind]) << kind;
    // Puts the permission back, or a denial would stop the later rows before they reach their own
    // failure.
    ctl::set_permission({});
  }
}

// The scripted answer never comes, so this passes because opening does not wait for one.
TEST_F(Capture, NotDeterminedAccessStillOpens) {
  ctl::set_permission({av::AuthorizationStatus::NotDetermined, ctl::Answer::Never});
  EXPECT_NE(open(), nullptr);
}

// Asked for 1280x720 at 30, the second format is 0 away and the first is 640 + 360 = 1000 away, so
// the second must become active.
TEST_F(Capture, OpenConfiguresTheOutputAndTheNearestFormat) {
  auto camera = open();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->name(), "Desk Camera");
  const auto session = ctl::last_session();
  EXPECT_EQ(session.inputs, 1);
  EXPECT_EQ(session.outputs, 1);
  EXPECT_EQ(session.video_pixel_format, 0x42475241u);
  EXPECT_TRUE(session.discards_late_frames);
  EXPECT_TRUE(session.has_delegate);
  EXPECT_EQ(session.preset, av::SessionPreset::High);  // a chosen format needs no preset
  const auto device = ctl::device_state("cam-1");
  EXPECT_EQ(device.active_format.width, 1280);
  EXPECT_EQ(device.active_format.height, 720);
  // 30 lies between the range's ends of 1 and 60, so the duration is built from the rate: 1000
  // over 30 x 1000. Minimum and maximum are the same, which pins the rate.
  EXPECT_EQ(device.min_frame_duration, cm::Time::make(1000, 30000));
  EXPECT_EQ(device.max_frame_duration, cm::Time::make(1000, 30000));
  // The device must not stay locked once its format is set.
  EXPECT_FALSE(device.locked);
}

// 60 and 1 are the two ends of the 1280x720 range, so the expected values are the range's own 1/60
// and 1/1 rather than built ones such as 1000/60000.
TEST_F(Capture, RateAtARangesEndUsesItsOwnDuration) {
  auto camera = open_camera("cam-1", 1280, 720, 60);
  ASSERT_TRUE(camera);
  EXPECT_EQ(ctl::device_state("cam-1").min_frame_duration, cm::Time::make(1, 60));
  // Empties the pointer inside the result, so the first capture is gone before the same camera is
  // opened again.
  camera->reset();
  camera = open_camera("cam-1", 1280, 720, 1);
  ASSERT_TRUE(camera);
  EXPECT_EQ(ctl::device_state("cam-1").min_frame_duration, cm::Time::make(1, 1));
}

TEST_F(Capture, PresetFallbackByWidth) {
  // A device whose formats offer no frame-rate range (so no candidate), then a device that
  // cannot be locked; both can take every preset.
  ctl::set_devices({
      {"no-ranges", "No Ranges", av::DeviceType::External, {{1920, 1080, {}}}, ctl::Source::Manual},
      {"cam-1",
       "Desk Camera",
       av::DeviceType::External,
       {{1920, 1080, {{1, 30}}}},
       ctl::Source::Manual},
  });
  // 1899 and 1199 show where the steps lie: the first is one below the 1900 that gives 1920x1080,
  // the second one below the 1200 that gives 1280x720.
  const std::pair<std::uint32_t, av::SessionPreset> widths[] = {
      {1920, av::SessionPreset::Preset1920x1080},
      {1280, av::SessionPreset::Preset1280x720},
      {640, av::SessionPreset::Preset640x480},
      {1899, av::SessionPreset::Preset1280x720},
      {1199, av::SessionPreset::Preset640x480}};
  for (const char* id : {"no-ranges", "cam-1"}) {
    for (const auto& [width, preset] : widths) {
      SCOPED_TRACE(std::string(id) + " " + std::to_string(width));
      // Scripted again for each open. This camera does have a candidate, so the refused lock is
      // what leads to the preset.
      if (std::string_view(id) == "cam-1") sim::fail_call("lockForConfiguration", -11852);
      auto camera = open_camera(id, width, 720, 30);
      ASSERT_TRUE(camera);
      EXPECT_EQ(ctl::last_session().preset, preset);
    }
  }
}

// The camera has no rate range, so no format is chosen, and 1920 asks for a preset that a 640x480
// camera cannot take. The open still succeeds and the session keeps the preset it began with.
TEST_F(Capture, PresetTheSessionCannotTakeIsLeftAlone) {
  ctl::set_devices(
      {{"small", "Small", av::DeviceType::External, {{640, 480, {}}}, ctl::Source::Manual}});
  auto camera = open_camera("small", 1920, 1080, 30);
  ASSERT_TRUE(camera);
  EXPECT_EQ(ctl::last_session().preset, av::SessionPreset::High);
}

// Follows one 5x3 sample to the consumer. The packed stride is 5 x 4 = 20 bytes, three rows make
// 60, and a time of 3/2 seconds becomes 1,500,000 microseconds.
TEST_F(Capture, FramesArePackedAndStamped) {
  auto camera = open();
  ASSERT_NE(camera, nullptr);
  const auto before = camera->next_frame(std::chrono::milliseconds(0));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), OrvantaError::backend("the camera is not started"));

  ASSERT_TRUE(camera->start());
  ASSERT_TRUE(camera->start());  // already running: nothing happens
  ASSERT_EQ(
      ctl::deliver("cam-1", ctl::make_sample(5, 3, cv::kPixelFormatBGRA, cm::Time::make(3, 2))), 1);
  // The ten seconds are a limit, not a delay: the pop wakes when the delegate pushes the frame.
  const auto got = camera->next_frame(std::chrono::seconds(10));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  const auto& frame = **got;
  EXPECT_EQ(frame.width, 5u);
  EXPECT_EQ(frame.height, 3u);
  EXPECT_EQ(frame.stride, 20u);
  EXPECT_EQ(frame.timestamp, 1'500'000u);
  ASSERT_EQ(frame.data.size(), 60u);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      const auto p = ctl::pattern_pixel(x, y);
      // The pattern holds a pixel as one number with its first byte lowest, so a shift of 8 x c
      // gives byte c. The offset on the left counts 5 pixels a row, so leftover padding would show
      // as wrong bytes.
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(frame.data[(y * 5 + x) * 4 + c], static_cast<std::uint8_t>(p >> (8 * c)));
      }
    }
  }
  // One sample gave one frame, so nothing is left; running with an empty queue is a success
  // without a frame.
  EXPECT_EQ(camera->next_frame(std::chrono::milliseconds(0)).value(), std::nullopt);
}

// A sample buffer without an image, which the delegate must skip.
class NoImage final : public cm::SampleBuffer {
 public:
  cv::PixelBufferRef image_buffer() const override { return nullptr; }
  cm::FormatDescriptionRef format_description() const override { return nullptr; }
  cm::SampleTiming timing() const override { return {}; }
};

// A buffer that holds no lock can be locked and unlocked once, and then not unlocked again.
void expect_unlocked(const cv::PixelBufferRef& image) {
  ASSERT_EQ(image->lock_base_address(true), cv::kSuccess);
  EXPECT_EQ(image->unlock_base_address(true), cv::kSuccess);
  EXPECT_NE(image->unlock_base_address(true), cv::kSuccess);
}

// Sends a sample without an image, one in another pixel format and one whose lock fails. Each is
// followed by a wait for idle, since an empty queue proves nothing while the delegate may still be
// working.
TEST_F(Capture, UnusableSamplesAreSkipped) {
  auto camera = open();
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(camera->start());
  const auto bgra = [] {
    return ctl::make_sample(4, 4, cv::kPixelFormatBGRA, cm::Time::make(1, 1));
  };
  ctl::deliver("cam-1", std::make_shared<NoImage>());
  ctl::wait_idle();
  ctl::deliver("cam-1",
               ctl::make_sample(4, 4, cv::kPixelFormatOneComponent8, cm::Time::make(1, 1)));
  ctl::wait_idle();
  const auto locked_out = bgra();
  // Armed after the sample is made and right before it is delivered, so the delegate's lock is the
  // call that fails.
  sim::fail_call("CVPixelBufferLockBaseAddress", -6660);
  ctl::deliver("cam-1", locked_out);
  ctl::wait_idle();
  EXPECT_EQ(camera->next_frame(std::chrono::milliseconds(0)).value(), std::nullopt);
  // The buffer whose lock failed was not left locked.
  expect_unlocked(locked_out->image_buffer());
}

TEST_F(Capture, BuffersThatCannotBeReadGiveNoFrameAndAreUnlocked) {
  namespace cvc = platform::sim::core_video;
  auto camera = open();
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(camera->start());
  struct Case {
    const char* name;
    cvc::BufferScript shape;
  };
  // Four BGRA pixels need 16 bytes, so a row of 15 is one short and must be refused.
  const Case cases[] = {
      {"no base address", {.no_memory = true}},
      {"rows shorter than the pixels", {.bytes_per_row = 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the sample is made, because the shape applies to buffers created afterwards.
    cvc::shape_next_buffers(c.shape);
    const auto sample = ctl::make_sample(4, 4, cv::kPixelFormatBGRA, cm::Time::make(1, 1));
    ASSERT_NE(sample, nullptr);
    // The 1 shows that the sample was taken by a running output, so the missing frame comes from
    // the delegate and not from a lost delivery.
    ASSERT_EQ(ctl::deliver("cam-1", sample), 1);
    ctl::wait_idle();
    EXPECT_EQ(camera->next_frame(std::chrono::milliseconds(0)).value(), std::nullopt);
    expect_unlocked(sample->image_buffer());
  }
  // Rows of exactly the pixels' length are read.
  cvc::shape_next_buffers({.bytes_per_row = 16});
  // 4 x 4 = 16 bytes a row leaves no padding, the smallest stride accepted, and four rows give 64
  // bytes.
  ctl::deliver("cam-1", ctl::make_sample(4, 4, cv::kPixelFormatBGRA, cm::Time::make(1, 1)));
  const auto got = camera->next_frame(std::chrono::seconds(10));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data.size(), 64u);
}

TEST_F(Capture, NegativeFormatDimensionsCountAsZero) {
  // Asked 1 x 720: a format that reports -5 x 720 is 1 away when -5 counts as 0, and would be
  // the farthest of all if the negative side were read as a huge unsigned number.
  ctl::set_devices({{"odd",
                     "Odd Camera",
                     av::DeviceType::External,
                     {{-5, 720, {{1, 30}}}, {640, 480, {{1, 30}}}},
                     ctl::Source::Manual}});
  // The other format is 639 + 240 = 879 away, so the one at distance 1 wins and becomes active
  // with its reported width unchanged.
  auto camera = open_camera("odd", 1, 720, 30);
  ASSERT_TRUE(camera);
  EXPECT_EQ(ctl::device_state("odd").active_format.width, -5);
}

TEST_F(Capture, StopDiscardsQueuedFramesAndStartsAgain) {
  auto camera = open();
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(camera->start());
  ctl::deliver("cam-1", ctl::make_sample(2, 2, cv::kPixelFormatBGRA, cm::Time::make(1, 1)));
  // Makes sure the frame is queued before the stop. Without it, the empty queue after the restart
  // could mean that the frame had not arrived yet.
  ctl::wait_idle();
  camera->stop();
  // A stopped camera gives the same error as one not yet started, not an empty success.
  EXPECT_EQ(camera->next_frame(std::chrono::milliseconds(0)).error(),
            OrvantaError::backend("the camera is not started"));
  camera->stop();  // stopping twice is harmless
  ASSERT_TRUE(camera->start());
  EXPECT_EQ(camera->next_frame(std::chrono::milliseconds(0)).value(), std::nullopt);
  ctl::deliver("cam-1", ctl::make_sample(2, 2, cv::kPixelFormatBGRA, cm::Time::make(2, 1)));
  const auto got = camera->next_frame(std::chrono::seconds(10));
  ASSERT_TRUE(got && *got);
  // The first run's sample was stamped one second and this one two, so the stamp tells which run
  // the frame belongs to.
  EXPECT_EQ((*got)->timestamp, 2'000'000u);
}

// A failed start leaves the camera as it was: reading still gives an error, and a second start
// succeeds without opening the camera again.
TEST_F(Capture, StartThatDoesNotRunIsAnError) {
  auto camera = open();
  ASSERT_NE(camera, nullptr);
  sim::fail_call("startRunning", -11800);
  EXPECT_EQ(camera->start().error(),
            OrvantaError::backend("the camera did not start. Check that no other app is using it "
                                  "and that camera access is allowed."));
  EXPECT_FALSE(camera->next_frame(std::chrono::milliseconds(0)));
  EXPECT_TRUE(camera->start());
}

// Destroys the capture while it runs and without reading or stopping first, so the destructor has
// to stop the session and let go of any queued frame itself.
TEST_F(Capture, DroppingARunningCaptureReleasesEverything) {
  auto camera = open();
  ASSERT_NE(camera, nullptr);
  ASSERT_TRUE(camera->start());
  ctl::deliver("cam-1", ctl::make_sample(2, 2, cv::kPixelFormatBGRA, cm::Time::make(1, 1)));
  camera.reset();
  // 0 means that no running output took the sample.
  EXPECT_EQ(
      ctl::deliver("cam-1", ctl::make_sample(2, 2, cv::kPixelFormatBGRA, cm::Time::make(1, 1))), 0);
  // TearDown checks the live counts.
}

// After a bare reset the platform offers one camera that makes its own frames, so nothing is
// delivered by hand here.
TEST_F(Capture, SyntheticCameraFeedsAnOpenedCapture) {
  sim::reset();  // the stand-in's own camera
  const auto cameras = list_cameras().value();
  ASSERT_EQ(cameras.size(), 1u);
  auto camera = open_camera(cameras[0].id, 1280, 720, 30);
  ASSERT_TRUE(camera);
  ASSERT_TRUE((*camera)->start());
  std::optional<core::VideoFrame> frame;
  for (int i = 0; i < 3; ++i) {
    auto got = (*camera)->next_frame(std::chrono::seconds(10));
    ASSERT_TRUE(got && *got);
    // There is no earlier frame in the first round. After that the stamps must rise strictly,
    // which also catches a frame handed out twice.
    if (frame) {
      EXPECT_GT((*got)->timestamp, frame->timestamp);
    }
    frame = std::move(*got);
  }
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->stride, 1280u * 4);
  EXPECT_TRUE(frame->is_readable());
  (*camera)->stop();
}

// Permission: the callback runs exactly once, or never when the system drops the request.
struct Answers {
  // Guards the list, as the answer may come from another thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> seen;
  void add(bool granted) {
    std::lock_guard lock(mutex);
    seen.push_back(granted);
    // Notified with the lock still held, so a waiting test cannot wake, return and destroy the
    // condition variable while the notify is running.
    changed.notify_all();
  }
  // Gives back what was seen after at most ten seconds, even when that is fewer than asked, so a
  // missing answer fails the comparison instead of hanging the test.
  std::vector<bool> wait(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    return seen;
  }
};

// A settled status must be answered without asking the system, hence 0 requests. An undetermined
// one asks once, and even a block that runs twice gives a single answer.
TEST_F(Capture, PermissionIsAnsweredOnce) {
  struct Case {
    const char* name;
    ctl::PermissionScript script;
    bool media_type;
    std::vector<bool> at_once;
    int requests;
  };
  using S = av::AuthorizationStatus;
  using A = ctl::Answer;
  const Case cases[] = {
      {"authorized", {S::Authorized}, true, {true}, 0},
      {"denied", {S::Denied}, true, {false}, 0},
      {"restricted", {S::Restricted}, true, {false}, 0},
      {"no media type", {S::Authorized}, false, {false}, 0},
      {"asked, granted at once", {S::NotDetermined, A::AtOnce, true}, true, {true}, 1},
      {"asked, refused at once", {S::NotDetermined, A::AtOnce, false}, true, {false}, 1},
      {"asked, block run twice", {S::NotDetermined, A::Twice, true}, true, {true}, 1},
      {"asked, never answered", {S::NotDetermined, A::Never}, true, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the call count and script of the row before, so each row's requests are counted from
    // zero.
    sim::reset();
    ctl::set_permission(c.script);
    if (!c.media_type) sim::fail_call("AVMediaTypeVideo", 1);
    Answers answers;
    request_camera_permission([&answers](bool granted) { answers.add(granted); });
    // Compared without waiting: the answers expected in these rows have to arrive before the
    // request returns.
    EXPECT_EQ(answers.seen, c.at_once);
    EXPECT_EQ(sim::call_count("AVCaptureDevice.requestAccessForMediaType"), c.requests);
  }
  sim::reset();
}

TEST_F(Capture, PermissionAnsweredLaterOrDropped) {
  ctl::set_permission({av::AuthorizationStatus::NotDetermined, ctl::Answer::Later, true});
  Answers later;
  request_camera_permission([&later](bool granted) { later.add(granted); });
  EXPECT_EQ(later.wait(1), std::vector<bool>{true});

  // A dropped block takes the callback with it, uncalled.
  ctl::set_permission({av::AuthorizationStatus::NotDetermined, ctl::Answer::Dropped});
  auto token = std::make_shared<int>(0);
  // Watches the callback without keeping it alive. The token is moved into the callback, its sole
  // owner, so an expired pointer proves that the callback was destroyed and not just left
  // uncalled.
  std::weak_ptr<int> alive = token;
  bool called = false;
  request_camera_permission([token = std::move(token), &called](bool) { called = true; });
  EXPECT_TRUE(alive.expired());
  EXPECT_FALSE(called);

  // A kept block answered afterwards, from another thread.
  ctl::set_permission({av::AuthorizationStatus::NotDetermined, ctl::Answer::Never});
  Answers kept;
  request_camera_permission([&kept](bool granted) { kept.add(granted); });
  // While the block is kept unanswered the callback must stay silent; it runs when the pending
  // answer is given below.
  EXPECT_TRUE(kept.seen.empty());
  EXPECT_EQ(ctl::answer_pending(false), 1);
  EXPECT_EQ(kept.wait(1), std::vector<bool>{false});
}

}  // namespace
}  // namespace orvanta::capture
