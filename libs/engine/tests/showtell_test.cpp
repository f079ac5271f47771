/*
 * Feeds hand and face boxes with made-up microsecond times to `ShowTell::observe` and checks the
 * focus that comes out. A first sighting of a held-up hand sets an anchor and a start time, and a
 * later one near that anchor, at least 0.7 s on, sets the focus. The focus then follows the hands
 * beyond a dead zone, and a sighting without held hands more than 0.8 s after the last held one
 * drops it. State carries over between calls, so each case starts from a new `ShowTell` and its
 * sightings must keep their order. The last test passes the focus to an `AutoFramer` and steps it
 * until the view settles.
 */
#include "orvanta/engine/showtell.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta::engine::showtell {
namespace {

using autoframe::Focus;
using segmentation::face::FaceBox;
using segmentation::face::HandBox;

// Boxes are left, top, width and height as fractions of the picture, with y growing downwards. The
// fifth value is the same for every face, so no case here turns on it.
FaceBox face(float x, float y, float w, float h) {
  return {x, y, w, h, 0.9f};
}
HandBox hand(float x, float y, float w, float h) {
  return {x, y, w, h, 0.8f};
}

// Returns nothing because `ASSERT_TRUE` needs a void function. A failed assert leaves only this
// helper, which keeps the empty focus from being read, while the calling test runs on.
void expect_focus_near(const std::optional<Focus>& got, const Focus& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(got->cx, want.cx, 1e-6f);
  EXPECT_NEAR(got->cy, want.cy, 1e-6f);
  EXPECT_NEAR(got->width, want.width, 1e-6f);
  EXPECT_NEAR(got->height, want.height, 1e-6f);
}

// The worked example: a face, and a hand held up beside and below it.
const FaceBox kFaces[] = {face(0.4f, 0.2f, 0.2f, 0.3f)};
const HandBox kHands[] = {hand(0.1f, 0.5f, 0.2f, 0.2f)};
// The hand's centre is (0.2, 0.6) and its sides of 0.2 spread 2.6 times to 0.52. The centre then
// rises by 0.15 * 0.52 = 0.078, from 0.6 to 0.522.
const Focus kFocus{0.2f, 0.522f, 0.52f, 0.52f};
constexpr std::uint64_t kHold = 700'000;

// A detector whose focus was set at `at` from the worked example's hand.
ShowTell focused(std::uint64_t at) {
  // Two sightings are needed: the first starts the wait and the second ends it exactly on the hold
  // time. `at` must be at least `kHold`, or the unsigned subtraction wraps.
  ShowTell show;
  show.observe(kHands, kFaces, at - kHold);
  show.observe(kHands, kFaces, at);
  return show;
}

TEST(ShowTellHold, FocusOnceTheHandsRestForTheHoldTime) {
  struct Case {
    const char* name;
    std::uint64_t first, second;
    bool focus;
  };
  // The wait is measured between sightings, so two that lie 8 s apart are enough. In the last case
  // time runs backwards: a plain unsigned 0 - 1'000'000 would wrap to a huge wait and set a focus
  // at once.
  const Case kCases[] = {
      {"just short of 0.7 s", 1'000'000, 1'699'999, false},
      {"exactly 0.7 s", 1'000'000, 1'700'000, true},
      {"much later", 1'000'000, 9'000'000, true},
      {"the same sighting time", 1'000'000, 1'000'000, false},
      {"timestamp back to 0", 1'000'000, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ShowTell show;
    show.observe(kHands, kFaces, c.first);
    EXPECT_EQ(show.anchor, (Anchor{0.2f, 0.6f}));
    EXPECT_EQ(show.since, c.first);
    show.observe(kHands, kFaces, c.second);
    // Resting hands keep their anchor and start time while they wait.
    EXPECT_EQ(show.anchor, (Anchor{0.2f, 0.6f}));
    EXPECT_EQ(show.since, c.first);
    if (c.focus) {
      expect_focus_near(show.focus, kFocus);
      EXPECT_EQ(show.last_seen, c.second);
    } else {
      // The last-seen time stays empty while the hands are only waiting; it is filled once there
      // is a focus to keep alive.
      EXPECT_FALSE(show.focus.has_value());
      EXPECT_FALSE(show.last_seen.has_value());
    }
  }
}

TEST(ShowTellHold, WhichHandsAreHeldUp) {
  struct Case {
    const char* name;
    std::vector<FaceBox> faces;
    HandBox hand;
    bool held;
  };
  const std::vector<FaceBox> one(std::begin(kFaces), std::end(kFaces));
  // With a face 0.3 tall, a hand's longer side is measured against 0.15: 0.14 by 0.1 fails and
  // 0.16 by 0.05 passes. The reach ends between centres at 0.95 and 1.0. Without a face the height
  // alone decides, since 0.2 by 0.1 fails although it is wide, and a centre at 0.7 passes where
  // 0.75 does not.
  const Case kCases[] = {
      {"beside and below the face", one, hand(0.1f, 0.5f, 0.2f, 0.2f), true},
      {"on the face", one, hand(0.42f, 0.27f, 0.16f, 0.16f), false},
      {"beside the face, level with it", one, hand(0.65f, 0.25f, 0.16f, 0.16f), true},
      {"below the reach", one, hand(0.1f, 0.9f, 0.2f, 0.2f), false},
      {"low but within reach", one, hand(0.1f, 0.85f, 0.2f, 0.2f), true},
      {"smaller than half the face", one, hand(0.1f, 0.5f, 0.14f, 0.1f), false},
      {"wide enough though short", one, hand(0.1f, 0.5f, 0.16f, 0.05f), true},
      {"no face, 0.1 tall", {}, hand(0.4f, 0.3f, 0.2f, 0.1f), false},
      {"no face, 0.12 tall, centre at 0.7", {}, hand(0.4f, 0.64f, 0.2f, 0.12f), true},
      {"no face, centre on the desk", {}, hand(0.4f, 0.69f, 0.2f, 0.12f), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ShowTell show;
    const HandBox hands[] = {c.hand};
    show.observe(hands, c.faces, 0);
    show.observe(hands, c.faces, kHold);
    EXPECT_EQ(show.focus.has_value(), c.held);
    // A hand that isn't held up must not even start a wait, so the anchor stays empty too.
    EXPECT_EQ(show.anchor.has_value(), c.held);
  }
}

TEST(ShowTellHold, FocusSurroundsOnlyTheHeldHands) {
  // The middle hand's centre (0.53, 0.33) lies on the face. Were it counted, the box would start
  // at 0.25 instead of 0.5 and the focus would be much taller.
  const HandBox hands[] = {
      hand(0.1f, 0.5f, 0.2f, 0.2f),
      hand(0.45f, 0.25f, 0.16f, 0.16f),  // on the face: left out
      hand(0.7f, 0.55f, 0.2f, 0.2f),
  };
  ShowTell show;
  show.observe(hands, kFaces, 0);
  show.observe(hands, kFaces, kHold);
  // Box 0.1..0.9 by 0.5..0.75, spread 2.6 times, raised by 0.15 of its height.
  expect_focus_near(show.focus, {0.5f, 0.5275f, 2.08f, 0.65f});
}

TEST(ShowTellHold, MovingHandsRestartTheWait) {
  struct Case {
    const char* name;
    std::vector<FaceBox> faces;
    HandBox from, to;
    bool restarts;
  };
  const std::vector<FaceBox> one(std::begin(kFaces), std::end(kFaces));
  // Resting is moving less than 0.35 face heights (0.105 here), or 0.07 without a face.
  const Case kCases[] = {
      {"0.3 face heights across", one, hand(0.1f, 0.5f, 0.2f, 0.2f), hand(0.19f, 0.5f, 0.2f, 0.2f),
       false},
      {"0.4 face heights across", one, hand(0.1f, 0.5f, 0.2f, 0.2f), hand(0.22f, 0.5f, 0.2f, 0.2f),
       true},
      {"0.3 face heights down", one, hand(0.1f, 0.5f, 0.2f, 0.2f), hand(0.1f, 0.59f, 0.2f, 0.2f),
       false},
      {"0.4 face heights up", one, hand(0.1f, 0.5f, 0.2f, 0.2f), hand(0.1f, 0.38f, 0.2f, 0.2f),
       true},
      {"no face, 0.05 across",
       {},
       hand(0.4f, 0.3f, 0.2f, 0.2f),
       hand(0.45f, 0.3f, 0.2f, 0.2f),
       false},
      {"no face, 0.09 across",
       {},
       hand(0.4f, 0.3f, 0.2f, 0.2f),
       hand(0.49f, 0.3f, 0.2f, 0.2f),
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const HandBox from[] = {c.from};
    const HandBox to[] = {c.to};
    ShowTell show;
    show.observe(from, c.faces, 0);
    show.observe(to, c.faces, 350'000);
    // A move that is too large starts the wait again at the sighting that saw it, not at the one
    // before.
    EXPECT_EQ(show.since, c.restarts ? 350'000u : 0u);
    show.observe(to, c.faces, kHold);
    EXPECT_EQ(show.focus.has_value(), !c.restarts);
    // After a restart at 0.35 s the sighting at 0.7 s has waited only half the hold time, so the
    // focus comes at 1.05 s. Cases without a restart have theirs already and keep it.
    show.observe(to, c.faces, 350'000 + kHold);
    EXPECT_TRUE(show.focus.has_value());
  }
}

TEST(ShowTellRelease, FocusStaysFor0Point8SecondsAfterTheLastHeldSighting) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> held_again;
    std::vector<HandBox> lowered;  // the hands of the sighting that finds none held
    std::uint64_t at;
    bool keeps;
  };
  constexpr std::uint64_t kSet = 2'000'000;
  // The 0.8 s run from the last held sighting, not from when the focus was set: held again at 2.5
  // s, it still stands at 3.3 s. Time 0 lies before that sighting, and an unsigned difference that
  // wrapped would drop the focus.
  const Case kCases[] = {
      {"0.8 s later", std::nullopt, {}, kSet + 800'000, true},
      {"a microsecond more", std::nullopt, {}, kSet + 800'001, false},
      {"held again in between", kSet + 500'000, {}, kSet + 1'300'000, true},
      {"a hand on the desk is no held hand",
       std::nullopt,
       {hand(0.1f, 0.9f, 0.2f, 0.2f)},
       kSet + 900'000,
       false},
      {"timestamp back to 0", std::nullopt, {}, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ShowTell show = focused(kSet);
    ASSERT_TRUE(show.focus.has_value());
    if (c.held_again) show.observe(kHands, kFaces, *c.held_again);
    show.observe(c.lowered, kFaces, c.at);
    EXPECT_EQ(show.focus.has_value(), c.keeps);
    // The anchor and start time go at the first sighting without a held hand, even while the focus
    // stays on.
    EXPECT_FALSE(show.anchor.has_value());
    EXPECT_FALSE(show.since.has_value());
  }
}

TEST(ShowTellRelease, AFocusWaitsForRestingHandsAgainOnceDropped) {
  ShowTell show = focused(kHold);
  show.observe({}, kFaces, kHold + 900'000);
  ASSERT_FALSE(show.focus.has_value());
  // The old focus gives no head start: hands back at 1.7 s wait the full hold time, until 2.4 s.
  show.observe(kHands, kFaces, kHold + 1'000'000);
  EXPECT_FALSE(show.focus.has_value());
  show.observe(kHands, kFaces, kHold + 1'000'000 + kHold);
  expect_focus_near(show.focus, kFocus);
}

TEST(ShowTellHold, OfEqualFacesTheLaterIsTheReference) {
  const FaceBox left = face(0.1f, 0.1f, 0.2f, 0.3f);
  const FaceBox right = face(0.6f, 0.1f, 0.2f, 0.3f);
  const FaceBox shorter = face(0.6f, 0.1f, 0.2f, 0.29f);
  // The hand's centre is (0.7, 0.25). Measured against `right` it is on the face and not held;
  // measured against `left` it is beside the face and held. The result therefore shows which face
  // was used, and that a hand on another face still counts.
  const HandBox on_right[] = {hand(0.62f, 0.17f, 0.16f, 0.16f)};  // its centre is on `right`
  struct Case {
    const char* name;
    std::vector<FaceBox> faces;
    bool held;
  };
  const Case kCases[] = {
      {"right face last", {left, right}, false},
      {"right face first", {right, left}, true},
      {"a shorter face last", {left, shorter}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ShowTell show;
    show.observe(on_right, c.faces, 0);
    show.observe(on_right, c.faces, kHold);
    EXPECT_EQ(show.focus.has_value(), c.held);
  }
}

TEST(ShowTellFollow, FocusMovesOnlyBeyondItsDeadZone) {
  struct Case {
    const char* name;
    HandBox moved;
    bool moves;
  };
  // The focus is 0.52 x 0.52: 12% of it is 0.0624, 24% of its height 0.1248.
  const Case kCases[] = {
      {"10% of the width across", hand(0.152f, 0.5f, 0.2f, 0.2f), false},
      {"15% of the width across", hand(0.178f, 0.5f, 0.2f, 0.2f), true},
      {"10% of the height down", hand(0.1f, 0.552f, 0.2f, 0.2f), false},
      {"15% of the height up", hand(0.1f, 0.422f, 0.2f, 0.2f), true},
      {"20% taller", hand(0.1f, 0.48f, 0.2f, 0.24f), false},
      {"30% taller", hand(0.1f, 0.47f, 0.2f, 0.26f), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const HandBox moved[] = {c.moved};
    // A fresh detector that sees only the moved hand gives the focus to expect: past the dead zone
    // the focus takes that place in full, not just the part beyond the limit.
    ShowTell alone;
    alone.observe(moved, kFaces, 0);
    alone.observe(moved, kFaces, kHold);
    ASSERT_TRUE(alone.focus.has_value());

    ShowTell show = focused(kHold);
    const std::optional<Focus> before = show.focus;
    show.observe(moved, kFaces, 1'000'000);
    EXPECT_EQ(show.focus, c.moves ? alone.focus : before);
    // A focus that stays put inside its dead zone still counts as seen, so its release time starts
    // again.
    EXPECT_EQ(show.last_seen, 1'000'000u);
  }
}

TEST(ShowTellFraming, TheFramerZoomsOntoTheFocusNoCloserThan2Point2) {
  struct Case {
    const char* name;
    FaceBox face;
    HandBox hand;
    autoframe::View want;
  };
  // The first view is 0.52 wide, so its centre can't go left of 0.26 without leaving the picture,
  // although the focus is at 0.2. In the second the focus is only 0.156 wide and the smallest view
  // size takes over; its centre is 0.43 - 0.15 * 0.156 = 0.4066.
  const Case kCases[] = {
      {"the worked example", kFaces[0], kHands[0], {0.26f, 0.522f, 0.52f}},
      {"a small object by a small face",
       face(0.45f, 0.2f, 0.06f, 0.1f),
       hand(0.3f, 0.4f, 0.06f, 0.06f),
       {0.33f, 0.4066f, autoframe::kMinSize}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const FaceBox faces[] = {c.face};
    const HandBox hands[] = {c.hand};
    ShowTell show;
    show.observe(hands, faces, 0);
    show.observe(hands, faces, kHold);
    ASSERT_TRUE(show.focus.has_value());

    autoframe::AutoFramer framer;
    core::Framing f;
    // Ten seconds in steps of about a thirtieth of a second give the view time to come to rest
    // before it is compared.
    for (std::uint64_t t = kHold; t < kHold + 10'000'000; t += 33'333) {
      framer.focus = show.focus;
      framer.manual = true;  // auto-frame off: show-and-tell alone moves the picture
      f = framer.step(core::Framing{}, 1280, 720, 1280, 720, t);
    }
    ASSERT_TRUE(framer.view.has_value());
    EXPECT_NEAR(framer.view->cx, c.want.cx, 1e-5f);
    EXPECT_NEAR(framer.view->cy, c.want.cy, 1e-5f);
    EXPECT_NEAR(framer.view->size, c.want.size, 1e-5f);
    EXPECT_LE(f.zoom, 2.2f + 1e-5f);
  }
}

}  // namespace
}  // namespace orvanta::engine::showtell
