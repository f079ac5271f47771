// Test control of the Vision stand-in: which classes exist, what the requests find, and what
// the last perform was asked to look at. A failing perform is scripted with
// fail_call("VNSequenceRequestHandler.perform", code); its description is the system's generic
// sentence for that code (perform_error_text).
// Also counted: "NSClassFromString", "VNGeneratePersonSegmentationRequest.setQualityLevel";
// image sources fail with "CGImageSourceCreateWithData" and "CGImageSourceCreateImageAtIndex".
// Live kinds: "vision_request", "sequence_request_handler", "image_source", "image", the masks
// as "pixel_buffer", and "autoreleased_object": what each perform leaves in the calling thread's
// innermost autorelease pool (kept until the thread ends when it has none open).
// After sim::reset() every class exists, and the requests answer what the picture shows of the
// synthetic camera's figure (sim/scene_control.h), found from its colours as the real framework
// finds a person from pixels: the person mask is the figure's silhouette at Vision's own
// resolution for the quality level; the face is the figure's face box with, from a landmarks
// request, six points for each eye (Vision's leftEye is the person's own left eye, on the
// picture's right); no hand is found. A picture without the figure (an empty room) gives no face
// and a mask of zeros. A scripted answer (set_mask, set_faces, set_hands) replaces the default
// until the next reset.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/platform/core_video.h"
#include "orvanta/platform/vision.h"

namespace orvanta::platform::sim::vision {

using platform::vision::HandJoint;
using platform::vision::Point;
using platform::vision::QualityLevel;
using platform::vision::Rect;

// Classes that class_exists() denies and whose requests cannot be made.
void set_missing_classes(std::vector<std::string> names);

struct MaskScript {
  enum class Results { Masks, None, Empty };
  Results results = Results::Masks;
  // 0 x 0: the size Vision picks for the quality level (long side 256, 512 or 1024).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = cv::kPixelFormatOneComponent8;
  std::size_t bytes_per_row = 0;  // 0: the width padded to 64 bytes
  bool no_memory = false;         // a buffer whose base address stays null
  // width x height bytes, rows packed; empty: the figure's silhouette in the picture, 255 on 0.
  std::vector<std::uint8_t> bytes = {};
};
void set_mask(MaskScript script);

struct RegionScript {
  std::vector<Point> points = {};
  std::optional<std::size_t> point_count = std::nullopt;  // default: points.size()
};

struct FaceScript {
  float confidence = 1;
  Rect box = {};
  bool has_landmarks = true;
  std::optional<RegionScript> left_eye = std::nullopt;
  std::optional<RegionScript> right_eye = std::nullopt;
};
// Replaces the faces found in the picture; an empty list: no face.
void set_faces(std::vector<FaceScript> faces);

struct JointScript {
  HandJoint joint = HandJoint::Wrist;
  Point location;
  float confidence = 1;
};

// A hand's joints; joints not listed answer an error when asked for.
struct HandScript {
  std::vector<JointScript> joints = {};
  float confidence = 1;
};
void set_hands(std::vector<HandScript> hands);

// What the last perform looked at.
struct PerformRecord {
  int performs = 0;                   // since reset
  std::vector<std::string> requests;  // class names, in the order given
  bool on_pixel_buffer = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // the pixel buffer's pixels, packed (pixel-buffer performs)
  std::optional<QualityLevel> quality;
  std::size_t maximum_hand_count = 0;
};
PerformRecord last_perform();

// Mask buffers handed out and still locked now.
int mask_locks_held();

std::string perform_error_text(std::int64_t code);

// A perform scripted with this status (fail_call("VNSequenceRequestHandler.perform", ...))
// throws, as an exception of the framework escaping the call would.
inline constexpr std::int32_t kRaiseException = INT32_MIN + 1;

// A framework that does not answer: the next `count` calls that reach a held gate wait there
// until it is released; calls after them pass. Creation holds the making of a sequence request
// handler (so a segmenter's or detector's creation never returns), Perform holds performs.
// sim::reset() releases every gate.
enum class Gate { Creation, Perform };
void hold(Gate gate, int count = INT_MAX);
void release(Gate gate);
// Calls waiting at the gate now.
int held(Gate gate);

}  // namespace orvanta::platform::sim::vision
