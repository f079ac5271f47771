// Face records (what one face search found in one picture) and the face detector's interface.
// Coordinates are shares of the picture's width (x) and height (y) from the top-left corner.
#pragma once

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/core/frame.h"
#include "orvanta/segmentation/person.h"

namespace orvanta::segmentation::face {

struct FaceBox {
  float x = 0, y = 0, width = 0, height = 0, confidence = 0;
  bool operator==(const FaceBox&) const = default;
};

// The box around one hand's points; the same fields as a face box.
struct HandBox {
  float x = 0, y = 0, width = 0, height = 0, confidence = 0;
  bool operator==(const HandBox&) const = default;
};

// The outline of one eye: six points in the detector's order.
struct Eye {
  std::array<std::pair<float, float>, 6> points{};
  bool operator==(const Eye&) const = default;
};

struct EyePair {
  Eye left;
  Eye right;
  bool operator==(const EyePair&) const = default;
};

struct Sighting {
  std::vector<FaceBox> faces;
  std::vector<HandBox> hands;  // only when hands were asked for
  std::vector<EyePair> eyes;   // only when landmarks were asked for
  bool operator==(const Sighting&) const = default;
};

// Compact JSON, keys in the record's order; the reply body of a face request.
std::string write_sighting(const Sighting& sighting);
std::string write_face_box(const FaceBox& box);
std::string write_hand_box(const HandBox& box);
std::string write_eye(const Eye& eye);
std::string write_eye_pair(const EyePair& pair);

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  virtual person::Result<Sighting> detect(std::span<const std::uint8_t> bytes, bool hands,
                                          bool landmarks) = 0;
  virtual person::Result<Sighting> detect_frame(const core::VideoFrame& frame, bool hands,
                                                bool landmarks) = 0;
};

}  // namespace orvanta::segmentation::face
