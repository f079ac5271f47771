/*
 * Puts requests to the person-segmentation service over a simulated Vision whose gates, faults and
 * masks each test scripts. A body passes the decoder, then the busy flag, then a worker that keeps
 * the model; the answer is OVM1 bytes or an error sentence, which the helpers turn into one
 * comparable string. Tests that need a job in mid-flight hold the perform gate, wait until it is
 * reported held, and submit again only then. The simulator's state is shared by the whole process,
 * so a script must be set before the step it is to affect. The later tests write diagnostics
 * snapshots to a file named by a lookup they supply.
 */
#include "segmentation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core_fixture.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/vision_control.h"
#include "vision_fixture.h"

namespace orvanta::desktop::segmentation {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using nlohmann::json;
using sim::vision::Gate;
using testing::Background;
using testing::eventually;
using testing::kPatience;
using testing::ovi1;
using namespace std::chrono_literals;

// Generous waits where the timeline does not turn on them; a short reply wait where it does.
constexpr Timeouts kRelaxed{kPatience, kPatience};
// The first value bounds the wait for the model's creation, the second the wait for a reply. A
// held job is given up on after 300 ms, while a slow creation still gets the long wait and does
// not make the service unavailable.
constexpr Timeouts kShortReply{kPatience, 300ms};

// Copies four bytes instead of casting, since a byte buffer need not be aligned for a 32-bit read.
// The value is taken in the host's byte order, and the caller makes sure that at + 4 bytes exist.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t w = 0;
  std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

// The reply's id when it is a well-formed "OVM1" body of 20 + width x height bytes.
std::optional<std::uint32_t> reply_id(const Reply& reply) {
  // The size test comes first, because the comparison and the reads at 4, 8 and 12 need those
  // bytes to be there.
  if (!reply || reply->size() < 20 || std::memcmp(reply->data(), "OVM1", 4) != 0) {
    return std::nullopt;
  }
  // Widened to 64 bits so that w * h cannot wrap. In 32 bits 65536 x 65536 would come out as 0,
  // and a bare 20-byte header would pass for a whole mask.
  const std::uint64_t w = word_at(*reply, 8);
  const std::uint64_t h = word_at(*reply, 12);
  if (w == 0 || h == 0 || reply->size() != 20 + w * h) return std::nullopt;
  return word_at(*reply, 4);
}

// The error sentence, or "OVM1 <id>" for a well-formed reply: readable when a check fails.
std::string said(const Reply& reply) {
  if (!reply) return reply.error();
  const auto id = reply_id(reply);
  // A success with a bad layout gets a text of its own, which matches neither an expected id nor
  // an expected error.
  return id ? "OVM1 " + std::to_string(*id) : "a malformed reply";
}

// Encoded at the first use and then only read. A local static is initialised once even when the
// test and its background thread get here together.
const std::vector<std::uint8_t>& picture() {
  static const auto jpeg = testing::jpeg(64, 48, 90);
  return jpeg;
}

// Resets of the Vision segmenter made since the mark: each makes its request anew, asking
// whether the class exists.
struct ResetCount {
  // The mark is taken when the object is made, so declare it right before the submit to be
  // measured. Any other class lookup in between would be counted too.
  int mark = sim::call_count("NSClassFromString");
  int since() const { return sim::call_count("NSClassFromString") - mark; }
};

using SegmentationTest = testing::VisionTest;

TEST_F(SegmentationTest, ASecondSubmitWhileAJobRunsIsRefusedAtOnce) {
  const auto service = Segmentation::create(kRelaxed);
  ASSERT_TRUE(service.available());
  sim::vision::hold(Gate::Perform, 1);
  // submit blocks its caller until there is an answer, so the first one needs a thread of its own.
  Background first([&] { return said(service.submit(ovi1(1, 0, 0, picture()))); });
  // Without this wait the second submit could get in first and be the one that is accepted.
  ASSERT_TRUE(eventually([] { return sim::vision::held(Gate::Perform) == 1; }));
  EXPECT_TRUE(service.busy());
  // The gate is still shut here, so this answer cannot have come from waiting for the first job.
  EXPECT_EQ(said(service.submit(ovi1(2, 0, 0, picture()))), kBusy);
  sim::vision::release(Gate::Perform);
  EXPECT_EQ(first.get(), "OVM1 1");
  // Checked once, without polling: the flag has to be down by the time the reply reaches its
  // caller.
  EXPECT_FALSE(service.busy());
}

TEST_F(SegmentationTest, AJobLongerThanTheWaitTimesOutAndKeepsTheServiceBusyUntilItEnds) {
  const auto service = Segmentation::create(kShortReply);
  sim::vision::hold(Gate::Perform, 1);
  // The held job cannot answer, so submit gives up after the 300 ms while the worker is still
  // inside perform.
  EXPECT_EQ(said(service.submit(ovi1(1, 0, 0, picture()))), kTimedOut);
  // The job still runs: a request meanwhile is refused, not queued behind it.
  EXPECT_EQ(said(service.submit(ovi1(2, 0, 0, picture()))), kBusy);
  sim::vision::release(Gate::Perform);
  // The caller that timed out is gone, so no reply tells this thread when the job ends, and the
  // flag has to be polled.
  ASSERT_TRUE(eventually([&] { return !service.busy(); }));
  // Served with its own reply: the late answer of the first job went nowhere.
  EXPECT_EQ(reply_id(service.submit(ovi1(3, 0, 0, picture()))), 3u);
}

TEST_F(SegmentationTest, TheModelStartsAfreshOnlyWhenTheEpochChanges) {
  struct Step {
    std::uint32_t epoch;
    int resets;
  };
  // Just the last epoch is remembered, and any difference counts, not only a larger number: after
  // 7, 7, 7, 8, 8 the return to 7 resets again. The step to 0 does so as well, so 0 has no special
  // meaning there.
  const Step steps[] = {{7, 1}, {7, 0}, {7, 0}, {8, 1}, {8, 0}, {7, 1}, {0, 1}};
  const auto service = Segmentation::create(kRelaxed);
  std::uint32_t id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "request " << id << " epoch " << s.epoch);
    // Made inside the loop, so lookups from the service's creation and from earlier steps are left
    // out.
    const ResetCount count;
    EXPECT_EQ(reply_id(service.submit(ovi1(id, 0, s.epoch, picture()))), id);
    EXPECT_EQ(count.since(), s.resets);
    ++id;
  }
}

TEST_F(SegmentationTest, AFailedResetKeepsTheOldEpochSoTheNextRequestResetsAgain) {
  const auto service = Segmentation::create(kRelaxed);
  ASSERT_EQ(reply_id(service.submit(ovi1(1, 0, 1, picture()))), 1u);
  // The service has settled on epoch 1; with the class gone, the reset that epoch 2 calls for must
  // fail.
  sim::vision::set_missing_classes({"VNGeneratePersonSegmentationRequest"});
  const std::string unsupported = "Native person segmentation is unsupported on this platform";
  EXPECT_EQ(said(service.submit(ovi1(2, 0, 2, picture()))), unsupported);
  sim::vision::set_missing_classes({});
  // Request 3 repeats epoch 2. Had the failed attempt stored 2, the epochs would match and the
  // count would be 0; a count of 1 shows that epoch 1 was still the remembered one.
  const ResetCount count;
  EXPECT_EQ(reply_id(service.submit(ovi1(3, 0, 2, picture()))), 3u);
  EXPECT_EQ(count.since(), 1);
}

TEST_F(SegmentationTest, ABodyThatDoesNotDecodeIsRefusedBeforeTheBusyFlag) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    std::string error;
  };
  auto wrong_magic = ovi1(1, 0, 0, picture());
  // Turns the magic "OVI1" into "OVI2" and leaves the rest of the frame well formed.
  wrong_magic[3] = '2';
  const Case cases[] = {
      {"no picture", ovi1(1, 0, 0, {}), "Invalid image: invalid OVI1 frame"},
      {"wrong magic", wrong_magic, "Invalid image: invalid OVI1 frame"},
      {"quality 2", ovi1(1, 2, 0, picture()), "Invalid image: unknown quality"},
      {"empty", {}, "Invalid image: invalid OVI1 frame"},
  };
  const auto service = Segmentation::create(kRelaxed);
  // One service is busy, the other never became available: the decoder speaks first in both.
  sim::vision::set_missing_classes({"VNGeneratePersonSegmentationRequest"});
  // The class need only be missing while this service is created. The other service was made
  // before, and the list is cleared again before its job starts.
  const auto unavailable = Segmentation::create(kRelaxed);
  sim::vision::set_missing_classes({});
  ASSERT_FALSE(unavailable.available());
  sim::vision::hold(Gate::Perform, 1);
  Background running([&] { return said(service.submit(ovi1(9, 0, 0, picture()))); });
  ASSERT_TRUE(eventually([] { return sim::vision::held(Gate::Perform) == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With the checks in another order, these two would read kBusy and kUnavailable instead.
    EXPECT_EQ(said(service.submit(c.body)), c.error);
    EXPECT_EQ(said(unavailable.submit(c.body)), c.error);
  }
  sim::vision::release(Gate::Perform);
  // The refusals in between left the running job alone: it still gets its own id back.
  EXPECT_EQ(running.get(), "OVM1 9");
}

TEST_F(SegmentationTest, AJobThatThrowsIsAnsweredWithTheSentenceAndTheModelIsRebuilt) {
  const auto service = Segmentation::create(kRelaxed);
  ASSERT_EQ(reply_id(service.submit(ovi1(1, 0, 4, picture()))), 1u);
  // The fault is used up by one perform, since request 3 below succeeds without anything being
  // cleared.
  sim::fail_call("VNSequenceRequestHandler.perform", sim::vision::kRaiseException);
  // Epoch 4 is the same in all three requests, so a reset counted here comes from the exception
  // and not from a change of epoch.
  const ResetCount made;
  EXPECT_EQ(said(service.submit(ovi1(2, 0, 4, picture()))), kPanicked);
  EXPECT_EQ(made.since(), 1);  // a new segmenter
  EXPECT_FALSE(service.busy());
  EXPECT_EQ(reply_id(service.submit(ovi1(3, 0, 4, picture()))), 3u);
}

TEST_F(SegmentationTest, ARebuildThatFailsAnswersEveryLaterJobWithItsErrorWhileStayingAvailable) {
  const auto service = Segmentation::create(kRelaxed);
  ASSERT_EQ(said(service.submit(ovi1(1, 0, 0, picture()))), "OVM1 1");
  sim::fail_call("VNSequenceRequestHandler.perform", sim::vision::kRaiseException);
  // Taken away only after a first successful job: the next one still reaches perform and raises
  // there, and it is the rebuild afterwards that fails.
  sim::vision::set_missing_classes({"VNGeneratePersonSegmentationRequest"});
  EXPECT_EQ(said(service.submit(ovi1(1, 0, 0, picture()))), kPanicked);
  // The class is back from here on, yet both later jobs get the rebuild's error, so it is kept and
  // not worked out again for each job.
  sim::vision::set_missing_classes({});
  const std::string unsupported = "Native person segmentation is unsupported on this platform";
  for (std::uint32_t id = 2; id < 4; ++id) {
    EXPECT_EQ(said(service.submit(ovi1(id, 0, 0, picture()))), unsupported);
  }
  // Availability tells how the creation went, not what state the model is in now.
  EXPECT_TRUE(service.available());
}

TEST_F(SegmentationTest, FailuresOfTheModelAndOfTheServiceGiveTheirSentences) {
  struct Case {
    const char* what;
    std::function<void()> script;  // before the service is made
    std::function<void()> before_submit;
    Timeouts timeouts;
    std::string error;
  };
  const Case cases[] = {
      {"no person segmentation on this system",
       [] { sim::vision::set_missing_classes({"VNGeneratePersonSegmentationRequest"}); }, [] {},
       kRelaxed, std::string(kUnavailable)},
      {"a creation that never returns", [] { sim::vision::hold(Gate::Creation); }, [] {},
       Timeouts{20ms, kPatience}, std::string(kUnavailable)},
      {"Vision reports an error", [] {},
       [] { sim::fail_call("VNSequenceRequestHandler.perform", -6708); }, kRelaxed,
       "Vision failed: " + sim::vision::perform_error_text(-6708)},
      {"no mask", [] {},
       [] { sim::vision::set_mask({.results = sim::vision::MaskScript::Results::None}); }, kRelaxed,
       "Vision failed: no results"},
      {"a picture that is no picture", [] {}, [] {}, kRelaxed, "Invalid image: decode failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    // Availability is settled inside create, so what should spoil it is scripted before, while
    // faults of a job are armed after.
    c.script();
    const auto service = Segmentation::create(c.timeouts);
    c.before_submit();
    // Picked by the case's name. The five bytes sit in a well-formed OVI1 frame, so they pass the
    // frame check and fail only when the picture itself is decoded.
    const bool garbage = std::string_view(c.what) == "a picture that is no picture";
    const auto body = ovi1(1, 0, 0, garbage ? std::vector<std::uint8_t>{1, 2, 3, 4, 5} : picture());
    EXPECT_EQ(said(service.submit(body)), c.error);
    // The two cases that fail in creation report unavailable; the three that fail in a job leave
    // the service available.
    EXPECT_EQ(service.info().available, c.error != kUnavailable);
    sim::reset();  // lets a held creation go on
  }
}

TEST_F(SegmentationTest, TheReplyCarriesTheIdAndVisionsMask) {
  const auto service = Segmentation::create(kRelaxed);
  // The mask has a size of its own, unrelated to the 64 x 48 picture: 3 x 2 makes six bytes, and
  // with the header a reply of 26.
  sim::vision::set_mask({.width = 3, .height = 2, .bytes = {0, 64, 128, 255, 1, 2}});
  // The id has four different bytes, so a swapped or shortened one would show. The 1 after it is
  // the quality, which the last check asks back from the simulator.
  const auto reply = service.submit(ovi1(0xA1B2C3D4, 1, 0, picture()));
  ASSERT_EQ(reply_id(reply), 0xA1B2C3D4u);
  EXPECT_EQ(word_at(*reply, 8), 3u);
  EXPECT_EQ(word_at(*reply, 12), 2u);
  float ms = -1;
  std::memcpy(&ms, reply->data() + 16, 4);
  // The header ends in a float for which only a lower bound is fixed. A NaN would fail this as
  // well.
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 20, reply->end()),
            (std::vector<std::uint8_t>{0, 64, 128, 255, 1, 2}));
  EXPECT_EQ(sim::vision::last_perform().quality, sim::vision::QualityLevel::Accurate);
}

TEST_F(SegmentationTest, InfoReadsTheEnvironmentAtEveryCall) {
  // Shared with the lookup below, so the test can change what the variable reads as after the
  // service was made.
  auto value = std::make_shared<std::optional<std::string>>();
  const auto service =
      Segmentation::create(kRelaxed, [value](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == kDiagnosticsVariable) return *value;
        return std::nullopt;
      });
  struct Case {
    std::optional<std::string> value;
    const char* json;
  };
  // A variable that is set but empty still turns diagnostics on: its presence counts, not its
  // text. The last case unsets it again, which a switch that stayed on would fail.
  const Case cases[] = {
      {std::nullopt,
       R"({"backend":"apple-vision","quality":"balanced","available":true,"diagnostics":false})"},
      {"",
       R"({"backend":"apple-vision","quality":"balanced","available":true,"diagnostics":true})"},
      {"/tmp/x",
       R"({"backend":"apple-vision","quality":"balanced","available":true,"diagnostics":true})"},
      {std::nullopt,
       R"({"backend":"apple-vision","quality":"balanced","available":true,"diagnostics":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    *value = c.value;
    EXPECT_EQ(service.info().to_json(), c.json);
  }
}

// A folder of its own for each test's diagnostics file.
class Diagnostics : public SegmentationTest {
 protected:
  void SetUp() override {
    SegmentationTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("orvanta-diagnostics-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same process id would spoil the tests that expect an
    // empty folder or no file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SegmentationTest::TearDown();
  }
  shell::EnvLookup env(fs::path file) const {
    // The lookup keeps its own copy of the path, because a service may hold it long after this
    // call. Other names read as unset.
    return [file = file.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == kDiagnosticsVariable) return file;
      return std::nullopt;
    };
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(Diagnostics, EachSnapshotIsOneCompactLineWithKeysInByteOrder) {
  const auto file = dir_ / "diagnostics.jsonl";
  // In byte order capitals come before small letters, so "B" (66) precedes "a" (97). Nested
  // objects are sorted too: "d", "c" comes out as "c", "d".
  const auto snapshot = json::parse(R"({"b": 1, "a": {"d": [1, 2.5], "c": "x y"}, "B": null})");
  ASSERT_TRUE(write_diagnostics(snapshot, env(file)));
  // Has to land behind the first line, so the file is appended to. A bare number is a valid
  // snapshot.
  ASSERT_TRUE(write_diagnostics(json(7), env(file)));
  EXPECT_EQ(read(file), "{\"B\":null,\"a\":{\"c\":\"x y\",\"d\":[1,2.5]},\"b\":1}\n7\n");
}

TEST_F(Diagnostics, WithoutTheVariableNothingIsWritten) {
  // An unset variable is a success and not an error, so a caller need not ask first whether
  // diagnostics are on.
  EXPECT_TRUE(write_diagnostics(json::object(), [](const char*) { return std::nullopt; }));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Diagnostics, ASnapshotAbove64KiBIsRefusedAndNothingWritten) {
  const auto file = dir_ / "diagnostics.jsonl";
  // A text of n characters is n + 2 bytes of JSON.
  const json largest = std::string(kMaxSnapshotBytes - 2, 'x');
  // With its two quotes this text is one byte over the limit, while the one above meets it exactly
  // and is accepted.
  const json too_large = std::string(kMaxSnapshotBytes - 1, 'x');
  EXPECT_EQ(write_diagnostics(too_large, env(file)),
            std::unexpected(std::string(kSnapshotTooLarge)));
  // Not even an empty file is left behind, so the size is judged before the file is opened.
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(write_diagnostics(largest, env(file)));
  // The newline is not counted against the limit, which makes the file one byte larger.
  EXPECT_EQ(fs::file_size(file), kMaxSnapshotBytes + 1);
}

TEST_F(Diagnostics, AFileThatCannotBeOpenedAnswersTheSystemsSentence) {
  // The first path is a folder, which cannot be opened for writing. The second lacks its parent
  // folder, which is not created on the way.
  EXPECT_EQ(write_diagnostics(json(1), env(dir_)), std::unexpected(std::string("Is a directory")));
  EXPECT_EQ(write_diagnostics(json(1), env(dir_ / "missing" / "d.jsonl")),
            std::unexpected(std::string("No such file or directory")));
}

TEST_F(Diagnostics, TheCommandsThroughTheDispatcher) {
  const auto file = dir_ / "d.jsonl";
  testing::TestApp t;
  ASSERT_TRUE(t.app.manage(Segmentation::create(kRelaxed, env(file))));
  struct Case {
    const char* command;
    shell::Body body;
    std::string reply;
  };
  // A JSON body is turned away by segment_person before any decoding, while three raw bytes get as
  // far as the decoder and receive its error. A binary reply reads as "bytes".
  const Case cases[] = {
      {"segmenter_info", json::object(),
       R"({"backend":"apple-vision","quality":"balanced","available":true,"diagnostics":true})"},
      {"segmentation_diagnostics", json{{"snapshot", {{"z", 1}, {"a", 2}}}}, "null"},
      {"segmentation_diagnostics", json::object(),
       "error: invalid args `snapshot` for command `segmentation_diagnostics`: command "
       "segmentation_diagnostics missing required key snapshot"},
      {"segment_person", json::object(), "error: segment_person requires binary OVI1 body"},
      {"segment_person", shell::Bytes{1, 2, 3}, "error: Invalid image: invalid OVI1 frame"},
      {"segment_person", ovi1(5, 0, 0, picture()), "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(t.invoke(c.command, c.body).text(), c.reply);
  }
  // Two diagnostics commands were sent but one line is there: the call without the snapshot key
  // wrote nothing.
  EXPECT_EQ(read(file), "{\"a\":2,\"z\":1}\n");
}

}  // namespace
}  // namespace orvanta::desktop::segmentation
