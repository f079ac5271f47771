/*
 * Checks the filter that drops records holding unusable numbers: usable() is tried on single face
 * boxes, hand boxes and eye pairs, then clean_into() on whole sightings. Each refused record in
 * the first two tests has one bad value among good ones, so a failure points at the field that was
 * missed. The last test compares whole vectors, which holds the order and number of kept records
 * as well as their contents.
 */
#include "orvanta/engine/sighting.h"

#include <limits>

#include <gtest/gtest.h>

namespace orvanta::engine::sighting {
namespace {

using namespace segmentation::face;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Six distinct points near (x, y), reaching 0.05 to the right and 0.01 down. A NaN x makes all six
// x values NaN, which the cleaning test uses for its bad pair.
Eye eye_at(float x, float y) {
  Eye e;
  for (int i = 0; i < 6; ++i) e.points[i] = {x + 0.01f * i, y + 0.005f * (i % 3)};
  return e;
}

TEST(Sighting, BoxesWithAnUnusableValueAreDropped) {
  struct Case {
    const char* name;
    FaceBox box;
    bool kept;
  };
  // The bound is inclusive on both signs: exactly kMaxShare or -kMaxShare is kept, 1.001 times it
  // is not.
  const Case kCases[] = {
      {"inside the picture", {0.4f, 0.2f, 0.2f, 0.3f, 0.9f}, true},
      {"reaching past the edges", {-0.3f, 0.9f, 1.6f, 0.5f, 1.0f}, true},
      {"at the bound", {-kMaxShare, kMaxShare, kMaxShare, 0.1f, 0.5f}, true},
      {"NaN x", {kNaN, 0.2f, 0.2f, 0.3f, 0.9f}, false},
      {"NaN height", {0.4f, 0.2f, 0.2f, kNaN, 0.9f}, false},
      {"infinite width", {0.4f, 0.2f, kInf, 0.3f, 0.9f}, false},
      {"minus infinite y", {0.4f, -kInf, 0.2f, 0.3f, 0.9f}, false},
      {"absurdly large", {0.4f, 0.2f, 0.2f, 3e9f, 0.9f}, false},
      {"just past the bound", {0.4f, -kMaxShare * 1.001f, 0.2f, 0.3f, 0.9f}, false},
      {"NaN confidence", {0.4f, 0.2f, 0.2f, 0.3f, kNaN}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable(c.box), c.kept);
    const HandBox hand{c.box.x, c.box.y, c.box.width, c.box.height, c.box.confidence};
    EXPECT_EQ(usable(hand), c.kept);
  }
}

TEST(Sighting, AnEyePairWithOneBadPointIsDropped) {
  // 1e20 and -100 are finite, so a check for NaN and infinity alone would let them through.
  const float bad[] = {kNaN, kInf, -kInf, 1e20f, -100.0f};
  for (const float v : bad) {
    SCOPED_TRACE(v);
    for (int point = 0; point < 6; ++point) {
      for (const bool left : {true, false}) {
        for (const bool on_x : {true, false}) {
          EyePair pair{eye_at(0.3f, 0.4f), eye_at(0.5f, 0.4f)};
          auto& p = (left ? pair.left : pair.right).points[point];
          (on_x ? p.first : p.second) = v;
          ASSERT_FALSE(usable(pair)) << point << left << on_x;
        }
      }
    }
  }
  // The control: the same pair left untouched passes, so the refusals above come from the planted
  // value.
  EXPECT_TRUE(usable(EyePair{eye_at(0.3f, 0.4f), eye_at(0.5f, 0.4f)}));
}

TEST(Sighting, CleaningKeepsTheUsableRecordsInTheirOrder) {
  Sighting raw;
  // The bad face sits between two good ones, so closing the gap must not reorder them.
  raw.faces = {
      {0.1f, 0.1f, 0.2f, 0.2f, 1.0f}, {kNaN, 0, 0.1f, 0.1f, 1}, {0.5f, 0.1f, 0.3f, 0.3f, 0.7f}};
  raw.hands = {{0.2f, 0.6f, 0.1f, kInf, 1}, {0.2f, 0.6f, 0.1f, 0.2f, 1}};
  raw.eyes = {{eye_at(0.3f, 0.4f), eye_at(0.5f, 0.4f)}, {eye_at(kNaN, 0.4f), eye_at(0.5f, 0.4f)}};
  Sighting out;
  out.faces.resize(9);  // whatever the kept sighting held before is replaced
  clean_into(raw, out);
  EXPECT_EQ(out.faces, (std::vector<FaceBox>{raw.faces[0], raw.faces[2]}));
  EXPECT_EQ(out.hands, (std::vector<HandBox>{raw.hands[1]}));
  EXPECT_EQ(out.eyes, (std::vector<EyePair>{raw.eyes[0]}));
  clean_into(Sighting{}, out);
  EXPECT_EQ(out, Sighting{});
}

}  // namespace
}  // namespace orvanta::engine::sighting
