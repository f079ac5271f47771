/*
 * Runs pictures through Vision requests and turns the results into packed masks, face boxes, eye
 * outlines and hand boxes. Encoded bytes go through decode and raw frames through pixel_buffer;
 * either result enters the same templated run, which performs the requests and passes their
 * results to read_mask or read. The request objects live on between calls, so last_quality_ has to
 * agree with the level set on request_. Vision puts the origin at the lower left, so y is flipped
 * while results are read. Failures come back as person::Error values.
 */
#include "orvanta/segmentation/vision.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "orvanta/core/log.h"
#include "orvanta/platform/autorelease.h"

namespace orvanta::segmentation::vision {
namespace pv = platform::vision;
namespace cv = platform::cv;
using person::Error;
using person::Quality;

namespace {

// Holds a buffer's base address locked and unlocks it on every way out.
class BaseAddressLock {
 public:
  // The members are initialised in the order they are declared, so the lock is taken last, when
  // the buffer and the flag are already stored.
  BaseAddressLock(cv::PixelBuffer& buffer, bool read_only)
      : buffer_(buffer), read_only_(read_only), status_(buffer.lock_base_address(read_only)) {}
  ~BaseAddressLock() {
    // A failed lock must not be unlocked, and Core Video wants the same read-only flag for the
    // unlock as for the lock.
    if (status_ == cv::kSuccess) buffer_.unlock_base_address(read_only_);
  }
  // A copy would unlock the same buffer a second time.
  BaseAddressLock(const BaseAddressLock&) = delete;
  BaseAddressLock& operator=(const BaseAddressLock&) = delete;
  platform::CVReturn status() const { return status_; }

 private:
  cv::PixelBuffer& buffer_;
  bool read_only_;
  platform::CVReturn status_;
};

pv::QualityLevel level_for(Quality quality) {
  return quality == Quality::Accurate ? pv::QualityLevel::Accurate : pv::QualityLevel::Balanced;
}

// Whether `rows` rows of `row` bytes at `stride` fit in `length` bytes (no wrap-around).
bool rows_fit(std::uint64_t length, std::uint64_t stride, std::uint64_t row, std::uint64_t rows) {
  // No rows counts as not fitting, which also keeps rows - 1 below from wrapping.
  if (rows == 0) return false;
  if (stride != 0 && rows - 1 > (UINT64_MAX - row) / stride) return false;
  // The last row needs only its own bytes, not a full stride: 3 rows of 8 bytes at stride 10 need
  // 8 + 10 * 2 = 28, not 30.
  return length >= row + stride * (rows - 1);
}

bool finite(float v) {
  return std::isfinite(v);
}

}  // namespace

person::Result<platform::image_io::ImageRef> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinPictureBytes || bytes.size() > kMaxPictureBytes) {
    return std::unexpected(Error::invalid_image("empty or oversized input"));
  }
  const auto source = platform::image_io::create_image_source_with_data(bytes);
  // A missing source and a missing first image both end in the one "decode failed" error.
  auto image = source ? source->create_image_at_index(0) : nullptr;
  if (!image) return std::unexpected(Error::invalid_image("decode failed"));
  return image;
}

person::Result<cv::PixelBufferRef> pixel_buffer(const core::VideoFrame& frame) {
  // Four bytes per BGRA pixel, widened first so that a large width cannot wrap: 640 pixels give
  // 2560.
  const std::uint64_t row = static_cast<std::uint64_t>(frame.width) * 4;
  if (frame.stride < row || frame.width == 0 || frame.height == 0 ||
      static_cast<std::uint64_t>(frame.width) * frame.height > kMaxPixels ||
      !rows_fit(frame.data.size(), frame.stride, row, frame.height)) {
    return std::unexpected(Error::invalid_image("not a complete BGRA frame"));
  }
  auto made = cv::create_pixel_buffer(frame.width, frame.height, cv::kPixelFormatBGRA);
  if (made.status != cv::kSuccess || !made.value) {
    return std::unexpected(Error::vision("pixel buffer create " + std::to_string(made.status)));
  }
  cv::PixelBuffer& buffer = *made.value;
  {
    // Held for this inner block only, so the buffer is already unlocked when it is returned.
    BaseAddressLock lock(buffer, false);
    if (lock.status() != cv::kSuccess) {
      return std::unexpected(Error::vision("pixel buffer lock " + std::to_string(lock.status())));
    }
    std::uint8_t* base = buffer.base_address();
    // The new buffer chooses its own stride, which may be wider than a row, so its layout is
    // checked separately from the frame's.
    const std::size_t stride = buffer.bytes_per_row();
    if (base == nullptr || stride < row ||
        !rows_fit(buffer.data_size(), stride, row, frame.height)) {
      return std::unexpected(Error::vision("invalid pixel buffer"));
    }
    for (std::size_t y = 0; y < frame.height; ++y) {
      // The two strides can differ, so each row is copied alone and the padding behind it is left
      // out.
      std::memcpy(base + y * stride, frame.data.data() + y * frame.stride, row);
    }
  }
  return std::move(made.value);
}

person::Result<Mask> read_mask(
    const std::optional<std::vector<pv::PixelBufferObservation>>& results) {
  // Absent results and an empty list are told apart in the error text.
  if (!results) return std::unexpected(Error::vision("no results"));
  if (results->empty()) return std::unexpected(Error::vision("no mask observation"));
  const cv::PixelBufferRef& buffer = results->front().pixel_buffer;
  if (!buffer) {
    // What locking a missing buffer answers.
    return std::unexpected(Error::vision("mask lock " + std::to_string(cv::kErrorInvalidArgument)));
  }
  BaseAddressLock lock(*buffer, true);
  if (lock.status() != cv::kSuccess) {
    return std::unexpected(Error::vision("mask lock " + std::to_string(lock.status())));
  }
  // Checked before any pixel is read, because the code below counts one byte per pixel.
  if (buffer->pixel_format() != cv::kPixelFormatOneComponent8) {
    return std::unexpected(Error::vision("unexpected mask pixel format"));
  }
  const std::uint8_t* base = buffer->base_address();
  const std::uint32_t width = buffer->width();
  const std::uint32_t height = buffer->height();
  const std::size_t stride = buffer->bytes_per_row();
  // At one byte per pixel the width is also the row's byte count, hence its use as the row
  // argument of rows_fit.
  if (base == nullptr || width == 0 || height == 0 || stride < width ||
      static_cast<std::uint64_t>(width) * height > kMaxPixels ||
      !rows_fit(buffer->data_size(), stride, width, height)) {
    return std::unexpected(Error::vision("invalid mask buffer"));
  }
  Mask mask;
  mask.width = width;
  mask.height = height;
  mask.data.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t y = 0; y < height; ++y) {
    // Drops the padding that Mask does not allow: with width 4 and stride 16, source bytes 0-3 and
    // 16-19 become mask bytes 0-3 and 4-7.
    std::memcpy(mask.data.data() + y * width, base + y * stride, width);
  }
  return mask;
}

// Points arrive as shares of the face box, so they are scaled by the box, shifted by its corner
// and then flipped in y. With a box at (0.2, 0.5) sized 0.4 x 0.2, the point (0.5, 0.25) becomes x
// = 0.2 + 0.2 = 0.4 and y = 1 - (0.5 + 0.05) = 0.45.
std::vector<std::pair<float, float>> region_points(const pv::FaceLandmarkRegion2D* region,
                                                   const pv::Rect& box) {
  if (region == nullptr) return {};
  const std::size_t count = region->point_count();
  const auto points = region->normalized_points();
  // A region claiming more points than it holds is not read past its end.
  if (count == 0 || count > 1024 || points.empty() || points.size() < count) return {};
  std::vector<std::pair<float, float>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto x = static_cast<float>(box.x + points[i].x * box.width);
    const auto y = static_cast<float>(1.0 - (box.y + points[i].y * box.height));
    // Leaving out a non-finite point shortens the list, so an eye that had six points is then
    // refused by six.
    if (finite(x) && finite(y)) out.emplace_back(x, y);
  }
  return out;
}

namespace {

// Eye holds exactly six points; any other count gives no eye rather than a padded or cut one.
std::optional<face::Eye> six(const std::vector<std::pair<float, float>>& points) {
  if (points.size() != 6) return std::nullopt;
  face::Eye eye;
  std::copy(points.begin(), points.end(), eye.points.begin());
  return eye;
}

// Draws the smallest upright box around the joints that pass the checks, with their mean
// confidence as its own.
std::optional<face::HandBox> hand_box(const pv::HumanHandPoseObservation& hand) {
  using J = pv::HandJoint;
  constexpr std::array kJoints{J::Wrist,     J::ThumbCMC,  J::ThumbTip, J::IndexMCP,  J::IndexTip,
                               J::MiddleMCP, J::MiddleTip, J::RingTip,  J::LittleMCP, J::LittleTip};
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0, confidence = 0;
  int counted = 0;
  for (const auto joint : kJoints) {
    const auto point = hand.recognized_point(joint);
    // Written as a negated >= so that a NaN confidence is skipped too.
    if (!point || !(point->confidence >= 0.3f)) continue;
    const auto x = static_cast<float>(point->location.x);
    const auto y = static_cast<float>(1.0 - point->location.y);
    if (!finite(x) || !finite(y)) continue;
    // The first accepted joint sets all four edges; starting from the zeros would stretch the box
    // to the picture's corner.
    if (counted == 0) {
      min_x = max_x = x;
      min_y = max_y = y;
    } else {
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    confidence += point->confidence;
    ++counted;
  }
  // Fewer than four accepted joints give no box, which also keeps the division below from dividing
  // by zero.
  if (counted < 4) return std::nullopt;
  // The floor keeps a side above zero when the joints lie on one line. Confidences 0.5, 0.7, 0.9
  // and 0.9 sum to 3.0 and give 0.75.
  return face::HandBox{min_x, min_y, std::max(max_x - min_x, 0.0001f),
                       std::max(max_y - min_y, 0.0001f), confidence / static_cast<float>(counted)};
}

}  // namespace

face::Sighting read(const std::optional<std::vector<pv::FaceObservation>>& faces, bool landmarks,
                    const std::optional<std::vector<pv::HumanHandPoseObservationRef>>& hands) {
  face::Sighting sighting;
  // Absent face results are read as no faces, not as an error.
  for (const auto& o : faces.value_or(std::vector<pv::FaceObservation>{})) {
    const float c = o.confidence;
    const auto x = static_cast<float>(o.bounding_box.x);
    const auto y = static_cast<float>(o.bounding_box.y);
    const auto w = static_cast<float>(o.bounding_box.width);
    const auto h = static_cast<float>(o.bounding_box.height);
    // The negated comparisons also refuse a NaN confidence, and a box without area is dropped
    // together with its eyes.
    if (!finite(x) || !finite(y) || !finite(w) || !finite(h) || !(w > 0) || !(h > 0) ||
        !(c >= 0.5f)) {
      continue;
    }
    // Vision's y is the box's lower edge, so the top edge from above is 1 - y - h: y 0.5 with
    // height 0.2 gives 0.3.
    sighting.faces.push_back({x, 1 - y - h, w, h, c});
    if (!landmarks || !o.landmarks) continue;
    const auto left = six(region_points(o.landmarks->left_eye.get(), o.bounding_box));
    const auto right = six(region_points(o.landmarks->right_eye.get(), o.bounding_box));
    // A pair needs both eyes, so eyes can be shorter than faces and the same index need not mean
    // the same face.
    if (left && right) sighting.eyes.push_back({*left, *right});
  }
  if (hands) {
    std::size_t seen = 0;
    for (const auto& hand : *hands) {
      // Counts entries looked at, not boxes kept: a null or refused hand among the first two is
      // not replaced by a third.
      if (seen++ == 2) break;
      if (!hand) continue;
      if (auto box = hand_box(*hand)) sighting.hands.push_back(*box);
    }
  }
  return sighting;
}

// ---- VisionSegmenter ----

person::Result<VisionSegmenter> VisionSegmenter::create() {
  // Asked first, so that no request is made on a system that lacks the class.
  if (!pv::class_exists("VNGeneratePersonSegmentationRequest")) {
    return std::unexpected(Error::unsupported());
  }
  auto request = pv::make_person_segmentation_request();
  auto handler = pv::make_sequence_request_handler();
  if (!request || !handler) return std::unexpected(Error::unsupported());
  // read_mask accepts this format alone.
  request->set_output_pixel_format(cv::kPixelFormatOneComponent8);
  return VisionSegmenter(std::move(request), std::move(handler));
}

person::Result<void> VisionSegmenter::reset() {
  // The replacements are built before anything is changed, so a failed reset leaves the old
  // request and handler in place.
  auto fresh = create();
  if (!fresh) return std::unexpected(fresh.error());
  request_ = std::move(fresh->request_);
  handler_ = std::move(fresh->handler_);
  // The new request has not been given a level; keeping the old value would make apply_quality
  // skip setting it.
  last_quality_.reset();
  return {};
}

// An empty last_quality_ equals no level, so the first call after create or reset does write.
void VisionSegmenter::apply_quality(Quality quality) {
  // Written only on change: the request keeps its level between frames.
  if (last_quality_ == quality) return;
  request_->set_quality_level(level_for(quality));
  last_quality_ = quality;
}

template <typename Picture>
person::Result<Mask> VisionSegmenter::run(const Picture& picture, Quality quality) {
  apply_quality(quality);
  // The handler gets plain pointers; request_ keeps ownership, and the results are read from that
  // same object afterwards.
  pv::Request* const requests[] = {request_.get()};
  if (auto done = handler_->perform(requests, picture); !done) {
    return std::unexpected(Error::vision(done.error().localized_description));
  }
  return read_mask(request_->results());
}

person::Result<Mask> VisionSegmenter::segment(std::span<const std::uint8_t> bytes,
                                              Quality quality) {
  // Each call drains its own pool: the callers are long-lived workers that never open one.
  const platform::AutoreleasePool pool;
  // Taken before decoding, so the logged time covers decoding as well as the analysis.
  const auto start = std::chrono::steady_clock::now();
  auto image = decode(bytes);
  if (!image) return std::unexpected(image.error());
  auto mask = run(*image, quality);
  static const auto log = core::log::logger("orvanta_segmentation::vision");
  // Only a successful mask is timed, and the clock is read again only when debug logging is on.
  if (mask && log->should_log(spdlog::level::debug)) {
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    log->debug("Vision {}: {:.2f} ms", person::quality_name(quality), took.count());
  }
  return mask;
}

person::Result<Mask> VisionSegmenter::segment_frame(const core::VideoFrame& frame,
                                                    Quality quality) {
  // Declared first and so destroyed last, after the pixel buffer made below has been released.
  const platform::AutoreleasePool pool;
  auto buffer = pixel_buffer(frame);
  if (!buffer) return std::unexpected(buffer.error());
  return run(*buffer, quality);
}

// ---- VisionFaceDetector ----

person::Result<VisionFaceDetector> VisionFaceDetector::create() {
  if (!pv::class_exists("VNDetectFaceRectanglesRequest")) {
    return std::unexpected(Error::unsupported());
  }
  VisionFaceDetector detector;
  detector.faces_ = pv::make_face_rectangles_request();
  detector.landmarks_ = pv::make_face_landmarks_request();
  detector.hands_ = pv::make_hand_pose_request();
  detector.handler_ = pv::make_sequence_request_handler();
  // hands_ is left out of this check: without it the detector still finds faces and eyes.
  if (!detector.faces_ || !detector.landmarks_ || !detector.handler_) {
    return std::unexpected(Error::unsupported());
  }
  // Matches the two entries that read looks at.
  if (detector.hands_) detector.hands_->set_maximum_hand_count(2);
  return detector;
}

template <typename Picture>
person::Result<face::Sighting> VisionFaceDetector::run(const Picture& picture, bool hands,
                                                       bool landmarks) {
  std::vector<pv::Request*> requests;
  // One face request runs per call; the landmarks request stands in for the rectangles one because
  // its observations carry the face boxes too.
  requests.push_back(landmarks ? static_cast<pv::Request*>(landmarks_.get()) : faces_.get());
  // Asking for hands where there is no hand request gives an empty list, not an error.
  const bool with_hands = hands && hands_;
  if (with_hands) requests.push_back(hands_.get());
  if (auto done = handler_->perform(requests, picture); !done) {
    return std::unexpected(Error::vision(done.error().localized_description));
  }
  const auto no_hands = std::optional<std::vector<pv::HumanHandPoseObservationRef>>{};
  // Results are taken only from requests performed in this call, since one that was skipped may
  // still hold an earlier picture's, and hands_ may be null.
  return read(landmarks ? landmarks_->results() : faces_->results(), landmarks,
              with_hands ? hands_->results() : no_hands);
}

person::Result<face::Sighting> VisionFaceDetector::detect(std::span<const std::uint8_t> bytes,
                                                          bool hands, bool landmarks) {
  // Opened before decoding so that it outlives the image and the results read from it.
  const platform::AutoreleasePool pool;
  auto image = decode(bytes);
  if (!image) return std::unexpected(image.error());
  return run(*image, hands, landmarks);
}

person::Result<face::Sighting> VisionFaceDetector::detect_frame(const core::VideoFrame& frame,
                                                                bool hands, bool landmarks) {
  const platform::AutoreleasePool pool;
  // An incomplete frame is refused here, before the handler sees it, so it does not enter the
  // sequence.
  auto buffer = pixel_buffer(frame);
  if (!buffer) return std::unexpected(buffer.error());
  return run(*buffer, hands, landmarks);
}

}  // namespace orvanta::segmentation::vision
