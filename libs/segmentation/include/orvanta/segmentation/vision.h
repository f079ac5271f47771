// The person segmenter and face detector on the system's Vision analysis. Each object keeps its
// requests and one sequence handler for its whole life, so consecutive calls form one sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/platform/core_video.h"
#include "orvanta/platform/image_io.h"
#include "orvanta/platform/vision.h"
#include "orvanta/segmentation/face.h"
#include "orvanta/segmentation/person.h"

namespace orvanta::segmentation::vision {

// Encoded pictures outside these lengths are refused before decoding.
inline constexpr std::size_t kMinPictureBytes = 4;
inline constexpr std::size_t kMaxPictureBytes = 8'388'608;
// Frames and masks above this many pixels are refused (4096 x 4096).
inline constexpr std::uint64_t kMaxPixels = 16'777'216;

class VisionSegmenter final : public person::PersonSegmenter {
 public:
  // Unsupported when the system has no person segmentation.
  static person::Result<VisionSegmenter> create();

  person::Result<void> reset() override;
  person::Result<Mask> segment(std::span<const std::uint8_t> bytes,
                               person::Quality quality) override;
  person::Result<Mask> segment_frame(const core::VideoFrame& frame,
                                     person::Quality quality) override;

 private:
  VisionSegmenter(std::shared_ptr<platform::vision::GeneratePersonSegmentationRequest> request,
                  std::unique_ptr<platform::vision::SequenceRequestHandler> handler)
      : request_(std::move(request)), handler_(std::move(handler)) {}

  void apply_quality(person::Quality quality);
  template <typename Picture>
  person::Result<Mask> run(const Picture& picture, person::Quality quality);

  std::shared_ptr<platform::vision::GeneratePersonSegmentationRequest> request_;
  std::unique_ptr<platform::vision::SequenceRequestHandler> handler_;
  std::optional<person::Quality> last_quality_;
};

class VisionFaceDetector final : public face::FaceDetector {
 public:
  // Unsupported when the system has no face detection.
  static person::Result<VisionFaceDetector> create();

  person::Result<face::Sighting> detect(std::span<const std::uint8_t> bytes, bool hands,
                                        bool landmarks) override;
  person::Result<face::Sighting> detect_frame(const core::VideoFrame& frame, bool hands,
                                              bool landmarks) override;

 private:
  VisionFaceDetector() = default;
  template <typename Picture>
  person::Result<face::Sighting> run(const Picture& picture, bool hands, bool landmarks);

  std::shared_ptr<platform::vision::DetectFaceRectanglesRequest> faces_;
  std::shared_ptr<platform::vision::DetectFaceLandmarksRequest> landmarks_;
  std::shared_ptr<platform::vision::DetectHumanHandPoseRequest> hands_;  // none on old systems
  std::unique_ptr<platform::vision::SequenceRequestHandler> handler_;
};

// The steps the two share, public so that their limits can be tested one by one.

// The picture at index 0 of the bytes.
person::Result<platform::image_io::ImageRef> decode(std::span<const std::uint8_t> bytes);

// A new BGRA pixel buffer holding the frame's pixels.
person::Result<platform::cv::PixelBufferRef> pixel_buffer(const core::VideoFrame& frame);

// The packed mask of the first observation of a person segmentation request's results.
person::Result<Mask> read_mask(
    const std::optional<std::vector<platform::vision::PixelBufferObservation>>& results);

// A landmark region's points in picture shares from the top-left; empty when it is unusable.
std::vector<std::pair<float, float>> region_points(
    const platform::vision::FaceLandmarkRegion2D* region, const platform::vision::Rect& box);

// The sighting in the requests' results (faces from the one that ran; eyes and hands when asked).
face::Sighting read(
    const std::optional<std::vector<platform::vision::FaceObservation>>& faces, bool landmarks,
    const std::optional<std::vector<platform::vision::HumanHandPoseObservationRef>>& hands);

}  // namespace orvanta::segmentation::vision
