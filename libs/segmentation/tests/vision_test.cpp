/*
 * Runs the person segmenter and the face and hand detector against a simulated platform. A test
 * scripts what the framework will answer, such as a mask, faces, hands, a failing call or a
 * missing class, then makes a call and checks both its result and the simulator's record of what
 * was performed. That scripted state is shared by the whole program, so the fixture resets it
 * around each of its tests and compares object counts to find leaks. The last test stands outside
 * the fixture and captures log output instead.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>

#include "orvanta/core/log.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/core_video_control.h"
#include "orvanta/platform/sim/image_io_control.h"
#include "orvanta/platform/sim/scene_control.h"
#include "orvanta/platform/sim/vision_control.h"
#include "orvanta/segmentation/vision.h"

namespace orvanta::segmentation::vision {
namespace {

namespace sim = platform::sim;
namespace ctl = platform::sim::vision;
namespace pv = platform::vision;
namespace cv = platform::cv;
using person::Error;
using person::Quality;

// Leak check around each test. Counts are compared with those taken at the start, not with zero,
// so objects that were alive earlier do not matter. Segmenters and detectors local to a test are
// destroyed before TearDown runs, which is why their buffers must be gone by then.
class Vision : public testing::Test {
 protected:
  static constexpr const char* kKinds[] = {"vision_request", "sequence_request_handler",
                                           "image_source", "image", "autoreleased_object"};
  // The counts are taken after the reset, so the baseline does not include anything the reset
  // itself removes.
  void SetUp() override {
    sim::reset();
    buffers_ = sim::live_objects("pixel_buffer");
    for (const char* kind : kKinds) live_[kind] = sim::live_objects(kind);
  }
  void TearDown() override {
    // The checks come before the closing reset, which could otherwise clear away the evidence.
    EXPECT_EQ(ctl::mask_locks_held(), 0);
    EXPECT_EQ(extra_buffers(), 0);  // the segmenters are gone, and their masks with them
    for (const char* kind : kKinds) EXPECT_EQ(sim::live_objects(kind), live_[kind]) << kind;
    sim::reset();
  }
  std::map<std::string, int> live_;
  // Pixel buffers alive beyond those at the start (the last results hold their mask).
  int extra_buffers() const { return sim::live_objects("pixel_buffer") - buffers_; }
  int buffers_ = 0;
};

// A flat 8 x 6 picture with every channel at 200, for tests in which only a decodable JPEG
// matters.
std::vector<std::uint8_t> small_jpeg() {
  std::vector<std::uint8_t> rgba(8 * 6 * 4, 200);
  return sim::image_io::encode_jpeg(rgba, 8, 6);
}

// The last row has no padding: 5 x 3 with a stride of 24 takes 24 * 2 + 20 = 68 bytes, not 72. The
// height must be at least 1, since h - 1 would wrap at 0. The fill of i * 7 modulo 256 repeats
// only after 256 bytes, so a shifted row shows up.
core::VideoFrame patterned(std::uint32_t w, std::uint32_t h, std::size_t stride) {
  core::VideoFrame f;
  f.width = w;
  f.height = h;
  f.stride = stride;
  f.data.resize(stride * (h - 1) + w * 4);
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i * 7);
  return f;
}

// value() throws when creation failed, so a test using this helper stops there instead of going on
// without a segmenter.
VisionSegmenter segmenter() {
  return std::move(VisionSegmenter::create().value());
}
VisionFaceDetector detector() {
  return std::move(VisionFaceDetector::create().value());
}

// Each set_missing_classes call replaces the earlier list, so the detector can be created again
// once only the hand class is missing. Segmentation and face detection depend on different
// classes, and losing one leaves the other usable.
TEST_F(Vision, MissingClassesAreUnsupported) {
  ctl::set_missing_classes({"VNGeneratePersonSegmentationRequest"});
  const auto s = VisionSegmenter::create();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Native person segmentation is unsupported on this platform");
  EXPECT_TRUE(VisionFaceDetector::create());
  ctl::set_missing_classes({"VNDetectFaceRectanglesRequest"});
  EXPECT_EQ(VisionFaceDetector::create().error(), Error::unsupported());
  // A system without hand pose still finds faces; hands stay empty.
  ctl::set_missing_classes({"VNDetectHumanHandPoseRequest"});
  auto d = VisionFaceDetector::create();
  ASSERT_TRUE(d);
  ctl::set_faces({{.confidence = 0.9f, .box = {0.1, 0.1, 0.2, 0.2}}});
  ctl::set_hands({{{{pv::HandJoint::Wrist, {0.5, 0.5}, 1}}}});
  const auto seen = d->detect(small_jpeg(), true, false);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->faces.size(), 1u);
  EXPECT_TRUE(seen->hands.empty());
}

TEST_F(Vision, PictureLengthBoundsAndDecoding) {
  // The length is checked before decoding. Padding to exactly kMaxPictureBytes passes and one more
  // byte is refused; three bytes are refused with the same text. The nine bytes of plain text pass
  // the length check and fail only in the decoder, hence the other message.
  auto s = segmenter();
  auto padded = small_jpeg();
  padded.resize(kMaxPictureBytes, 0);  // bytes after the end of the picture are ignored
  EXPECT_TRUE(s.segment(padded, Quality::Balanced));
  padded.push_back(0);
  EXPECT_EQ(s.segment(padded, Quality::Balanced).error().to_string(),
            "Invalid image: empty or oversized input");
  const std::vector<std::uint8_t> three{0xff, 0xd8, 0xff};
  EXPECT_EQ(s.segment(three, Quality::Balanced).error(),
            Error::invalid_image("empty or oversized input"));
  const std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
  EXPECT_EQ(s.segment(text, Quality::Balanced).error(), Error::invalid_image("decode failed"));
  auto truncated = small_jpeg();
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(decode(truncated).error(), Error::invalid_image("decode failed"));
  sim::fail_call("CGImageSourceCreateWithData", 1);
  EXPECT_EQ(decode(small_jpeg()).error(), Error::invalid_image("decode failed"));
}

TEST_F(Vision, FrameChecksBeforeAnyBuffer) {
  struct Case {
    const char* name;
    core::VideoFrame frame;
    bool ok;
  };
  // 4 x 3 at stride 16 takes 48 bytes; removing one leaves 47, which is incomplete.
  core::VideoFrame short_data = patterned(4, 3, 16);
  short_data.data.pop_back();
  core::VideoFrame narrow = patterned(4, 3, 16);
  narrow.stride = 15;
  // 4096 x 4096 is 16,777,216 pixels and is accepted, while one more column is refused. The padded
  // case holds 20 * 2 + 16 = 56 bytes, so a frame counts as complete without padding after its
  // last row.
  const Case cases[] = {
      {"4096 x 4096", core::VideoFrame::new_bgra(4096, 4096, 0), true},
      {"4097 x 4096", patterned(4097, 4096, 4097 * 4), false},
      {"padded rows", patterned(4, 3, 20), true},
      {"one byte short", short_data, false},
      {"stride below a row", narrow, false},
      {"empty", core::VideoFrame{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto buffer = pixel_buffer(c.frame);
    EXPECT_EQ(buffer.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(buffer.error(), Error::invalid_image("not a complete BGRA frame"));
    }
  }
  // Buffers of the accepted cases were released at the end of their loop round, so none may be
  // left.
  EXPECT_EQ(extra_buffers(), 0);
}

TEST_F(Vision, FrameIsCopiedRowByRowIntoTheBuffer) {
  auto s = segmenter();
  // Rows of 5 pixels take 20 bytes but start 24 apart, so a single block copy would carry padding
  // into the picture.
  const auto frame = patterned(5, 3, 24);
  ASSERT_TRUE(s.segment_frame(frame, Quality::Balanced));
  const auto seen = ctl::last_perform();
  EXPECT_TRUE(seen.on_pixel_buffer);
  ASSERT_EQ(seen.bgra.size(), 60u);
  // The recorded pixels are packed, 3 * 20 = 60 bytes, so row y starts at y * 20 there and at y *
  // 24 in the frame.
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t i = 0; i < 20; ++i) {
      EXPECT_EQ(seen.bgra[y * 20 + i], frame.data[y * 24 + i]);
    }
  }
}

TEST_F(Vision, PixelBufferFailuresReleaseTheBuffer) {
  struct Case {
    const char* call;
    std::int32_t status;
    const char* text;
  };
  // The kAnswerMissing case reports status 0 and is still a failure, so a good status alone is not
  // enough. When the lock fails the buffer already exists, and the count after each case shows
  // that it is released on that path too.
  const Case cases[] = {
      {"CVPixelBufferCreate", -6662, "Vision failed: pixel buffer create -6662"},
      {"CVPixelBufferCreate", sim::kAnswerMissing, "Vision failed: pixel buffer create 0"},
      {"CVPixelBufferLockBaseAddress", -6660, "Vision failed: pixel buffer lock -6660"},
  };
  auto s = segmenter();
  auto d = detector();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim::fail_call(c.call, c.status);
    EXPECT_EQ(s.segment_frame(patterned(4, 4, 16), Quality::Balanced).error().to_string(), c.text);
    // The failure is armed again so that the detector meets it as well as the segmenter.
    sim::fail_call(c.call, c.status);
    EXPECT_EQ(d.detect_frame(patterned(4, 4, 16), false, false).error().to_string(), c.text);
    EXPECT_EQ(extra_buffers(), 0);
  }
}

TEST_F(Vision, UnusablePixelBufferIsAVisionFailure) {
  namespace cvc = platform::sim::core_video;
  struct Case {
    const char* name;
    cvc::BufferScript shape;
  };
  // Four BGRA pixels need 16 bytes per row, so 15 would make the copy write beyond a row; the
  // buffer is refused before anything is copied.
  const Case cases[] = {
      {"no memory", {.no_memory = true}},
      {"rows shorter than the pixels", {.bytes_per_row = 15}},
  };
  auto s = segmenter();
  auto d = detector();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cvc::shape_next_buffers(c.shape);
    EXPECT_EQ(s.segment_frame(patterned(4, 4, 16), Quality::Balanced).error(),
              Error::vision("invalid pixel buffer"));
    cvc::shape_next_buffers(c.shape);
    EXPECT_EQ(d.detect_frame(patterned(4, 4, 16), true, true).error(),
              Error::vision("invalid pixel buffer"));
    // Still 0 after both calls: the bad buffer is noticed before a perform starts.
    EXPECT_EQ(ctl::last_perform().performs, 0);  // nothing was handed to Vision
    EXPECT_EQ(extra_buffers(), 0);
  }
  // Exactly a row per row is enough.
  cvc::shape_next_buffers({.bytes_per_row = 16});
  EXPECT_TRUE(d.detect_frame(patterned(4, 4, 16), false, false));
}

// The callers are long-lived workers without a pool of their own, so every call must leave the
// framework's temporaries behind in a pool of its own, whether it succeeds or fails.
TEST_F(Vision, EachCallDrainsItsOwnAutoreleasePool) {
  auto s = segmenter();
  auto d = detector();
  const auto jpeg = small_jpeg();
  const auto frame = patterned(8, 8, 32);
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  // The lambdas hold references to the locals above, which must outlive the table. The last one
  // returns true when the call fails, so the loop can expect true from each case.
  const Case cases[] = {
      {"segment", [&] { return s.segment(jpeg, Quality::Accurate).has_value(); }},
      {"segment_frame", [&] { return s.segment_frame(frame, Quality::Balanced).has_value(); }},
      {"detect", [&] { return d.detect(jpeg, true, true).has_value(); }},
      {"detect_frame", [&] { return d.detect_frame(frame, true, false).has_value(); }},
      {"failed perform",
       [&] {
         sim::fail_call("VNSequenceRequestHandler.perform", 9);
         return !d.detect_frame(frame, false, false).has_value();
       }},
  };
  const int before = sim::live_objects("autoreleased_object");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count must grow by exactly one, which proves that the call reached Vision. A call
    // refused earlier would leave no temporaries and pass the pool check without testing it.
    const int performs = ctl::last_perform().performs;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(ctl::last_perform().performs, performs + 1);
    EXPECT_EQ(sim::live_objects("autoreleased_object"), before);
  }
}

TEST_F(Vision, MaskIsPackedFromPaddedRows) {
  auto s = segmenter();
  // The two rows of 3 pixels lie 64 bytes apart in the buffer; the result must hold just the 6
  // pixel bytes, as Mask has no stride.
  ctl::set_mask({.width = 3, .height = 2, .bytes_per_row = 64, .bytes = {1, 2, 3, 4, 5, 6}});
  const auto mask = s.segment(small_jpeg(), Quality::Balanced);
  ASSERT_TRUE(mask);
  EXPECT_EQ(*mask, (Mask{{1, 2, 3, 4, 5, 6}, 3, 2}));
}

// A frame of the synthetic camera's scene: the figure stands in the middle, its shirt reaching
// the bottom edge.
core::VideoFrame scene_frame(std::uint32_t w, std::uint32_t h, bool figure) {
  // new_bgra supplies size and stride; the scene's bytes then replace its pixels.
  core::VideoFrame f = core::VideoFrame::new_bgra(w, h, 0);
  const std::vector<std::uint8_t> bytes = sim::scene::frame(w, h, 0, figure);
  f.data.assign(bytes.begin(), bytes.end());
  return f;
}

TEST_F(Vision, DefaultMaskIsThePicturesFigureAtVisionsOwnResolution) {
  struct Case {
    const char* name;
    Quality quality;
    bool figure;
    std::uint32_t width, height;
  };
  // The mask's size follows the quality, not the 1280 x 720 frame. 512 x 288 and 1024 x 576 both
  // keep the frame's 16:9 shape, so a caller has to scale the mask to the picture.
  const Case cases[] = {
      {"balanced", Quality::Balanced, true, 512, 288},
      {"accurate", Quality::Accurate, true, 1024, 576},
      {"an empty room", Quality::Balanced, false, 512, 288},
  };
  auto s = segmenter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mask = s.segment_frame(scene_frame(1280, 720, c.figure), c.quality);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, c.width);
    EXPECT_EQ(mask->height, c.height);
    // An assertion, because the indexed reads below need the full size. For 512 x 288 the shirt is
    // read at row 288 * 9 / 10 = 259 and column 256, index 259 * 512 + 256 = 132864. The integer
    // division comes before the multiplication by the width, which keeps the index at the middle
    // of a row.
    ASSERT_EQ(mask->data.size(), std::size_t{c.width} * c.height);
    // The shirt in the middle near the bottom is the person; the top corners are the wall.
    EXPECT_EQ(mask->data[c.height * 9 / 10 * c.width + c.width / 2], c.figure ? 255 : 0);
    EXPECT_EQ(mask->data[0], 0);
    EXPECT_EQ(mask->data[c.width - 1], 0);
    // Without a figure one clear pixel proves little, so the whole mask must be zero.
    if (!c.figure) {
      EXPECT_TRUE(std::all_of(mask->data.begin(), mask->data.end(), [](auto v) { return v == 0; }));
    }
  }
}

TEST_F(Vision, MaskFailuresLeaveNoBufferLocked) {
  using R = ctl::MaskScript::Results;
  struct Case {
    const char* name;
    ctl::MaskScript mask;
    std::string text;
  };
  // The cases fail at successive stages: no result list, an empty list, the wrong pixel format,
  // then a buffer whose memory or shape cannot be used. A mask pixel is one byte, so 8 columns
  // need at least 8 bytes per row and 7 are refused. A mask of 4097 x 4096 is refused like a frame
  // of that size.
  const Case cases[] = {
      {"no results", {.results = R::None}, "Vision failed: no results"},
      {"no observation", {.results = R::Empty}, "Vision failed: no mask observation"},
      {"bgra mask",
       {.width = 4, .height = 4, .pixel_format = cv::kPixelFormatBGRA},
       "Vision failed: unexpected mask pixel format"},
      {"no memory",
       {.width = 4, .height = 4, .no_memory = true},
       "Vision failed: invalid mask buffer"},
      {"zero width", {.width = 0, .height = 4}, "Vision failed: invalid mask buffer"},
      {"rows too short",
       {.width = 8, .height = 4, .bytes_per_row = 7},
       "Vision failed: invalid mask buffer"},
      {"too many pixels", {.width = 4097, .height = 4096}, "Vision failed: invalid mask buffer"},
  };
  auto s = segmenter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::set_mask(c.mask);
    EXPECT_EQ(s.segment(small_jpeg(), Quality::Balanced).error().to_string(), c.text);
    // Counted after each case, since an early return after locking would leave the mask's buffer
    // locked.
    EXPECT_EQ(ctl::mask_locks_held(), 0);
  }
  // Puts the default mask back, so that the lock is the only thing left to fail.
  ctl::set_mask({});
  sim::fail_call("CVPixelBufferLockBaseAddress", -6660);  // the mask's lock: the only one here
  EXPECT_EQ(s.segment(small_jpeg(), Quality::Balanced).error().to_string(),
            "Vision failed: mask lock -6660");
  EXPECT_EQ(ctl::mask_locks_held(), 0);
  // An observation without a buffer is reported as a lock failure with its status, not
  // dereferenced.
  EXPECT_EQ(read_mask(std::vector<pv::PixelBufferObservation>{{1, nullptr}}).error(),
            Error::vision("mask lock -6661"));
}

TEST_F(Vision, PerformErrorGivesItsDescription) {
  auto s = segmenter();
  auto d = detector();
  sim::fail_call("VNSequenceRequestHandler.perform", 9, 1, 2);
  // The framework's own description is passed on unchanged after the usual prefix, including the
  // typographic apostrophe.
  EXPECT_EQ(s.segment(small_jpeg(), Quality::Balanced).error(),
            Error::vision("The operation couldn\u2019t be completed. (com.apple.Vision error 9.)"));
  EXPECT_EQ(d.detect(small_jpeg(), true, true).error(), Error::vision(ctl::perform_error_text(9)));
}

TEST_F(Vision, QualityIsWrittenOnlyWhenItChanges) {
  auto s = segmenter();
  // Reads the counter anew at each use, so the numbers below are running totals.
  const auto sets = [] {
    return sim::call_count("VNGeneratePersonSegmentationRequest.setQualityLevel");
  };
  const auto frame = patterned(8, 8, 32);
  ASSERT_TRUE(s.segment(small_jpeg(), Quality::Balanced));
  ASSERT_TRUE(s.segment_frame(frame, Quality::Balanced));
  // Two calls but one write: pictures and frames share a request, and the first use writes the
  // quality even when it is Balanced.
  EXPECT_EQ(sets(), 1);
  EXPECT_EQ(ctl::last_perform().quality, pv::QualityLevel::Balanced);
  ASSERT_TRUE(s.segment(small_jpeg(), Quality::Accurate));
  EXPECT_EQ(sets(), 2);
  EXPECT_EQ(ctl::last_perform().quality, pv::QualityLevel::Accurate);
  // reset() replaces the request, so the remembered quality no longer holds and Accurate has to be
  // written once more.
  ASSERT_TRUE(s.reset());
  ASSERT_TRUE(s.segment(small_jpeg(), Quality::Accurate));
  EXPECT_EQ(sets(), 3);  // the new request is told again

  ctl::set_missing_classes({"VNGeneratePersonSegmentationRequest"});
  // A failed reset must keep both the old request and what is known about its quality; the total
  // staying at 3 below shows that neither was dropped.
  EXPECT_EQ(s.reset().error(), Error::unsupported());
  ASSERT_TRUE(s.segment(small_jpeg(), Quality::Accurate));  // the old request stays
  EXPECT_EQ(sets(), 3);
}

TEST_F(Vision, FacesAreFlippedAndFiltered) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only the first and third faces survive. A confidence of exactly 0.5 is enough and 0.49 is not;
  // a NaN coordinate, a zero width and a negative height each drop their face.
  ctl::set_faces({
      {.confidence = 1.0f, .box = {0.25, 0.5, 0.25, 0.25}},
      {.confidence = 0.49f, .box = {0.1, 0.1, 0.1, 0.1}},
      {.confidence = 0.5f, .box = {0.6, 0.0, 0.2, 0.4}},
      {.confidence = 0.9f, .box = {nan, 0.1, 0.1, 0.1}},
      {.confidence = 0.9f, .box = {0.1, 0.1, 0.0, 0.1}},
      {.confidence = 0.9f, .box = {0.1, 0.1, 0.1, -0.1}},
  });
  auto d = detector();
  const auto seen = d.detect(small_jpeg(), false, false);
  ASSERT_TRUE(seen);
  // Vision measures y from the bottom and the result from the top, so y becomes 1 - y - height: 1
  // - 0.5 - 0.25 = 0.25 for the first. The second is spelled out as a float subtraction because
  // boxes are compared exactly, and 0.6f differs from 1 - 0.4f in its last bit.
  const std::vector<face::FaceBox> want{{0.25f, 0.25f, 0.25f, 0.25f, 1.0f},
                                        {0.6f, 1 - 0.0f - 0.4f, 0.2f, 0.4f, 0.5f}};
  EXPECT_EQ(seen->faces, want);
  EXPECT_TRUE(seen->eyes.empty());
  EXPECT_TRUE(seen->hands.empty());
  // With hands and eyes switched off, only the cheaper rectangle request is made.
  EXPECT_EQ(ctl::last_perform().requests,
            std::vector<std::string>{"VNDetectFaceRectanglesRequest"});
}

// Points at x = 0, 0.1, 0.2 and so on, with y fixed at 0.5, so a point's index can be told from
// its x.
std::vector<pv::Point> ring(std::size_t n) {
  std::vector<pv::Point> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({0.1 * i, 0.5});
  return points;
}

ctl::RegionScript eye(std::size_t n) {
  return {.points = ring(n)};
}

TEST_F(Vision, EyesNeedSixPointsOnBothSides) {
  // Only the first face has six points on both sides. The others have seven on the left, no left
  // eye, or no landmarks at all; they lose their eye pair but remain in the list of faces.
  ctl::set_faces({
      {.box = {0.2, 0.4, 0.5, 0.5}, .left_eye = eye(6), .right_eye = eye(6)},
      {.box = {0.0, 0.0, 0.5, 0.5}, .left_eye = eye(7), .right_eye = eye(6)},
      {.box = {0.0, 0.0, 0.5, 0.5}, .right_eye = eye(6)},
      {.box = {0.0, 0.0, 0.5, 0.5}, .has_landmarks = false},
  });
  auto d = detector();
  const auto seen = d.detect_frame(patterned(16, 16, 64), false, true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->faces.size(), 4u);
  ASSERT_EQ(seen->eyes.size(), 1u);
  // Landmarks are relative to the face box, so x is 0.2 + 0.1 * i * 0.5, reaching 0.45 for the
  // last point. In y the point lies at 0.4 + 0.5 * 0.5 = 0.65 from the bottom, which is 0.35 from
  // the top.
  const auto& left = seen->eyes[0].left.points;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(left[i].first, static_cast<float>(0.2 + 0.1 * i * 0.5));
    EXPECT_FLOAT_EQ(left[i].second, static_cast<float>(1.0 - (0.4 + 0.5 * 0.5)));
  }
  // The landmarks request takes the place of the rectangle request instead of running beside it.
  EXPECT_EQ(ctl::last_perform().requests, std::vector<std::string>{"VNDetectFaceLandmarksRequest"});
}

// A region whose reported count is set apart from the points it holds, so the two can be made to
// disagree.
class Region final : public pv::FaceLandmarkRegion2D {
 public:
  Region(std::vector<pv::Point> points, std::size_t count)
      : points_(std::move(points)), count_(count) {}
  std::size_t point_count() const override { return count_; }
  std::span<const pv::Point> normalized_points() const override { return points_; }

 private:
  std::vector<pv::Point> points_;
  std::size_t count_;
};

TEST_F(Vision, RegionPointsBounds) {
  const pv::Rect box{0, 0, 1, 1};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<pv::Point> points;
    std::size_t count;
    std::size_t want;
  };
  // A count that is zero, above 1024 or larger than the points held gives an empty result, not a
  // shortened one. A single non-finite point costs only itself: 3 points give 2.
  const Case cases[] = {
      {"six", ring(6), 6, 6},
      {"count zero", ring(6), 0, 0},
      {"no points", {}, 6, 0},
      {"count above the points held", ring(6), 7, 0},
      {"count above 1024", ring(1025), 1025, 0},
      {"1024", ring(1024), 1024, 1024},
      {"a non-finite point is left out", {{0, 0}, {inf, 0}, {0.5, 0.5}}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Region region(c.points, c.count);
    EXPECT_EQ(region_points(&region, box).size(), c.want);
  }
  // A face may lack a region, so a null pointer is valid input and gives no points.
  EXPECT_TRUE(region_points(nullptr, box).empty());
}

TEST_F(Vision, HandsNeedFourConfidentJoints) {
  using J = pv::HandJoint;
  const auto at = [](J joint, double x, double y, float c) {
    return ctl::JointScript{joint, {x, y}, c};
  };
  // Joints at exactly 0.3 count. The second hand lists four joints, but only the wrist and the
  // thumb tip qualify, which is below the four needed.
  ctl::set_hands({
      // exactly four joints at 0.3, all at one point
      {{at(J::Wrist, 0.5, 0.25, 0.3f), at(J::ThumbTip, 0.5, 0.25, 0.3f),
        at(J::IndexTip, 0.5, 0.25, 0.3f), at(J::LittleTip, 0.5, 0.25, 0.3f)}},
      // four, but one below 0.3 and one not among the ten looked at
      {{at(J::Wrist, 0.1, 0.1, 1), at(J::ThumbTip, 0.2, 0.2, 1), at(J::IndexTip, 0.3, 0.3, 0.29f),
        at(J::IndexPIP, 0.4, 0.4, 1)}},
  });
  auto d = detector();
  const auto seen = d.detect(small_jpeg(), true, false);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->hands.size(), 1u);
  // Four joints at one point span nothing, so width and height are raised to 0.0001 and the box is
  // never empty. The y is flipped: 1 - 0.25 = 0.75.
  EXPECT_EQ(seen->hands[0], (face::HandBox{0.5f, 0.75f, 0.0001f, 0.0001f, 0.3f}));
  EXPECT_EQ(
      ctl::last_perform().requests,
      (std::vector<std::string>{"VNDetectFaceRectanglesRequest", "VNDetectHumanHandPoseRequest"}));
  // Vision is asked for at most two hands, and read() applies the same limit itself.
  EXPECT_EQ(ctl::last_perform().maximum_hand_count, 2u);
}

// Places each joint by its number: joint 0 at (0, 0) and joint 20 at (0.1, 0.1), with equal
// confidence. The expected box then follows from the lowest and highest joint looked at.
class Hand final : public pv::HumanHandPoseObservation {
 public:
  float confidence() const override { return 1; }
  std::expected<pv::RecognizedPoint, pv::Error> recognized_point(
      pv::HandJoint joint) const override {
    const double v = 0.1 * static_cast<int>(joint) / 20;
    return pv::RecognizedPoint{{v, v}, 0.8f};
  }
};

TEST_F(Vision, ReadTakesAtMostTwoHandsAndSpansTheirJoints) {
  // Handing three hands straight to read() goes around the limit set on the request, so this tests
  // the reader's own cap.
  const std::vector<pv::HumanHandPoseObservationRef> three{
      std::make_shared<Hand>(), std::make_shared<Hand>(), std::make_shared<Hand>()};
  const auto seen = read(std::nullopt, false, three);
  ASSERT_EQ(seen.hands.size(), 2u);
  // wrist (0) to little tip (20): x from 0 to 0.1, y from 0.9 to 1
  EXPECT_FLOAT_EQ(seen.hands[0].x, 0.0f);
  EXPECT_FLOAT_EQ(seen.hands[0].width, 0.1f);
  EXPECT_FLOAT_EQ(seen.hands[0].y, 0.9f);
  EXPECT_FLOAT_EQ(seen.hands[0].height, 0.1f);
  EXPECT_FLOAT_EQ(seen.hands[0].confidence, 0.8f);
  EXPECT_TRUE(seen.faces.empty());
}

TEST_F(Vision, EmptySightingIsAResult) {
  // Nothing was scripted after the fixture's reset, so no face or hand is found. That must give a
  // default sighting, not an error.
  auto d = detector();
  const auto seen = d.detect_frame(patterned(8, 8, 32), true, true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, face::Sighting{});
}

}  // namespace
}  // namespace orvanta::segmentation::vision

namespace orvanta::segmentation::vision {
namespace {

// The logger is shared by name with the code under test, so a sink added here receives that code's
// lines.
TEST(VisionLog, PictureSegmentationLogsItsTimeAtDebugLevel) {
  std::ostringstream lines;
  const auto log = core::log::logger("orvanta_segmentation::vision");
  const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  // Prints the bare message without time or level, so the text can be matched as a whole.
  sink->set_pattern("%v");
  log->sinks().push_back(sink);
  const auto level = log->level();

  auto s = std::move(VisionSegmenter::create().value());
  std::vector<std::uint8_t> rgba(8 * 6 * 4, 200);
  const auto jpeg = platform::sim::image_io::encode_jpeg(rgba, 8, 6);
  log->set_level(spdlog::level::info);
  ASSERT_TRUE(s.segment(jpeg, person::Quality::Accurate));
  EXPECT_EQ(lines.str(), "");  // nothing is measured or written unless debug is on
  log->set_level(spdlog::level::debug);
  ASSERT_TRUE(s.segment(jpeg, person::Quality::Accurate));
  // Frame segmentation must stay silent even at debug level. The match below covers the entire
  // captured text, so a second line from this call would break it.
  ASSERT_TRUE(s.segment_frame(core::VideoFrame::new_bgra(8, 8, 0), person::Quality::Balanced));
  EXPECT_TRUE(std::regex_match(lines.str(), std::regex("Vision Accurate: [0-9]+\\.[0-9]{2} ms\n")))
      << lines.str();

  // The level is put back for other users of the logger, and the sink has to go because it writes
  // to a local stream that ends with this test.
  log->set_level(level);
  log->sinks().pop_back();
}

}  // namespace
}  // namespace orvanta::segmentation::vision
