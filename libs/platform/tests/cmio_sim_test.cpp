// The object store stand-in behaves as the adapters rely on: owned string references, whole ids,
// statuses for unknown objects and properties, and a bounded queue read by a recording reader.
#include <gtest/gtest.h>

#include <cstring>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/cmio.h"
#include "orvanta/platform/core_media.h"
#include "orvanta/platform/core_video.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::platform {
namespace {

namespace vd = sim::vdevice;

// Gives each test one device and keeps its second stream as the sink. The main queue is drained
// before the reset, so blocks left by an earlier test run before the new device is added and not
// during the test.
class ObjectStoreSim : public testing::Test {
 protected:
  void SetUp() override {
    main_queue_drain();
    sim::reset();
    device_ = vd::add_device(vd::orvanta_device());
    sink_ = vd::streams(device_).at(1);
  }

  // Builds a 2 x 2 BGRA sample whose bytes all equal fill, so a recorded frame can be traced to
  // the sample it came from. The bytes are written between lock and unlock, and each sample is
  // presented at 5/30 second for 1/30 second.
  static cm::SampleBufferRef sample(std::uint8_t fill) {
    auto image = cv::create_pixel_buffer(2, 2, cv::kPixelFormatBGRA).value;
    image->lock_base_address(false);
    std::memset(image->base_address(), fill, image->data_size());
    image->unlock_base_address(false);
    auto format = cm::create_video_format_description(image).value;
    return cm::create_sample_buffer_for_image(image, true, format,
                                              {cm::Time::make(1, 30), cm::Time::make(5, 30), {}})
        .value;
  }

  cmio::ObjectID device_ = 0;
  cmio::ObjectID sink_ = 0;
};

TEST_F(ObjectStoreSim, AStringReadHandsOutAReferenceToRelease) {
  const int before = vd::live_strings();
  cf::StringRef uid = cf::StringRef::null;
  std::uint32_t used = 0;
  ASSERT_EQ(cmio::object_get_property_data(device_, {cmio::kDevicePropertyDeviceUID}, sizeof uid,
                                           used, &uid),
            kNoErr);
  // The property's value is the reference itself, 8 bytes, not the text. The caller owns that
  // reference, so the count of live strings rises by one until it is released.
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(cf::string_utf8(uid), std::string(core::camera_extension::kDeviceId));
  EXPECT_EQ(vd::live_strings(), before + 1);
  cf::release(uid);
  EXPECT_EQ(vd::live_strings(), before);
  // Once released, the reference no longer yields any text.
  EXPECT_EQ(cf::string_utf8(uid), std::nullopt);
  cf::release(uid);  // a second release is a fault the stand-in reports
  EXPECT_EQ(vd::bad_releases(), 1);
}

TEST_F(ObjectStoreSim, ReadsAnswerAsTheSystemDoes) {
  std::uint32_t used = 0;
  std::uint32_t size = 0;
  cf::StringRef ref = cf::StringRef::null;
  EXPECT_EQ(
      cmio::object_get_property_data(device_, {cmio::kDevicePropertyDeviceUID}, 4, used, &ref),
      cmio::kHardwareBadPropertySizeError);
  EXPECT_EQ(cmio::object_get_property_data_size(999, {cmio::kDevicePropertyDeviceUID}, size),
            cmio::kHardwareBadObjectError);
  // The object exists but is a device, and the property belongs to streams. The answer therefore
  // differs from that for the unknown object 999.
  EXPECT_EQ(cmio::object_get_property_data_size(device_, {cmio::kStreamPropertyDirection}, size),
            cmio::kHardwareUnknownPropertyError);
  // A known property still counts as unknown when it is asked for under a scope that does not
  // carry it.
  EXPECT_EQ(cmio::object_get_property_data_size(
                device_, {cmio::kDevicePropertyDeviceUID, cmio::fourcc("inpt"), 0}, size),
            cmio::kHardwareUnknownPropertyError);

  // With a second device the list holds two ids of 4 bytes each, hence the size of 8.
  vd::add_device(vd::orvanta_device());
  ASSERT_EQ(cmio::object_get_property_data_size(cmio::kSystemObject,
                                                {cmio::kHardwarePropertyDevices}, size),
            kNoErr);
  EXPECT_EQ(size, 8u);
  cmio::ObjectID ids[2] = {};
  // Room for one and a half ids: only whole ids are written.
  ASSERT_EQ(cmio::object_get_property_data(cmio::kSystemObject, {cmio::kHardwarePropertyDevices}, 6,
                                           used, ids),
            kNoErr);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(ids[0], device_);
  // Six bytes leave room for one id and two spare bytes, and the second slot keeps its initial
  // zero.
  EXPECT_EQ(ids[1], 0u);
}

TEST_F(ObjectStoreSim, StreamsStartAndStopOnTheirOwnDevice) {
  const auto other = vd::add_device(vd::orvanta_device());
  // The sink belongs to device_, so starting it through another valid device is a stream error,
  // not an object error.
  EXPECT_EQ(cmio::device_start_stream(other, sink_), cmio::kHardwareBadStreamError);
  EXPECT_EQ(cmio::device_stop_stream(device_, sink_), cmio::kHardwareNotRunningError);
  EXPECT_EQ(cmio::device_start_stream(device_, sink_), kNoErr);
  EXPECT_TRUE(vd::stream_running(sink_));
  EXPECT_EQ(cmio::device_stop_stream(device_, sink_), kNoErr);
  vd::remove_device(device_);
  // After removal the device id itself is unknown, and that is reported even though the stream id
  // was valid before.
  EXPECT_EQ(cmio::device_start_stream(device_, sink_), cmio::kHardwareBadObjectError);
}

int altered_calls = 0;
// Takes the counter's address as refcon to prove that the pointer given at registration comes back
// unchanged. Being a plain function it cannot capture, so the counter lives at namespace scope.
void count_altered(cmio::ObjectID, void*, void* refcon) {
  ++altered_calls;
  EXPECT_EQ(refcon, &altered_calls);
}

TEST_F(ObjectStoreSim, TheQueueIsBoundedAndTheReaderRecords) {
  cm::SimpleQueueRef queue;
  ASSERT_EQ(cmio::stream_copy_buffer_queue(sink_, count_altered, &altered_calls, queue), kNoErr);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(sim::live_objects("buffer_queue"), 1);
  EXPECT_EQ(queue->capacity(), 8);
  EXPECT_EQ(queue->enqueue(nullptr), cm::kSimpleQueueErrorRequiredParameterMissing);

  // Before the stream runs nobody reads: the queue fills and then refuses.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(queue->enqueue(sample(std::uint8_t(i))), kNoErr);
  EXPECT_EQ(queue->enqueue(sample(99)), cm::kSimpleQueueErrorQueueIsFull);
  EXPECT_EQ(queue->count(), 8);
  // The refused ninth sample is gone already: only the eight in the queue are alive, so a failed
  // enqueue keeps no reference.
  EXPECT_EQ(sim::live_objects("sample_buffer"), 8);

  altered_calls = 0;
  // Taken after the samples are built, since sample() locks each image itself and would otherwise
  // raise the count.
  const int locks = sim::call_count("CVPixelBufferLockBaseAddress");
  ASSERT_EQ(cmio::device_start_stream(device_, sink_), kNoErr);  // the reader catches up
  EXPECT_EQ(queue->count(), 0);
  // Draining all eight frames raises one notification, not one per frame, so a callback must not
  // assume that a single slot became free.
  EXPECT_EQ(altered_calls, 1);
  EXPECT_EQ(sim::live_objects("sample_buffer"), 0);
  auto got = vd::recording(sink_);
  EXPECT_EQ(got.frames, 8u);
  ASSERT_TRUE(got.last.has_value());
  // The frames were filled with 0 to 7 in order, so the last one read holds 7 in each of its 2 x 2
  // x 4 = 16 bytes.
  EXPECT_EQ(got.last->bgra, std::vector<std::uint8_t>(16, 7));
  EXPECT_EQ(got.last->timing.presentation, cm::Time::make(5, 30));

  // The reader's own lock of each frame is not the adapter's call.
  EXPECT_EQ(sim::call_count("CVPixelBufferLockBaseAddress"), locks);

  vd::remove_device(device_);  // the extension is gone: the queue the adapter holds stays unread
  for (int i = 0; i < 8; ++i) ASSERT_EQ(queue->enqueue(sample(1)), kNoErr);
  EXPECT_EQ(queue->enqueue(sample(1)), cm::kSimpleQueueErrorQueueIsFull);
  // Drops the last reference to the queue, which also frees the eight samples still waiting in it.
  queue.reset();
  EXPECT_EQ(sim::live_objects("buffer_queue"), 0);
  EXPECT_EQ(sim::live_objects("sample_buffer"), 0);
}

}  // namespace
}  // namespace orvanta::platform
