// Vision analysis as the segmentation adapter calls it: person segmentation, face rectangles,
// face landmarks and hand pose requests, performed by a sequence request handler on a decoded
// image or a pixel buffer. Coordinates are normalized with the origin at the bottom-left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/platform/core_video.h"
#include "orvanta/platform/image_io.h"

namespace orvanta::platform::vision {

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localized_description;
};

inline constexpr std::string_view kErrorDomain = "com.apple.Vision";

// Whether a class of the object runtime exists on this system (a Vision release may lack one).
bool class_exists(std::string_view name);

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class Request {
 public:
  virtual ~Request() = default;
};

enum class QualityLevel : std::int64_t { Accurate = 0, Balanced = 1, Fast = 2 };

struct PixelBufferObservation {
  float confidence = 1;
  cv::PixelBufferRef pixel_buffer;
};

class GeneratePersonSegmentationRequest : public Request {
 public:
  virtual void set_quality_level(QualityLevel level) = 0;
  virtual QualityLevel quality_level() const = 0;
  virtual void set_output_pixel_format(std::uint32_t pixel_format) = 0;
  // None before a perform or after a failed one.
  virtual std::optional<std::vector<PixelBufferObservation>> results() const = 0;
};

// One landmark region: point_count() points at normalized_points(), each a share of the face's
// bounding box; normalized_points() may be empty while point_count() is not.
class FaceLandmarkRegion2D {
 public:
  virtual ~FaceLandmarkRegion2D() = default;
  virtual std::size_t point_count() const = 0;
  virtual std::span<const Point> normalized_points() const = 0;
};
using FaceLandmarkRegion2DRef = std::shared_ptr<const FaceLandmarkRegion2D>;

struct FaceLandmarks2D {
  FaceLandmarkRegion2DRef left_eye;   // may be none
  FaceLandmarkRegion2DRef right_eye;  // may be none
};

struct FaceObservation {
  float confidence = 0;
  Rect bounding_box;
  std::optional<FaceLandmarks2D> landmarks;  // only from a landmarks request
};

class DetectFaceRectanglesRequest : public Request {
 public:
  virtual std::optional<std::vector<FaceObservation>> results() const = 0;
};

class DetectFaceLandmarksRequest : public Request {
 public:
  virtual std::optional<std::vector<FaceObservation>> results() const = 0;
};

enum class HandJoint {
  Wrist,
  ThumbCMC,
  ThumbMP,
  ThumbIP,
  ThumbTip,
  IndexMCP,
  IndexPIP,
  IndexDIP,
  IndexTip,
  MiddleMCP,
  MiddlePIP,
  MiddleDIP,
  MiddleTip,
  RingMCP,
  RingPIP,
  RingDIP,
  RingTip,
  LittleMCP,
  LittlePIP,
  LittleDIP,
  LittleTip,
};

struct RecognizedPoint {
  Point location;
  float confidence = 0;
};

class HumanHandPoseObservation {
 public:
  virtual ~HumanHandPoseObservation() = default;
  virtual float confidence() const = 0;
  virtual std::expected<RecognizedPoint, Error> recognized_point(HandJoint joint) const = 0;
};
using HumanHandPoseObservationRef = std::shared_ptr<const HumanHandPoseObservation>;

class DetectHumanHandPoseRequest : public Request {
 public:
  virtual void set_maximum_hand_count(std::size_t count) = 0;
  virtual std::optional<std::vector<HumanHandPoseObservationRef>> results() const = 0;
};

// Each maker answers none when its class does not exist.
std::shared_ptr<GeneratePersonSegmentationRequest> make_person_segmentation_request();
std::shared_ptr<DetectFaceRectanglesRequest> make_face_rectangles_request();
std::shared_ptr<DetectFaceLandmarksRequest> make_face_landmarks_request();
std::shared_ptr<DetectHumanHandPoseRequest> make_hand_pose_request();

// Performs requests on a sequence of pictures; requests it saw before may carry state over.
class SequenceRequestHandler {
 public:
  virtual ~SequenceRequestHandler() = default;
  virtual std::expected<void, Error> perform(std::span<Request* const> requests,
                                             const image_io::ImageRef& image) = 0;
  virtual std::expected<void, Error> perform(std::span<Request* const> requests,
                                             const cv::PixelBufferRef& pixel_buffer) = 0;
};

std::unique_ptr<SequenceRequestHandler> make_sequence_request_handler();

}  // namespace orvanta::platform::vision
