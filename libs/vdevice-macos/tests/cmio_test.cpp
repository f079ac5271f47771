/*
 * Runs the CoreMediaIO lookups for the camera device, its sink stream and its reader count against
 * a simulated object store. A test adds devices, injects read failures where it needs them, and
 * compares the answers with the ids the simulation handed out. The shared fixture starts each test
 * from a reset store and balances string references afterwards, so a lookup that leaks or
 * over-releases a string fails even when its answer is right.
 */
#include "cmio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "orvanta/core/camera_extension.h"
#include "orvanta/platform/dispatch.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vdevice_control.h"
#include "orvanta/vdevice_macos/vdevice_macos.h"

namespace orvanta::vdevice_macos {
namespace {

namespace sim = platform::sim;
namespace vd = platform::sim::vdevice;
namespace pc = platform::cmio;
namespace cam = core::camera_extension;

// Taking unsigned char matters: std::tolower is undefined for negative values, which a plain char
// can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Every string reference a read took is given back exactly once.
class ObjectStore : public testing::Test {
 protected:
  void SetUp() override {
    // Drained before the reset, so that blocks still queued run against the old state and not
    // against this test's.
    platform::main_queue_drain();
    sim::reset();
    strings_ = vd::live_strings();
  }
  void TearDown() override {
    // Compared with the count taken in SetUp, not with zero, so strings that were already alive
    // don't count as leaks.
    EXPECT_EQ(vd::live_strings(), strings_);
    EXPECT_EQ(vd::bad_releases(), 0);
  }
  static vd::DeviceSpec camera_with_uid(std::string uid) {
    auto spec = vd::orvanta_device();
    spec.uid = std::move(uid);
    return spec;
  }

 private:
  int strings_ = 0;
};

TEST_F(ObjectStore, FindsTheCameraByUidIgnoringAsciiCase) {
  struct Case {
    std::string uid;
    bool found;
  };
  // Only letter case may differ: one extra space or one missing leading character makes it another
  // device.
  const Case kCases[] = {
      {std::string(cam::kDeviceId), true},
      {lower(cam::kDeviceId), true},
      {std::string(cam::kDeviceId) + " ", false},
      {std::string(cam::kDeviceId.substr(1)), false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uid);
    // Without a reset per case, a matching device from an earlier row would still be found in the
    // rows that expect none.
    sim::reset();
    // The decoy is added first, so taking the first device in the list without comparing its UID
    // gives the wrong id.
    vd::add_device({"some-other-camera", {vd::StreamSpec{}}, std::nullopt});
    const auto id = vd::add_device(camera_with_uid(c.uid));
    EXPECT_EQ(cmio::find_device(), c.found ? std::optional(id) : std::nullopt);
    EXPECT_EQ(is_extension_installed(), c.found);
  }
}

TEST_F(ObjectStore, ADeviceWhoseUidCannotBeReadIsPassedOver) {
  // Both devices carry the same UID, so the second is the answer only if the failed read on the
  // first doesn't end the search.
  const auto broken = vd::add_device(vd::orvanta_device());
  const auto good = vd::add_device(vd::orvanta_device());
  vd::fail_property(broken, pc::kDevicePropertyDeviceUID, pc::kHardwareUnspecifiedError);
  EXPECT_EQ(cmio::find_device(), good);
  vd::fail_property(good, pc::kDevicePropertyDeviceUID, sim::kAnswerMissing);  // a null string
  EXPECT_EQ(cmio::find_device(), std::nullopt);
}

TEST_F(ObjectStore, NoDeviceListMeansNoCamera) {
  vd::add_device(vd::orvanta_device());
  // The lookup asks for the list's size and then its data; either failing gives "not installed".
  // The injected failure is used up by one call, so the second check finds the camera again and
  // shows that the failed answer isn't remembered.
  for (const char* call : {"CMIOObjectGetPropertyDataSize", "CMIOObjectGetPropertyData"}) {
    SCOPED_TRACE(call);
    sim::fail_call(call, pc::kHardwareUnspecifiedError);
    EXPECT_FALSE(is_extension_installed());
    EXPECT_TRUE(is_extension_installed());
  }
}

TEST_F(ObjectStore, ChoosesTheSinkStreamByNameThenByTheOnlyDirectionZero) {
  using S = vd::StreamSpec;
  const std::string sink(cam::kSinkStreamName);
  struct Case {
    const char* what;
    std::vector<S> streams;
    int sink;  // index, or -1 for none
  };
  // A name match decides first, whatever its direction. Otherwise exactly one stream of direction
  // 0 is needed: with directions 1 and 0 the answer is index 1, while two zeros are ambiguous and
  // give none. An unknown direction doesn't count as 0.
  const Case kCases[] = {
      {"the name wins over direction 0", {S{"Other", 0}, S{sink, 1}, S{std::nullopt, 0}}, 1},
      {"two unnamed of direction 0", {S{std::nullopt, 0}, S{std::nullopt, 0}}, -1},
      {"the only direction 0", {S{std::nullopt, 1}, S{"Source", 0}}, 1},
      {"no direction known", {S{std::nullopt, std::nullopt}}, -1},
      {"only direction 1", {S{"Orvanta Camera", 1}}, -1},
      {"the name is matched exactly", {S{"orvanta camera input", 1}, S{sink + " ", 1}}, -1},
      {"no streams", {}, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    const auto device = vd::add_device({std::string(cam::kDeviceId), c.streams, "0"});
    const auto ids = vd::streams(device);
    // The index is evaluated only when it isn't negative; -1 cast to size_t would be far out of
    // range.
    EXPECT_EQ(cmio::find_sink_stream(device),
              c.sink < 0 ? std::nullopt : std::optional(ids[static_cast<std::size_t>(c.sink)]));
  }
}

// Two streams of direction 0 would be ambiguous; with the first one unreadable, the second is the
// only candidate left and is chosen.
TEST_F(ObjectStore, ADirectionThatCannotBeReadIsNotCounted) {
  const auto device =
      vd::add_device({std::string(cam::kDeviceId),
                      {vd::StreamSpec{std::nullopt, 0}, vd::StreamSpec{std::nullopt, 0}},
                      "0"});
  const auto ids = vd::streams(device);
  vd::fail_property(ids[0], pc::kStreamPropertyDirection, pc::kHardwareUnspecifiedError);
  EXPECT_EQ(cmio::find_sink_stream(device), ids[1]);
}

TEST_F(ObjectStore, ReaderCountTexts) {
  struct Case {
    std::optional<std::string> text;  // none: the property is missing
    std::optional<std::uint32_t> readers;
  };
  const Case kCases[] = {
      {"3", 3},
      {" 2 \n", 2},
      {"\t0\r\n", 0},
      {"\u00A03\u3000", 3},            // no-break space, ideographic space
      {"\u202F\v12\u0085\u2028", 12},  // narrow no-break, next line, line separator
      {"\u200B3", std::nullopt},       // a zero-width space is not white space
      {"3\u00A9", std::nullopt},
      {"+7", 7},
      {"0004", 4},
      {"4294967295", 4'294'967'295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"x", std::nullopt},
      {"3x", std::nullopt},
      {"1 2", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  const auto device = vd::add_device(vd::orvanta_device());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.value_or("<missing>"));
    vd::set_readers(device, c.text);
    EXPECT_EQ(meeting_readers(), c.readers);
  }
}

TEST_F(ObjectStore, ReaderCountIsNoneWhenUnreadableOrTheDeviceIsAbsent) {
  EXPECT_EQ(meeting_readers(), std::nullopt);
  const auto device = vd::add_device(vd::orvanta_device());
  // Reading 5 first proves that the property works, so the later empty answers come from the
  // injected failures.
  vd::set_readers(device, "5");
  EXPECT_EQ(meeting_readers(), 5u);
  // Two different failures: here the read reports success but delivers no string, below it returns
  // an error status.
  vd::fail_property(device, cam::kReaderCountSelector, sim::kAnswerMissing);
  EXPECT_EQ(meeting_readers(), std::nullopt);
  vd::fail_property(device, cam::kReaderCountSelector, pc::kHardwareUnspecifiedError);
  EXPECT_EQ(meeting_readers(), std::nullopt);
}

TEST_F(ObjectStore, ReadIdsIsEmptyWhenEitherReadFails) {
  const auto a = vd::add_device(vd::orvanta_device());
  const auto b = vd::add_device(vd::orvanta_device());
  // The ids come back in the order in which the devices were added.
  EXPECT_EQ(cmio::read_ids(pc::kSystemObject, pc::kHardwarePropertyDevices),
            (std::vector<pc::ObjectID>{a, b}));
  sim::fail_call("CMIOObjectGetPropertyDataSize", pc::kHardwareBadObjectError);
  EXPECT_TRUE(cmio::read_ids(pc::kSystemObject, pc::kHardwarePropertyDevices).empty());
  sim::fail_call("CMIOObjectGetPropertyData", pc::kHardwareBadObjectError);
  EXPECT_TRUE(cmio::read_ids(pc::kSystemObject, pc::kHardwarePropertyDevices).empty());
  // A success status alone isn't enough: the size read has already announced two ids, and
  // returning them here would hand out values that were never written.
  sim::fail_call("CMIOObjectGetPropertyData", sim::kAnswerMissing);  // success, nothing written
  EXPECT_TRUE(cmio::read_ids(pc::kSystemObject, pc::kHardwarePropertyDevices).empty());
}

}  // namespace
}  // namespace orvanta::vdevice_macos
