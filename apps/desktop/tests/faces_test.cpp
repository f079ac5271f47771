/*
 * Runs the face service and its commands against a simulated platform and compares the answers
 * with fixed sentences, counts or the same work done directly. Synthetic camera pictures go in as
 * JPEG bytes; submit gives a sighting, submit_eyes gives packed floats, and said folds either
 * answer into a short string. Gates in the simulator stop a job midway, so that busy, timeout and
 * independence can be observed at a known moment. A held gate has to be released before the
 * blocked answer is collected, and scripted faces or failures have to be set before the call they
 * are meant for.
 */
#include "faces.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "image_load.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/image_io_control.h"
#include "orvanta/platform/sim/scene_control.h"
#include "orvanta/platform/sim/vision_control.h"
#include "orvanta/segmentation/vision.h"
#include "vision_fixture.h"

namespace orvanta::desktop::faces {
namespace {

namespace sim = platform::sim;
namespace eyecontact = engine::eyecontact;
using nlohmann::json;
using sim::vision::Gate;
using testing::Background;
using testing::eventually;
using testing::kPatience;
using namespace std::chrono_literals;

// The first time bounds how long create waits for a usable detector, the second how long a submit
// waits for its reply. kShortReply shortens only the second, so a held search times out after 300
// ms.
constexpr Timeouts kRelaxed{kPatience, kPatience};
constexpr Timeouts kShortReply{kPatience, 300ms};

using FacesTest = testing::VisionTest;

// The sentence, or what kind of answer came.
template <typename T>
std::string said(const std::expected<T, std::string>& answer) {
  if (!answer) return answer.error();
  if constexpr (std::is_same_v<T, face::Sighting>) {
    return "faces " + std::to_string(answer->faces.size());
  } else {
    return "bytes " + std::to_string(answer->size());
  }
}

// The synthetic camera's frame n as a JPEG (its figure when asked).
std::vector<std::uint8_t> scene_jpeg(std::uint32_t w, std::uint32_t h, bool figure = true) {
  auto rgba = sim::scene::frame(w, h, 12, figure);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  return sim::image_io::encode_jpeg(rgba, w, h);
}

std::vector<float> floats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Takes the highest byte first: 00 00 80 3f becomes 0x3f800000, which is 1.0f.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | bytes[i * 4 + static_cast<std::size_t>(b)];
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

TEST(WantHeader, ItemsAreTrimmedAndMatchedExactly) {
  struct Case {
    const char* value;
    bool hands, eyes;
  };
  const Case cases[] = {
      {"hands, eyes", true, true}, {"  hands\t", true, false}, {"eyes", false, true},
      {"Hands", false, false},     {"hands,", true, false},    {",,eyes,,", false, true},
      {"handseyes", false, false}, {"", false, false},         {"hand s", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(want_from(c.value), std::make_pair(c.hands, c.eyes));
  }
}

TEST(WantHeader, OnlyVisibleAsciiAndTabsCount) {
  // One byte outside the allowed set empties the whole header and not just its item, so the valid
  // hands before the accented letter is lost too.
  const std::string tabbed = "hands\t,eyes";
  const std::string high = "hands\x7f";
  const std::string above = "hands,\xc3\xa9";
  const std::string newline = "hands\n";
  EXPECT_EQ(want_header(nullptr), "");
  EXPECT_EQ(want_header(&tabbed), tabbed);
  EXPECT_EQ(want_header(&high), "");
  EXPECT_EQ(want_header(&above), "");
  EXPECT_EQ(want_header(&newline), "");
}

TEST_F(FacesTest, AdmissionAsksAvailabilityThenSizeThenBusy) {
  struct Case {
    const char* what;
    std::size_t bytes;
    std::string busy_service;     // the answer of a service with a job running
    std::string missing_service;  // the answer of a service that never became ready
  };
  // Each size goes to both services. The missing one answers kUnavailable for all of them, so
  // availability is asked first; the busy one answers kBadSize for 0 bytes and for one byte over
  // the limit, so size is asked before busy.
  const Case cases[] = {
      {"no bytes", 0, std::string(kBadSize), std::string(kUnavailable)},
      {"one byte", 1, std::string(kBusy), std::string(kUnavailable)},
      {"the largest", kMaxPictureBytes, std::string(kBusy), std::string(kUnavailable)},
      {"one byte more", kMaxPictureBytes + 1, std::string(kBadSize), std::string(kUnavailable)},
  };
  // Stops one detector creation only. The first create gives up after 20 ms and stays unavailable,
  // the second passes the gate, so the order of these two calls matters.
  sim::vision::hold(Gate::Creation, 1);
  const auto missing = Faces::create({20ms, kPatience});
  const auto service = Faces::create(kRelaxed);
  ASSERT_FALSE(missing.available());
  ASSERT_TRUE(service.available());
  sim::vision::hold(Gate::Perform, 1);
  Background running([&] { return said(service.submit(scene_jpeg(64, 48, false), false, false)); });
  // The cases may start only once the job is inside the detector; before that, a one-byte picture
  // could be admitted instead of being told busy.
  ASSERT_TRUE(eventually([] { return sim::vision::held(Gate::Perform) == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> picture(c.bytes, 0xff);
    EXPECT_EQ(said(service.submit(picture, false, false)), c.busy_service);
    EXPECT_EQ(said(missing.submit_eyes(picture)), c.missing_service);
  }
  sim::vision::release(Gate::Perform);
  EXPECT_EQ(running.get(), "faces 0");
  // The largest picture is handed to the detector, which finds no picture in it.
  EXPECT_EQ(said(service.submit(std::vector<std::uint8_t>(kMaxPictureBytes, 0xff), false, false)),
            "Invalid image: decode failed");
}

TEST_F(FacesTest, ASearchLongerThanTheWaitTimesOutAndStaysBusyUntilItEnds) {
  const auto service = Faces::create(kShortReply);
  sim::vision::hold(Gate::Perform, 1);
  // The caller is answered after 300 ms, but the search is still held at the gate, so the service
  // refuses new work until the search itself ends.
  EXPECT_EQ(said(service.submit(scene_jpeg(64, 48), false, false)), kTimedOut);
  EXPECT_EQ(said(service.submit(scene_jpeg(64, 48), true, false)), kBusy);
  sim::vision::release(Gate::Perform);
  ASSERT_TRUE(eventually([&] { return !service.busy(); }));
  EXPECT_EQ(said(service.submit(scene_jpeg(64, 48, false), false, false)), "faces 0");
}

TEST_F(FacesTest, TheEyeFinderAndTheFaceFinderNeverWaitForEachOther) {
  const auto faces = Faces::create(kRelaxed);
  const EyeFinder eyes{Faces::create(kRelaxed)};
  sim::vision::hold(Gate::Perform, 1);  // the first eye-map job alone
  Background first([&] { return said(eyes.faces.submit_eyes(scene_jpeg(320, 180))); });
  ASSERT_TRUE(eventually([] { return sim::vision::held(Gate::Perform) == 1; }));
  EXPECT_EQ(said(eyes.faces.submit_eyes(scene_jpeg(320, 180))), kBusy);
  // The gate holds one job and the eye map already fills it, so this search runs through while the
  // eye finder is stuck. With a shared service it would be answered busy.
  EXPECT_EQ(said(faces.submit(scene_jpeg(320, 180), false, false)), "faces 1");
  sim::vision::release(Gate::Perform);
  EXPECT_TRUE(first.get().starts_with("bytes "));
}

TEST_F(FacesTest, AJobThatThrowsIsAnsweredWithTheSentenceAndTheDetectorRebuilt) {
  const auto service = Faces::create(kRelaxed);
  // Taken after create, so the difference below counts only the lookup of the rebuild. It is read
  // as soon as the sentence arrives, so that lookup has to come before the reply.
  const int made = sim::call_count("NSClassFromString");
  sim::fail_call("VNSequenceRequestHandler.perform", sim::vision::kRaiseException);
  EXPECT_EQ(said(service.submit_eyes(scene_jpeg(64, 48))), kRestarted);
  EXPECT_EQ(sim::call_count("NSClassFromString") - made, 1);
  EXPECT_EQ(said(service.submit(scene_jpeg(320, 180), false, false)), "faces 1");
}

TEST_F(FacesTest, FailuresGiveTheirSentences) {
  const auto service = Faces::create(kRelaxed);
  sim::fail_call("VNSequenceRequestHandler.perform", -1);
  EXPECT_EQ(said(service.submit(scene_jpeg(64, 48), false, false)),
            "Vision failed: " + sim::vision::perform_error_text(-1));
  // Three bytes pass the size check and fail in decoding, so the sentence comes from the
  // background loader. rfind with position 0 is a prefix test.
  EXPECT_EQ(said(service.submit_eyes({1, 2, 3})).rfind("Could not read the background picture", 0),
            0u);
  sim::vision::set_missing_classes({"VNDetectFaceRectanglesRequest"});
  EXPECT_EQ(said(Faces::create(kRelaxed).submit({1}, false, false)), kUnavailable);
}

TEST_F(FacesTest, ASightingAsTheDetectorSeesIt) {
  const auto picture = scene_jpeg(320, 180);
  auto detector = orvanta::segmentation::vision::VisionFaceDetector::create();
  ASSERT_TRUE(detector);
  const auto service = Faces::create(kRelaxed);
  struct Case {
    bool hands, eyes;
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "hands " << c.hands << " eyes " << c.eyes);
    // A detector called directly supplies the expected sighting, which shows that the service
    // passes on both flags without fixing any coordinates in the test.
    const auto expected = detector->detect(picture, c.hands, c.eyes);
    ASSERT_TRUE(expected);
    EXPECT_EQ(service.submit(picture, c.hands, c.eyes), *expected);
    EXPECT_EQ(expected->eyes.size(), c.eyes ? 1u : 0u);
  }
}

TEST_F(FacesTest, EyeMapsMatchTheEnginesPlansFloatByFloat) {
  const auto picture = scene_jpeg(1280, 720);
  const auto service = Faces::create(kRelaxed);
  const auto reply = service.submit_eyes(picture);
  ASSERT_TRUE(reply) << reply.error();
  // Three header floats and two eyes: 73,780 / 4 = 18,445 floats, less 3 leaves 9,221 for each
  // eye, which is 5 placement values and 3 for each of 3,072 cells.
  ASSERT_EQ(reply->size(), 73'780u);

  // The same picture through the same steps, with the engine's plain planning.
  const auto frame = image_load::decode_background(picture);
  ASSERT_TRUE(frame);
  auto detector = orvanta::segmentation::vision::VisionFaceDetector::create();
  const auto sighting = detector->detect_frame(*frame, false, true);
  ASSERT_TRUE(sighting);
  const engine::framing::CropRect whole{0, 0, 1280, 720};
  const auto pair = eyecontact::biggest_pair(sighting->eyes, 1280, 720, whole, 1280, 720, false);
  ASSERT_TRUE(pair);
  ASSERT_TRUE(eyecontact::passes_gates(pair->first, pair->second));
  const auto plans = eyecontact::plan_pair(*frame, pair->first, pair->second);
  ASSERT_TRUE(plans);

  const auto f = floats(*reply);
  EXPECT_EQ(f[0], 1280.0f);
  EXPECT_EQ(f[1], 720.0f);
  EXPECT_EQ(f[2], 2.0f);
  for (std::size_t e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const auto& plan = (*plans)[e];
    const float* eye = f.data() + 3 + e * kFloatsPerEye;
    EXPECT_EQ(eye[0], static_cast<float>(plan.top));
    EXPECT_EQ(eye[1], static_cast<float>(plan.left));
    EXPECT_EQ(eye[2], static_cast<float>(plan.height));
    EXPECT_EQ(eye[3], static_cast<float>(plan.width));
    EXPECT_EQ(eye[4], e == 0 ? 0.0f : 1.0f);
    int differ = 0;
    for (std::size_t c = 0; c < engine::gaze::kCells; ++c) {
      // A cell is stored as two flow values and its keep value: cell 1 sits at eye[8] to eye[10]
      // and is compared with flow[2], flow[3] and keep[1].
      differ += eye[5 + 3 * c] != plan.warp.flow[2 * c];
      differ += eye[6 + 3 * c] != plan.warp.flow[2 * c + 1];
      differ += eye[7 + 3 * c] != plan.warp.keep[c];
    }
    EXPECT_EQ(differ, 0);
  }
  // The mirrored eye's left is counted in the mirrored picture: turned back it lies right of
  // the first eye.
  const float second_left = f[3 + kFloatsPerEye + 1];
  const float second_width = f[3 + kFloatsPerEye + 3];
  // For example, a mirrored left of 500 and a width of 100 give 1280 - 500 - 100 = 680 as the left
  // edge in the unmirrored picture.
  EXPECT_GT(1280.0f - second_left - second_width, f[3 + 1]);
}

// Eyes of the given width in pixels on a 1024 x 1024 picture: both faces' boxes are the whole
// picture, so the eye points are the picture's shares with y from the bottom.
sim::vision::FaceScript face_with_eyes(double width) {
  // Builds a six-point outline, two points above and two below the line between the corners.
  // Dividing by 1024 is exact in binary, so the widths used below reach the limit without
  // rounding: 14 / 1024 = 0.013671875.
  const auto eye = [width](double left) {
    const double x0 = left / 1024.0;
    const double w = width / 1024.0;
    const double yc = 0.5;
    const double h = w * 0.2;
    return sim::vision::RegionScript{.points = {{x0, yc},
                                                {x0 + w / 3, yc + h},
                                                {x0 + 2 * w / 3, yc + h},
                                                {x0 + w, yc},
                                                {x0 + 2 * w / 3, yc - h},
                                                {x0 + w / 3, yc - h}}};
  };
  return {.confidence = 1, .box = {0, 0, 1, 1}, .left_eye = eye(600), .right_eye = eye(400)};
}

TEST_F(FacesTest, EyeMapsWithoutAUsablePairSayNoEyes) {
  struct Case {
    const char* what;
    std::optional<std::vector<sim::vision::FaceScript>> faces;  // none: the picture's own
    std::uint32_t width, height;
    bool figure;
    std::vector<float> head;  // the reply's width, height, count
  };
  // The two widths sit on either side of the limit: 14 pixels is enough, 13.875 is not. The last
  // case reports the size after shrinking, 2560 x 1440 times 0.75, and not the size that was sent.
  const Case cases[] = {
      {"no face", std::nullopt, 320, 180, false, {320, 180, 0}},
      {"eyes 13.875 pixels wide",
       std::vector{face_with_eyes(13.875)},
       1024,
       1024,
       false,
       {1024, 1024, 0}},
      {"eyes 14 pixels wide",
       std::vector{face_with_eyes(14.0)},
       1024,
       1024,
       false,
       {1024, 1024, 2}},
      {"a face without eye outlines",
       std::vector{sim::vision::FaceScript{.box = {0, 0, 1, 1}}},
       1024,
       1024,
       false,
       {1024, 1024, 0}},
      {"a large picture is shrunk first", std::nullopt, 2560, 1440, true, {1920, 1080, 2}},
  };
  const auto service = Faces::create(kRelaxed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the faces scripted by the case before; otherwise the last case would see them instead
    // of its own figure.
    sim::reset();
    if (c.faces) sim::vision::set_faces(*c.faces);
    const auto reply = service.submit_eyes(scene_jpeg(c.width, c.height, c.figure));
    ASSERT_TRUE(reply) << reply.error();
    const auto f = floats(*reply);
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(std::vector<float>(f.begin(), f.begin() + 3), c.head);
    // Having no usable pair is a valid reply and not an error: three header floats, 3 x 4 = 12
    // bytes.
    EXPECT_EQ(reply->size(), c.head[2] == 0 ? 12u : 73'780u);
  }
}

TEST_F(FacesTest, TheCommandsThroughTheDispatcher) {
  testing::TestApp t;
  ASSERT_TRUE(t.app.manage(Faces::create(kRelaxed)));
  ASSERT_TRUE(t.app.manage(EyeFinder{Faces::create(kRelaxed)}));
  const auto picture = scene_jpeg(320, 180);
  auto detector = orvanta::segmentation::vision::VisionFaceDetector::create();
  const auto with_eyes = face::write_sighting(*detector->detect(picture, false, true));
  const auto plain = face::write_sighting(*detector->detect(picture, false, false));
  struct Case {
    const char* command;
    shell::Body body;
    std::map<std::string, std::string> headers;
    std::string reply;
  };
  // A JSON body gets the command's own sentence, while an empty byte body gets the service's size
  // sentence. The header with a byte above ASCII counts as empty, hence the plain reply. Hands
  // with eyes is compared with an eyes-only sighting: for this picture, asking for hands changes
  // nothing in the text.
  const Case cases[] = {
      {"faces_available", json::object(), {}, "true"},
      {"detect_faces", json::object(), {}, "error: detect_faces needs a JPEG body"},
      {"detect_faces", picture, {}, plain},
      {"detect_faces", picture, {{"want", "hands , eyes"}}, with_eyes},
      {"detect_faces", picture, {{"want", "eyes\x80"}}, plain},
      {"detect_faces", shell::Bytes{}, {}, "error: The picture is empty or too large"},
      {"eye_contact_maps", json::object(), {}, "error: eye_contact_maps needs a JPEG body"},
      {"eye_contact_maps", picture, {}, "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(t.invoke(c.command, c.body, c.headers).text(), c.reply);
  }
}

}  // namespace
}  // namespace orvanta::desktop::faces
