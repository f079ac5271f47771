/*
 * Sends commands by name through the application's dispatcher, with JSON or byte bodies, and
 * checks the reply text, the thread it came from and the effect on the engine, the pipeline and
 * the simulated platform. A dispatched call hands back a reply that may still be open, so tests of
 * order and threads wait on it, while the plain invoke is used where only the text matters. The
 * simulated platform is shared by the whole process, so devices, faults and permissions are set
 * after a reset. The last tests hold a permission request or a picture load open to show what else
 * can still run meanwhile.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "core_fixture.h"
#include "orvanta/core/settings.h"
#include "orvanta/platform/sim/capture_control.h"
#include "orvanta/platform/sim/extension_control.h"
#include "orvanta/platform/sim/vdevice_control.h"

namespace orvanta::desktop::commands {
namespace {

namespace sim = platform::sim;
using nlohmann::json;
using testing::FakeLoader;
using testing::Reply;
using testing::TestApp;
using namespace std::chrono_literals;

// The simulated state outlives a test, so it is cleared on both sides: before, in case something
// else left it changed, and after, so that this test's devices and faults do not reach the next
// one.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }
};

// Gives a byte body its exact type, so that it is not taken for JSON. An empty list still makes a
// byte body, which is refused differently from a missing key.
shell::Bytes bytes(std::initializer_list<std::uint8_t> b) {
  return shell::Bytes(b);
}

// The error texts are compared in full, since the page receives them as they are. Each names the
// argument and the command before the reason.
TEST_F(Commands, ArgumentRefusals) {
  struct Case {
    const char* command;
    shell::Body body;
    std::map<std::string, std::string> headers;
    std::string error;
  };
  const std::string kind = "invalid args `kind` for command `open_privacy_settings`: ";
  const std::string camera = "invalid args `cameraId` for command `start_virtual_camera`: ";
  const std::string settings = "invalid args `settings` for command `set_settings`: ";
  // An object without the key and a body that is an array give the same refusal, while bytes give
  // their own. A null counts as a value of the wrong type, not as a missing one, and 30.0 is
  // refused for a whole number although nothing would be lost. The key has to be cameraId:
  // camera_id is not accepted for it. The last two rows turn it round, with JSON sent where bytes
  // are needed.
  const Case cases[] = {
      {"open_privacy_settings",
       json::object(),
       {},
       kind + "command open_privacy_settings missing required key kind"},
      {"open_privacy_settings",
       json::array(),
       {},
       kind + "command open_privacy_settings missing required key kind"},
      {"open_privacy_settings",
       bytes({1, 2}),
       {},
       kind + "command open_privacy_settings expected a value for key kind but the IPC call used "
              "a bytes payload"},
      {"open_privacy_settings",
       json{{"kind", 5}},
       {},
       kind + "invalid type: integer `5`, expected a string"},
      {"open_privacy_settings",
       json{{"kind", -2}},
       {},
       kind + "invalid type: integer `-2`, expected a string"},
      {"open_privacy_settings",
       json{{"kind", 1.5}},
       {},
       kind + "invalid type: floating point `1.5`, expected a string"},
      {"open_privacy_settings",
       json{{"kind", true}},
       {},
       kind + "invalid type: boolean `true`, expected a string"},
      {"open_privacy_settings",
       json{{"kind", nullptr}},
       {},
       kind + "invalid type: unit value, expected a string"},
      {"open_privacy_settings",
       json{{"kind", json::array()}},
       {},
       kind + "invalid type: sequence, expected a string"},
      {"open_privacy_settings",
       json{{"kind", json::object()}},
       {},
       kind + "invalid type: map, expected a string"},
      {"start_virtual_camera",
       json{{"camera_id", "x"}},
       {},
       camera + "command start_virtual_camera missing required key cameraId"},
      {"start_virtual_camera",
       bytes({}),
       {},
       camera + "command start_virtual_camera expected a value for key cameraId but the IPC call "
                "used a bytes payload"},
      {"set_settings",
       json::object(),
       {},
       settings + "command set_settings missing required key settings"},
      {"set_settings",
       bytes({7}),
       {},
       settings + "command set_settings expected a value for key settings but the IPC call used "
                  "a bytes payload"},
      {"set_settings",
       json{{"settings", {{"output_fps", 30.0}}}},
       {},
       settings + "invalid type: floating point `30.0`, expected u32"},
      {"set_settings",
       json{{"settings", {{"framing", nullptr}}}},
       {},
       settings + "invalid type: unit value, expected struct Framing"},
      {"set_window_picture",
       json::object(),
       {{"key", "window:1"}},
       "set_window_picture needs the picture bytes"},
      {"set_away_card", json{{"bytes", json::array()}}, {}, "set_away_card needs the PNG bytes"},
  };
  // One application serves all the cases, so that the settings check at the end covers every
  // refusal above it.
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " +
                 (std::holds_alternative<json>(c.body) ? std::get<json>(c.body).dump() : "bytes"));
    // The headers travel beside the body: the set_window_picture row has a valid key header and is
    // still refused for its body.
    const auto reply = t.invoke(c.command, c.body, c.headers);
    EXPECT_EQ(reply.text(), "error: " + c.error);
  }
  // A field that the sent text repeated (the parsed value kept only the last of them).
  const auto repeated =
      t.invoke_call(shell::Invoke{"set_settings",
                                  json{{"settings", {{"output_fps", 24}}}},
                                  {},
                                  "main",
                                  shell::Resolver([](shell::Answer) {}),
                                  {{"settings", {core::json::RepeatedKey{{}, 0, "output_fps"}}}},
                                  {}});
  // The value itself, 24, is valid, so only the list of repeated keys handed over beside the
  // parsed body can cause this refusal.
  EXPECT_EQ(repeated.text(), "error: " + settings + "duplicate field `output_fps`");
  // No body ran: the engine still holds the default record.
  EXPECT_EQ(t.state.get_settings(), core::Settings{});
}

TEST_F(Commands, NamesMatchByteForByte) {
  // The names are near misses: wrong case, a last letter missing, a trailing space, nothing at
  // all, and a long name that matches nothing.
  const char* refused[] = {"Get_settings",      "get_setting",
                           "get_settings ",     "",
                           "set_meeting_camer", "aaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  TestApp t;
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    // Starts as true, so the check passes only if the dispatcher really writes false for an
    // unknown name.
    bool handled = true;
    (void)t.dispatch(name, json::object(), {}, &handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(t.invoke(name).text(), fmt::format("error: Command {} not found", name));
  }
  // Compares addresses, not contents: the lookup has to return the table's own entry, and each
  // name has to lead back to the entry it came from.
  for (const auto& command : command_table()) {
    EXPECT_EQ(find_command(command.name), &command);
  }
}

// The whole command set, byte for byte, and no other name.
TEST_F(Commands, TheTableHoldsExactlyTheFortySixCommands) {
  const std::set<std::string_view> expected = {"get_settings",
                                               "set_settings",
                                               "set_window_picture",
                                               "set_away_card",
                                               "platform_info",
                                               "app_version",
                                               "quit_app",
                                               "open_privacy_settings",
                                               "list_native_cameras",
                                               "virtual_camera_status",
                                               "start_virtual_camera",
                                               "stop_virtual_camera",
                                               "uninstall_camera_extension",
                                               "install_camera_extension",
                                               "open_extension_settings",
                                               "meetings_available",
                                               "set_meeting_camera",
                                               "meeting_camera_enabled",
                                               "set_meeting_camera_enabled",
                                               "window_chrome",
                                               "toggle_fullscreen",
                                               "fit_menu_panel",
                                               "hide_menu_panel",
                                               "show_main_window",
                                               "open_settings",
                                               "window_visible",
                                               "open_at_login",
                                               "set_open_at_login",
                                               "restart_mac",
                                               "away",
                                               "set_away",
                                               "toggle_away",
                                               "scene_board",
                                               "publish_scenes",
                                               "apply_scene",
                                               "segmenter_info",
                                               "segment_person",
                                               "segmentation_diagnostics",
                                               "faces_available",
                                               "detect_faces",
                                               "eye_contact_maps",
                                               "update_status",
                                               "check_for_updates",
                                               "restart_to_update",
                                               "sample_manifest",
                                               "sample_clip"};
  // Guards the list above: a name written twice would vanish in the set and leave fewer than 46.
  ASSERT_EQ(expected.size(), 46u);
  std::set<std::string_view> table;
  for (const auto& command : command_table()) {
    // insert reports false for a name that is there already. Without this check a doubled table
    // entry would be hidden by the set and the comparison below would still pass.
    EXPECT_TRUE(table.insert(command.name).second) << "twice: " << command.name;
  }
  EXPECT_EQ(table, expected);
  for (const auto name : expected) {
    SCOPED_TRACE(name);
    ASSERT_NE(find_command(name), nullptr);
    EXPECT_EQ(find_command(name)->name, name);
    // One letter's case changed, or the last letter missing, names nothing.
    std::string upper(name);
    // Plain ASCII arithmetic, which holds because each name begins with a small letter: 'g'
    // becomes 'G'.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(find_command(upper), nullptr);
    // No command is another one without its last letter, so the shortened name must find nothing.
    // This catches a lookup that accepts a prefix.
    EXPECT_EQ(find_command(name.substr(0, name.size() - 1)), nullptr);
  }
}

TEST_F(Commands, CoreReplies) {
  struct Case {
    const char* command;
    json body;
    std::string reply;
  };
  // Replies are compared as text and not as parsed JSON, because parsing would hide a changed key
  // order or number form. Unknown keys in the body are ignored, as the second row shows. The
  // refused privacy kinds come back as they were sent, with "camera " keeping its space, so
  // nothing is trimmed or folded to small letters before the lookup.
  const Case cases[] = {
      {"app_version", json::object(), "\"0.2.1\""},
      {"app_version", json{{"unknown", 1}, {"kind", "x"}}, "\"0.2.1\""},
      // Replies keep the writers' key order and float forms.
      {"get_settings", json::object(), core::write_settings({})},
      {"platform_info", json::object(),
       R"({"os":"macos","camera_backend":"CoreMediaIO Camera Extension"})"},
      {"meetings_available", json::object(), "false"},
      {"open_privacy_settings", json{{"kind", "Camera"}},
       "error: There is no privacy page called Camera."},
      {"open_privacy_settings", json{{"kind", ""}}, "error: There is no privacy page called ."},
      {"open_privacy_settings", json{{"kind", "camera "}},
       "error: There is no privacy page called camera ."},
      {"list_native_cameras", json::object(),
       capture::to_json(std::vector<capture::CameraInfo>{
           {sim::capture::kSyntheticCameraId, sim::capture::kSyntheticCameraName}})},
      {"install_camera_extension", json::object(), "null"},
      {"open_extension_settings", json::object(), "null"},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body.dump());
    EXPECT_EQ(t.invoke(c.command, c.body).text(), c.reply);
  }
  // The platform object in its own order, compact.
  EXPECT_EQ(platform_info_json(),
            R"({"os":"macos","camera_backend":"CoreMediaIO Camera Extension"})");
}

// Success means only that the tool was started. A failed start is reported with the system's text
// for the error number, whereas a tool that ran and ended with 1 still answers null.
TEST_F(Commands, OpenPrivacySettingsStartsTheOpenToolWithThePane) {
  struct Case {
    const char* kind;
    std::optional<int> spawn_failure;  // the tool cannot be started
    std::optional<int> exit_status;    // it ran and exited so
    std::string reply;
  };
  const Case cases[] = {
      {"camera", {}, {}, "null"},
      {"microphone", {}, {}, "null"},
      {"camera", {}, 1, "null"},  // its exit status is not looked at
      {"microphone",
       ENOENT,
       {},
       "error: Could not open System Settings: No such file or directory"},
      {"camera", EACCES, {}, "error: Could not open System Settings: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.reply);
    // Removes the fault and the recorded runs of the case before, so that exactly one run is
    // expected each time.
    sim::reset();
    if (c.spawn_failure) sim::fail_call("posix_spawn", *c.spawn_failure);
    if (c.exit_status) sim::extensions::script_program("/usr/bin/open", {true, *c.exit_status, {}});
    TestApp t;
    EXPECT_EQ(t.invoke("open_privacy_settings", json{{"kind", c.kind}}).text(), c.reply);
    // An attempt that could not start is recorded too, so the path and the pane are checked in the
    // failing cases as well.
    const auto runs = sim::extensions::program_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].path, "/usr/bin/open");
    // The pane is taken from privacy_pane itself, so this checks that it is passed on as the only
    // argument, not what it says. The optional is dereferenced directly, which is right only for
    // kinds that have a pane, as both in the table do.
    EXPECT_EQ(runs[0].arguments, std::vector<std::string>{std::string(*privacy_pane(c.kind))});
  }
}

// Stopping with nothing running is no error. The answer is the ordinary status, which depends on
// whether the device is installed.
TEST_F(Commands, StopWhenIdleAnswersTheStatus) {
  struct Case {
    bool device;
    const char* state;
  };
  for (const Case c : {Case{false, "not_installed"}, Case{true, "ready"}}) {
    SCOPED_TRACE(c.state);
    sim::reset();
    // Added before the application is built, so the status finds the device from the beginning.
    if (c.device) sim::vdevice::add_device(sim::vdevice::orvanta_device());
    TestApp t;
    const auto reply = t.invoke("stop_virtual_camera");
    // Compared with the state's own JSON, so the command cannot answer in a form that differs from
    // virtual_camera_status.
    EXPECT_EQ(reply.text(), t.state.virtual_camera_status().to_json());
    EXPECT_EQ(json::parse(reply.text()).at("state"), c.state);
    EXPECT_EQ(t.pipe->snapshot().state, pipeline::PipelineState::Idle);
  }
}

// Removing the extension under a running camera would take the device away from the pipeline that
// feeds it. The test therefore starts one and looks for both results: the pipeline idle and the
// removal requested.
TEST_F(Commands, UninstallStopsTheRunningCameraFirst) {
  sim::vdevice::add_device(sim::vdevice::orvanta_device());
  TestApp t;
  const auto started =
      t.invoke("start_virtual_camera", json{{"cameraId", sim::capture::kSyntheticCameraId}});
  // An ASSERT, because uninstalling with nothing running would pass the later checks without
  // testing the stop.
  ASSERT_EQ(json::parse(started.text()).at("state"), "running") << started.text();
  // A second start is refused, and the running camera keeps running.
  const auto again =
      t.invoke("start_virtual_camera", json{{"cameraId", sim::capture::kSyntheticCameraId}});
  EXPECT_TRUE(again.text().starts_with("error: ")) << again.text();
  // The refusal must not disturb the first start: a second attempt that cleaned up after itself
  // carelessly would stop the camera here.
  EXPECT_EQ(t.pipe->snapshot().state, pipeline::PipelineState::Running);

  EXPECT_EQ(t.invoke("uninstall_camera_extension").text(), "null");
  EXPECT_NE(json::parse(t.invoke("virtual_camera_status").text()).at("state"), "running");
  EXPECT_EQ(t.pipe->snapshot().state, pipeline::PipelineState::Idle);
  const auto submitted = sim::extensions::submitted();
  // Exactly one request, so stopping the camera submits none of its own.
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].kind, platform::sysext::RequestKind::Deactivation);
}

TEST_F(Commands, TheEmitterTellsEveryWindow) {
  TestApp t;
  const auto channel = std::make_shared<shell::RecordingChannel>();
  const auto main = t.app.get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->set_channel(channel).has_value());
  // The page has to be listening before the event is sent, or there is nothing for the channel to
  // record.
  ASSERT_TRUE(main->listen("camera-extension").has_value());
  // The two strings become the fields outcome and message, the names the page reads, and the list
  // below allows the event only once.
  emitter(t.app)({"error", "It failed."});
  const std::vector<json> expected{json{{"outcome", "error"}, {"message", "It failed."}}};
  EXPECT_EQ(channel->payloads("camera-extension"), expected);
}

// Main-thread bodies answer before the dispatcher returns, on the main thread; task bodies answer
// later from the runtime.
TEST_F(Commands, MainThreadCommandsAnswerBeforeTheDispatcherReturns) {
  struct Case {
    const char* command;
    shell::Body body;
    std::map<std::string, std::string> headers;
  };
  // The table includes commands with side effects and one that is refused, so an error has to come
  // back on the same path as a result. Two of them take a byte body, and the picture's key comes
  // in a header.
  const Case cases[] = {
      {"get_settings", json::object(), {}},
      {"platform_info", json::object(), {}},
      {"app_version", json::object(), {}},
      {"virtual_camera_status", json::object(), {}},
      {"meetings_available", json::object(), {}},
      {"install_camera_extension", json::object(), {}},
      {"set_window_picture", testing::jpeg(2, 2, 9), {{"key", "window:2"}}},
      {"set_away_card", bytes({1, 2, 3}), {}},
      {"open_privacy_settings", json{{"kind", "nothing"}}, {}},
  };
  TestApp t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Dispatched without running the event loop afterwards, so an answer that was only queued
    // would still be missing in the next check.
    const auto reply = t.dispatch(c.command, c.body, c.headers);
    EXPECT_TRUE(reply.answered());
    EXPECT_EQ(reply.thread(), std::this_thread::get_id());
  }
  // Shows that the picture command did its work within the call and did not merely answer: the key
  // from the header is already in the state.
  EXPECT_EQ(t.state.picture_key(), "window:2");
}

TEST_F(Commands, TaskCommandsAnswerFromTheRuntime) {
  for (const char* command : {"set_settings", "list_native_cameras", "stop_virtual_camera"}) {
    SCOPED_TRACE(command);
    TestApp t;
    // One body serves all three commands: an empty settings object is a valid record for
    // set_settings, and the others ignore the surplus key.
    const auto reply = t.dispatch(command, json{{"settings", json::object()}});
    // The thread is known only once the reply is there, so the wait comes before both checks.
    ASSERT_TRUE(reply.wait());
    EXPECT_NE(reply.thread(), std::this_thread::get_id());
    EXPECT_FALSE(reply.text().starts_with("error")) << reply.text();
  }
}

// With one task worker, a start that waits for the camera permission on the blocking pool holds
// neither the main thread nor that worker.
TEST_F(Commands, AStartWaitingForPermissionBlocksNeitherTheMainThreadNorTheTasks) {
  sim::vdevice::add_device(sim::vdevice::orvanta_device());
  // Nobody answers the permission question by itself, so the start stays open until answer_pending
  // is called further down.
  sim::capture::set_permission(
      {platform::av::AuthorizationStatus::NotDetermined, sim::capture::Answer::Never});
  shell::BuildOptions options;
  // With a single worker, any task that blocked it would keep the next task command from answering
  // at all.
  options.task_threads = 1;
  TestApp t(options);

  const auto start =
      t.dispatch("start_virtual_camera", json{{"cameraId", sim::capture::kSyntheticCameraId}});
  // The status answers at once while the start waits, and so does a task command.
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // Waits until the start is really under way; otherwise the commands below could run before it
  // and prove nothing. The deadline is shared with the second loop, so a start that hangs fails
  // the test and does not stop it for good.
  while (t.pipe->snapshot().state != pipeline::PipelineState::Starting &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const auto status = t.dispatch("virtual_camera_status");
  EXPECT_TRUE(status.answered());
  // This command needs the only worker, so its answer shows that the waiting start is not sitting
  // on it.
  const auto cameras = t.dispatch("list_native_cameras");
  ASSERT_TRUE(cameras.wait());
  EXPECT_FALSE(cameras.text().starts_with("error")) << cameras.text();
  // Checked after the other two have answered: had the start finished by then, they would not have
  // run beside it.
  EXPECT_FALSE(start.answered());

  // The worker may not have asked yet; the answer goes to the request once it is there.
  while (sim::capture::answer_pending(true) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(start.wait());
  EXPECT_EQ(json::parse(start.text()).at("state"), "running") << start.text();
  const auto stop = t.dispatch("stop_virtual_camera");
  ASSERT_TRUE(stop.wait());
  // "ready" and not "not_installed", since the device added at the top is still there after the
  // stop.
  EXPECT_EQ(json::parse(stop.text()).at("state"), "ready");
}

// Builds a complete record and sends it through the program's own writer, so it has the form the
// command expects. The zoom marks which record an answer belongs to, even where two of them share
// a picture.
json replace_record(const char* path, float zoom) {
  core::Settings s;
  s.background.value = core::BackgroundMode::Replace{path};
  s.framing.zoom = zoom;
  return json::parse(core::write_settings(s));
}

// Records dispatched in order land in that order even when the first loads longer: the later
// ones wait in the settings queue, not on a worker (where they would wait for the picture lock in
// no particular order), and each answers the engine's copy after its own record.
TEST_F(Commands, SettingsLandInDispatchOrder) {
  FakeLoader fake;
  // The two pictures carry different levels, 30 and 60, so that the one the engine holds at the
  // end can be told from its brightness.
  fake.add("slow.png", 30);
  fake.add("fast.png", 60);
  fake.hold("slow.png");
  struct Release {
    // Copies of the loader share one state: a release through this copy frees a load held through
    // the original, and the marker task below writes to the same list of events.
    FakeLoader fake;
    // Runs a second time after the release in the test body, so release has to bear being called
    // again.
    ~Release() { fake.release(); }
  } release{fake};
  shell::BuildOptions options;
  // Two workers: one is held by the first load, and the other has to stay free for the marker.
  options.task_threads = 2;
  TestApp t(options, fake);

  const auto first = t.dispatch("set_settings", json{{"settings", replace_record("slow.png", 2)}});
  // The first record has to be inside its load before the others are sent, or the test would not
  // show them waiting behind it.
  ASSERT_TRUE(fake.wait_held());
  const auto second = t.dispatch("set_settings", json{{"settings", replace_record("fast.png", 3)}});
  const auto third = t.dispatch("set_settings", json{{"settings", replace_record("fast.png", 4)}});
  // A task posted now still finds a free worker while the first load is held.
  testing::Reply marker;
  // If the second record waited on a worker, both workers would be taken and this task would not
  // run until the release.
  t.app.spawn([resolver = marker.resolver(), fake] {
    fake.note("marker");
    resolver.resolve(nullptr);
  });
  ASSERT_TRUE(marker.wait());
  // Neither later record has begun to load: "load fast.png" would stand in the list if the second
  // had passed the first.
  EXPECT_EQ(fake.events(), (std::vector<std::string>{"load slow.png", "marker"}));
  fake.release();
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(third.wait());

  // The third finds the second's picture and loads nothing.
  EXPECT_EQ(fake.events(), (std::vector<std::string>{"load slow.png", "marker", "load fast.png"}));
  // Each answer has to show its own record. If the commands read the engine's settings only when
  // all three were done, the first would answer 4 instead of 2.
  EXPECT_EQ(json::parse(first.text()).at("framing").at("zoom"), 2.0);
  EXPECT_EQ(json::parse(first.text()).at("background").at("image_path"), "slow.png");
  EXPECT_EQ(json::parse(second.text()).at("framing").at("zoom"), 3.0);
  EXPECT_EQ(json::parse(third.text()).at("framing").at("zoom"), 4.0);
  // The last record sent is the one that stays, in the settings and in the picture alike.
  EXPECT_EQ(t.state.get_settings().framing.zoom, 4.0f);
  EXPECT_EQ(t.state.picture_key(), "fast.png");
  const auto held = testing::held_picture(t.engine);
  // Within 3 of the 60 given to fast.png and far from the 30 of slow.png. The cast prints the
  // level as a number if the check fails.
  EXPECT_TRUE(held >= 57 && held <= 63) << int(held);
}

TEST_F(Commands, QuitAnswersNullAndExits) {
  TestApp t;
  EXPECT_EQ(t.invoke("quit_app").text(), "null");
  // The exit takes effect in the event loop and not inside the command, so the page still receives
  // its answer; the pending work has to run before the application counts as exited.
  t.app.run_pending();
  EXPECT_TRUE(t.app.exited());
  EXPECT_EQ(t.app.exit_code(), 0);
}

}  // namespace
}  // namespace orvanta::desktop::commands
