/*
 * Checks how an AppState decides which background picture the engine holds, and how it starts the
 * virtual camera. The picture tests send settings records and window pictures into the state, then
 * compare the answer, the picture key, the colour the engine holds and the loads the fake loader
 * noted. Key and picture have to move together: a step that fails or is refused leaves both as
 * they were. The lock test breaks locks with exceptions and expects the next call to carry on with
 * the data found. The device tests run against the simulated platform, which is reset around each
 * of them.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core_fixture.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::desktop::state {
namespace {

namespace sim = platform::sim;
using core::BackgroundMode;
using testing::FakeLoader;
using testing::held_picture;
using testing::kCameraColour;
using testing::StateParts;

// The three levels lie 50 apart, far more than the 3 levels of tolerance in shows, so one picture
// can't pass for another.
constexpr std::uint8_t kA = 40;
constexpr std::uint8_t kB = 90;
constexpr std::uint8_t kWindow = 140;

// The name with a leading space is a file of its own with the same colour as a.png, so only the
// load and the key can tell the two apart. The name missing.png is left out on purpose: loading it
// has to fail.
FakeLoader pictures() {
  FakeLoader fake;
  fake.add("a.png", kA);
  fake.add(" a.png", kA);
  fake.add("b.png", kB);
  return fake;
}

// Everything except the background keeps its default, so a test that cares about another setting
// has to set it on the result.
core::Settings record(BackgroundMode::Replace replace) {
  core::Settings s;
  s.background.value = std::move(replace);
  return s;
}

// Near enough: the compositor's integer blend may move a level.
::testing::AssertionResult shows(std::uint8_t held, std::uint8_t colour) {
  // The sums are done in int, so they don't wrap at the ends of the byte range: 254 + 3 is 257,
  // not 1. For colour 90 the accepted levels are 87 to 93.
  if (held + 3 >= colour && held <= colour + 3) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "held " << int(held) << ", expected " << int(colour);
}

// What the engine holds before the step: nothing, a file's picture, or the window's.
enum class Before { Nothing, FileA, WindowW };

// Each case brings a new state into one of three starting points, applies one settings record and
// checks all that may have changed. A window key is never loaded: it waits for its picture, and
// until that comes the old picture stays together with its old key.
TEST(SettingsRoad, EveryPictureDecision) {
  struct Case {
    const char* name;
    Before before;
    BackgroundMode background;
    std::vector<std::string> loads;  // the loads of the step itself
    std::optional<std::string> key;  // afterwards
    std::uint8_t shown;              // the picture the engine holds afterwards
    bool fails;
  };
  const Case cases[] = {
      {"none with nothing held",
       Before::Nothing,
       {BackgroundMode::None{}},
       {},
       {},
       kCameraColour,
       false},
      {"none drops a file picture",
       Before::FileA,
       {BackgroundMode::None{}},
       {},
       {},
       kCameraColour,
       false},
      {"blur drops the window's picture",
       Before::WindowW,
       {BackgroundMode::Blur{8}},
       {},
       {},
       kCameraColour,
       false},
      {"a blank path is no key",
       Before::FileA,
       {BackgroundMode::Replace{" \t\u3000"}},
       {},
       {},
       kCameraColour,
       false},
      {"an empty path is no key",
       Before::WindowW,
       {BackgroundMode::Replace{""}},
       {},
       {},
       kCameraColour,
       false},
      {"the same path again loads nothing",
       Before::FileA,
       {BackgroundMode::Replace{"a.png"}},
       {},
       "a.png",
       kA,
       false},
      {"the same window key keeps its picture",
       Before::WindowW,
       {BackgroundMode::Replace{"window:w"}},
       {},
       "window:w",
       kWindow,
       false},
      {"a new window key before its picture",
       Before::Nothing,
       {BackgroundMode::Replace{"window:new"}},
       {},
       {},
       kCameraColour,
       false},
      {"a new window key keeps the window's picture",
       Before::WindowW,
       {BackgroundMode::Replace{"window:new"}},
       {},
       "window:w",
       kWindow,
       false},
      {"a new window key keeps a file picture",
       Before::FileA,
       {BackgroundMode::Replace{"window:new"}},
       {},
       "a.png",
       kA,
       false},
      {"a first file",
       Before::Nothing,
       {BackgroundMode::Replace{"b.png"}},
       {"load b.png"},
       "b.png",
       kB,
       false},
      {"another file",
       Before::FileA,
       {BackgroundMode::Replace{"b.png"}},
       {"load b.png"},
       "b.png",
       kB,
       false},
      {"a file after the window's picture",
       Before::WindowW,
       {BackgroundMode::Replace{"b.png"}},
       {"load b.png"},
       "b.png",
       kB,
       false},
      {"a path is taken as given, not trimmed",
       Before::FileA,
       {BackgroundMode::Replace{" a.png"}},
       {"load  a.png"},
       " a.png",
       kA,
       false},
      {"a missing file keeps the old picture and key",
       Before::FileA,
       {BackgroundMode::Replace{"missing.png"}},
       {"load missing.png"},
       "a.png",
       kA,
       true},
      {"a missing file with nothing held",
       Before::Nothing,
       {BackgroundMode::Replace{"missing.png"}},
       {"load missing.png"},
       {},
       kCameraColour,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateParts parts(pictures());
    auto& state = parts.state;
    // The starting point is reached through the same public calls the application uses, so picture
    // and key are set as a pair. In the window case no settings record has named the key yet; the
    // picture is accepted all the same.
    if (c.before == Before::FileA) {
      ASSERT_TRUE(state.set_settings(record({"a.png"})).has_value());
    } else if (c.before == Before::WindowW) {
      const std::string key = "window:w";
      ASSERT_TRUE(state.set_window_picture(testing::jpeg(16, 9, kWindow), &key).has_value());
    }
    // Setting up FileA loads a.png itself. Without this, that load would be counted as one of the
    // step's.
    parts.loader.clear();

    core::Settings step;
    step.background = c.background;
    step.framing.zoom = 9.0f;  // the engine clamps
    const auto answer = state.set_settings(step);

    EXPECT_EQ(parts.loader.events(), c.loads);
    EXPECT_EQ(state.picture_key(), c.key);
    EXPECT_TRUE(shows(held_picture(parts.engine), c.shown));
    // The record is applied in every case, and answered as the engine holds it.
    core::Settings expected = step;
    // The step asks for zoom 9 and the engine limits it to 4, so reading the settings back must
    // give 4 and not the value sent.
    expected.framing.zoom = 4.0f;
    EXPECT_EQ(state.get_settings(), expected);
    if (c.fails) {
      // An error here doesn't mean that nothing changed. After missing.png the settings already
      // name the missing file, while key and picture are still those of a.png.
      EXPECT_EQ(answer, std::unexpected(std::string(FakeLoader::kMissing)));
    } else {
      // The answer carries the limited zoom as well, so a caller can show it without reading the
      // settings again.
      EXPECT_EQ(answer, expected);
    }
  }
}

// Follows one window key through its life: named before its picture exists, given the picture,
// named again, dropped, and named once more.
TEST(SettingsRoad, BackToReplaceWithAWindowKeyWaitsForThePictureThenKeepsIt) {
  StateParts parts(pictures());
  auto& state = parts.state;
  const std::string key = "window:1";
  ASSERT_TRUE(state.set_settings(record({key})).has_value());
  ASSERT_TRUE(state.set_window_picture(testing::jpeg(4, 4, kWindow), &key).has_value());
  // Sending the same record again must not drop a picture that only the window can supply.
  ASSERT_TRUE(state.set_settings(record({key})).has_value());
  EXPECT_TRUE(shows(held_picture(parts.engine), kWindow));

  // Away from replace drops it; back to replace waits for the page to send it again.
  ASSERT_TRUE(state.set_settings(core::Settings{}).has_value());
  // The key is the same as before, but the picture went away with the default settings. The state
  // therefore reports no key, rather than one with no picture behind it.
  ASSERT_TRUE(state.set_settings(record({key})).has_value());
  EXPECT_EQ(held_picture(parts.engine), kCameraColour);
  EXPECT_EQ(state.picture_key(), std::nullopt);
  // Covers the whole test: none of the records with a window key reached the loader.
  EXPECT_TRUE(parts.loader.events().empty());
}

// Every case starts with a.png held, so a refusal that cleared or replaced the picture or its key
// would show.
TEST(WindowPicture, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const auto good = testing::jpeg(4, 4, kB);
  const std::vector<std::uint8_t> junk{0xFF, 0xD8, 0x00, 0x01};
  // The expected text is taken from the decoder itself, so the case checks that its error is
  // passed on unchanged and doesn't depend on the wording. Calling error() requires that the
  // decoding really fails.
  const auto junk_error = image_load::decode_background(junk).error();
  const Case cases[] = {
      {"no key header", std::nullopt, good, "Unknown background picture."},
      {"an empty key", "", good, "Unknown background picture."},
      {"a key without the prefix", "picture:1", good, "Unknown background picture."},
      {"the prefix in capitals", "Window:1", good, "Unknown background picture."},
      {"a byte above 126", "window:caf\xC3\xA9", good, "Unknown background picture."},
      {"a control byte", "window:a\nb", good, "Unknown background picture."},
      {"the key is checked before the bytes", "picture:1", junk, "Unknown background picture."},
      {"bytes that are no picture", "window:1", junk, junk_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateParts parts(pictures());
    ASSERT_TRUE(parts.state.set_settings(record({"a.png"})).has_value());
    // A null pointer stands for a request without the header, which differs from a header that is
    // there but empty. Both get the same refusal.
    const std::string* header = c.header ? &*c.header : nullptr;
    EXPECT_EQ(parts.state.set_window_picture(c.bytes, header),
              std::unexpected(std::string(c.error)));
    EXPECT_EQ(parts.state.picture_key(), "a.png");
    EXPECT_TRUE(shows(held_picture(parts.engine), kA));
  }
}

// The prefix alone is a whole key, and tab, space and the tilde (126, the highest byte accepted)
// may follow it. The newline and the bytes above 126 are refused in the test before.
TEST(WindowPicture, AcceptsVisibleAsciiKeysAndLogsTheSize) {
  struct Case {
    std::string key;
    std::uint32_t width, height;
    std::string line;
  };
  const Case cases[] = {
      {"window:", 1, 1, "Replace picture from the window: window:, 1x1"},
      {"window:a\tb ~", 3, 2, "Replace picture from the window: window:a\tb ~, 3x2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    StateParts parts;
    // Made after the state, so the single expected line can only come from taking the picture.
    const testing::CapturedLog log("orvanta_desktop::state");
    EXPECT_TRUE(parts.state.set_window_picture(testing::jpeg(c.width, c.height, kWindow), &c.key)
                    .has_value());
    EXPECT_EQ(parts.state.picture_key(), c.key);
    EXPECT_TRUE(shows(held_picture(parts.engine), kWindow));
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(AppStateLocks, ALockLeftBrokenIsTakenOverWithItsData) {
  StateParts parts(pictures());
  // A loader that fails unexpectedly on one path leaves the picture key's lock broken.
  const auto files = parts.loader.loader();
  // A second state on the same engine, pipe and tracker, so held_picture on parts.engine still
  // shows what this one does. Only its loader differs.
  AppState state(parts.engine, parts.pipe, parts.tracker,
                 [files](std::string_view path) -> image_load::FrameResult {
                   if (path == "boom.png") throw std::runtime_error("disk on fire");
                   return files(path);
                 });
  ASSERT_TRUE(state.set_settings(record({"a.png"})).has_value());
  // The loader's exception leaves through set_settings while the key is being decided. A loader
  // that merely answers with an error takes another road and is covered by the missing.png cases.
  EXPECT_THROW((void)state.set_settings(record({"boom.png"})), std::runtime_error);
  EXPECT_EQ(state.picture_key(), "a.png");  // taken over as found

  // The engine's lock broken by a holder that failed.
  try {
    // The exception below unwinds through this guard, and that is what marks the engine's lock as
    // broken. Leaving the block normally wouldn't.
    auto held = parts.engine->lock();
    throw std::runtime_error("render failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(parts.engine->broken());
  core::Settings next = record({"b.png"});
  next.framing.zoom = 2.0f;
  const auto answer = state.set_settings(next);
  ASSERT_TRUE(answer.has_value());
  // Zoom 2 is under the limit of 4 and comes back unchanged, so the whole record was applied
  // behind the broken lock, not just the picture.
  EXPECT_EQ(answer->framing.zoom, 2.0f);
  EXPECT_EQ(state.picture_key(), "b.png");
  EXPECT_TRUE(shows(held_picture(parts.engine), kB));
}

// The simulated devices are shared by the whole process. Resetting on both sides keeps a device
// added in one test out of the next one, and out of tests that don't use this fixture.
class AppStateDevices : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }
};

TEST_F(AppStateDevices, ListsTheRealCamerasWithoutTheVirtualOne) {
  // The virtual device has to be present for this test to mean anything: only then does its
  // absence from the list show that it was filtered out.
  sim::vdevice::add_device(sim::vdevice::orvanta_device());
  StateParts parts;
  EXPECT_EQ(parts.state.list_native_cameras(),
            (std::vector<capture::CameraInfo>{
                {sim::capture::kSyntheticCameraId, sim::capture::kSyntheticCameraName}}));
}

TEST_F(AppStateDevices, StartingWithoutTheDeviceStartsNothing) {
  StateParts parts;
  EXPECT_EQ(parts.state.start_virtual_camera(sim::capture::kSyntheticCameraId),
            std::unexpected(std::string(
                "The camera is not installed yet. Use the setup steps above to install it.")));
  EXPECT_EQ(parts.pipe->snapshot().state, pipeline::PipelineState::Idle);
  // The refusal must come before a camera is opened, so no capture session may be left alive.
  EXPECT_EQ(sim::live_objects("capture_session"), 0);
}

TEST_F(AppStateDevices, StartAnswersTheStatusAndASecondStartIsRefused) {
  sim::vdevice::add_device(sim::vdevice::orvanta_device());
  StateParts parts;
  const auto started = parts.state.start_virtual_camera(sim::capture::kSyntheticCameraId);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->state, vcam::VcamState::Running);
  EXPECT_EQ(started->camera_name, sim::capture::kSyntheticCameraName);

  const auto again = parts.state.start_virtual_camera(sim::capture::kSyntheticCameraId);
  ASSERT_FALSE(again.has_value());
  // The refused second start must not disturb the stream that the first one began.
  EXPECT_EQ(parts.state.virtual_camera_status().state, vcam::VcamState::Running);
  // The stop goes to the pipe and not through the state, and the status read next has to follow
  // it: from Running to Ready, as the device is still there.
  parts.pipe->stop();
  EXPECT_EQ(parts.state.virtual_camera_status().state, vcam::VcamState::Ready);
}

}  // namespace
}  // namespace orvanta::desktop::state
