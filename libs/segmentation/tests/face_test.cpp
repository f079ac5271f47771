/*
 * Pins the exact JSON text written for face and hand boxes, eyes, eye pairs and whole sightings,
 * so key order and number format are part of what is checked. Boxes and a single eye are compared
 * with literal strings; the longer texts are then joined from the output of those same writers,
 * which ties nesting and order to parts tested on their own. Parsing some results with
 * nlohmann::json shows that the text is also valid JSON holding the same numbers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "orvanta/segmentation/face.h"

namespace orvanta::segmentation::face {
namespace {

// Steps of 0.125 are exact in binary, so comparisons need no tolerance. Base 0.25 gives x from
// 0.25 to 0.875, with y at 0.75 throughout.
Eye eye_from(float base) {
  Eye eye;
  for (int i = 0; i < 6; ++i) {
    eye.points[i] = {base + 0.125f * static_cast<float>(i), 1.0f - base};
  }
  return eye;
}

TEST(FaceJson, EmptySightingWritesEveryList) {
  EXPECT_EQ(write_sighting(Sighting{}), R"({"faces":[],"hands":[],"eyes":[]})");
}

TEST(FaceJson, BoxesShareOneForm) {
  EXPECT_EQ(write_face_box({0.25f, 0.1f, 0.5f, 0.6f, 1.0f}),
            R"({"x":0.25,"y":0.1,"width":0.5,"height":0.6,"confidence":1.0})");
  struct Case {
    float x, y, width, height, confidence;
    const char* text;
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Whole numbers keep a ".0", values outside 0 to 1 are not clamped, and NaN and both infinities
  // become null because JSON has no number for them.
  const Case cases[] = {
      {0, 0, 1, 1, 0, R"({"x":0.0,"y":0.0,"width":1.0,"height":1.0,"confidence":0.0})"},
      {-0.05f, 1.2f, 0.33333334f, 1e-7f, 0.9f,
       R"({"x":-0.05,"y":1.2,"width":0.33333334,"height":1.0e-7,"confidence":0.9})"},
      {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 0.5f, 0.5f,
       R"({"x":null,"y":null,"width":null,"height":0.5,"confidence":0.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_face_box({c.x, c.y, c.width, c.height, c.confidence}), c.text);
    EXPECT_EQ(write_hand_box({c.x, c.y, c.width, c.height, c.confidence}), c.text);
  }
}

TEST(FaceJson, EyeHasSixPairsAndLeftComesFirst) {
  const Eye left = eye_from(0.25f);
  EXPECT_EQ(write_eye(left),
            R"({"points":[[0.25,0.75],[0.375,0.75],[0.5,0.75],[0.625,0.75],[0.75,0.75],)"
            R"([0.875,0.75]]})");

  const EyePair pair{left, eye_from(0.5f)};
  const std::string text = write_eye_pair(pair);
  EXPECT_EQ(text,
            R"({"left":)" + write_eye(pair.left) + R"(,"right":)" + write_eye(pair.right) + "}");
  const auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed["right"]["points"].size(), 6u);
  // The last x is 0.5 + 5 * 0.125 = 1.125, past the picture's edge and still written as it is.
  EXPECT_EQ(parsed["right"]["points"][5], nlohmann::json({1.125, 0.5}));
}

TEST(FaceJson, SightingKeepsTheDetectorsOrder) {
  Sighting s;
  s.faces = {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.5f, 0.5f, 0.25f, 0.25f, 1.0f}};
  s.hands = {{0.0f, 0.5f, 0.125f, 0.25f, 0.75f}};
  s.eyes = {{eye_from(0.0f), eye_from(0.25f)}};
  const std::string text = write_sighting(s);
  EXPECT_EQ(text, R"({"faces":[)" + write_face_box(s.faces[0]) + "," + write_face_box(s.faces[1]) +
                      R"(],"hands":[)" + write_hand_box(s.hands[0]) + R"(],"eyes":[)" +
                      write_eye_pair(s.eyes[0]) + "]}");
  // What the page reads: plain JSON with the same numbers.
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["faces"][1]["confidence"], 1.0);
  EXPECT_EQ(parsed["hands"][0]["height"], 0.25);
  EXPECT_EQ(parsed["eyes"][0]["left"]["points"][0], nlohmann::json({0.0, 1.0}));
}

}  // namespace
}  // namespace orvanta::segmentation::face
