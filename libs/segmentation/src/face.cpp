// The face records' JSON form: the reply body of a face request.
#include "orvanta/segmentation/face.h"

#include "orvanta/core/json_write.h"

namespace orvanta::segmentation::face {
namespace {

using core::json::Writer;

// Face and hand boxes share one form.
template <class Box>
void put_box(Writer& w, const Box& box) {
  w.begin_object();
  w.key("x").f32(box.x).key("y").f32(box.y);
  w.key("width").f32(box.width).key("height").f32(box.height);
  w.key("confidence").f32(box.confidence);
  w.end_object();
}

void put_eye(Writer& w, const Eye& eye) {
  w.begin_object().key("points").begin_array();
  for (const auto& [x, y] : eye.points) w.begin_array().f32(x).f32(y).end_array();
  w.end_array().end_object();
}

void put_eye_pair(Writer& w, const EyePair& pair) {
  w.begin_object();
  put_eye(w.key("left"), pair.left);
  put_eye(w.key("right"), pair.right);
  w.end_object();
}

template <class T>
void put_list(Writer& w, const std::vector<T>& items, void (*put)(Writer&, const T&)) {
  w.begin_array();
  for (const auto& item : items) put(w, item);
  w.end_array();
}

// Runs `put` on a fresh writer; `reserve` is a size guess that saves regrowing.
template <class T>
std::string written(const T& value, void (*put)(Writer&, const T&), std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  Writer w(out);
  put(w, value);
  return out;
}

// About the longest text of one box, eye pair: five or twelve numbers of up to 15 characters.
constexpr std::size_t kBoxBytes = 128;
constexpr std::size_t kEyeBytes = 256;

void put_sighting(Writer& w, const Sighting& s) {
  w.begin_object();
  put_list<FaceBox>(w.key("faces"), s.faces, &put_box<FaceBox>);
  put_list<HandBox>(w.key("hands"), s.hands, &put_box<HandBox>);
  put_list<EyePair>(w.key("eyes"), s.eyes, &put_eye_pair);
  w.end_object();
}

}  // namespace

std::string write_sighting(const Sighting& sighting) {
  const std::size_t guess = 40 + (sighting.faces.size() + sighting.hands.size()) * kBoxBytes +
                            sighting.eyes.size() * 2 * kEyeBytes;
  return written(sighting, &put_sighting, guess);
}

std::string write_face_box(const FaceBox& box) {
  return written(box, &put_box<FaceBox>, kBoxBytes);
}

std::string write_hand_box(const HandBox& box) {
  return written(box, &put_box<HandBox>, kBoxBytes);
}

std::string write_eye(const Eye& eye) {
  return written(eye, &put_eye, kEyeBytes);
}

std::string write_eye_pair(const EyePair& pair) {
  return written(pair, &put_eye_pair, 2 * kEyeBytes);
}

}  // namespace orvanta::segmentation::face
