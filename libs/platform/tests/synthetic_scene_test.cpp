// The synthetic camera's figure and what the stand-in's Vision sees of it, read through the real
// Vision adapter: the silhouette covers the figure and not the wall, the face box holds both eyes,
// the eyes come out where they were drawn and as the adapter names them, for camera frames and
// for JPEGs alike; an empty room shows nothing; a scripted answer still wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/core/frame.h"
#include "orvanta/platform/sim/control.h"
#include "orvanta/platform/sim/image_io_control.h"
#include "orvanta/platform/sim/scene_control.h"
#include "orvanta/platform/sim/vision_control.h"
#include "orvanta/segmentation/vision.h"

namespace orvanta::platform {
namespace {

namespace seg = segmentation;
namespace scene = sim::scene;
using seg::face::Eye;
using seg::face::Sighting;
using seg::person::Quality;

constexpr std::uint32_t kW = 1280;
constexpr std::uint32_t kH = 720;

// Frames spread over the figure's slow periods: swayed either way, near and far.
constexpr std::uint64_t kInstants[] = {0, 47, 133, 270, 401, 999, 4321};

core::VideoFrame camera_frame(std::uint64_t n, bool figure = true) {
  core::VideoFrame f = core::VideoFrame::new_bgra(kW, kH, 0);
  const std::vector<std::uint8_t> bytes = scene::frame(kW, kH, n, figure);
  f.data.assign(bytes.begin(), bytes.end());
  return f;
}

std::vector<std::uint8_t> rgba_of(const std::vector<std::uint8_t>& bgra) {
  std::vector<std::uint8_t> rgba(bgra);
  for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  return rgba;
}

std::vector<std::uint8_t> jpeg_of(std::uint64_t n, bool figure = true) {
  return sim::image_io::encode_jpeg(rgba_of(scene::frame(kW, kH, n, figure)), kW, kH, 80);
}

// The drawn picture's own word on a pixel: the wall and the bar never have red above blue by 20.
bool figure_colour(std::span<const std::uint8_t> bgra, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * kW + x) * 4];
  return p[2] - p[0] >= 20;
}

class SyntheticScene : public testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }

  seg::vision::VisionSegmenter segmenter_ =
      std::move(seg::vision::VisionSegmenter::create().value());
  seg::vision::VisionFaceDetector detector_ =
      std::move(seg::vision::VisionFaceDetector::create().value());
};

struct Centre {
  double x = 0, y = 0, width = 0, height = 0;
};

// An eye's middle and extent in picture pixels, whatever order its points come in.
Centre measure(const Eye& eye) {
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (const auto& [x, y] : eye.points) {
    x0 = std::min<double>(x0, x * kW), x1 = std::max<double>(x1, x * kW);
    y0 = std::min<double>(y0, y * kH), y1 = std::max<double>(y1, y * kH);
  }
  return {(x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0};
}

// Holds a sighting against the figure drawn in frame n; `slack` is how far (pixels) an edge may
// be from where it was drawn.
void expect_sighting_of_figure(const Sighting& seen, std::uint64_t n, double slack) {
  const scene::Figure drawn = scene::figure(kW, kH, n);
  ASSERT_EQ(seen.faces.size(), 1u);
  const auto& f = seen.faces[0];
  EXPECT_GE(f.confidence, 0.5f);
  const double left = f.x * kW, top = f.y * kH;
  const double right = (f.x + f.width) * kW, bottom = (f.y + f.height) * kH;
  EXPECT_NEAR(left, drawn.face_left, slack);
  EXPECT_NEAR(right, drawn.face_right, slack);
  EXPECT_NEAR(top, drawn.face_top, slack);
  EXPECT_NEAR(bottom, drawn.face_bottom, slack);
  ASSERT_EQ(seen.eyes.size(), 1u);
  // Vision's left eye is the person's own: the one on the picture's right.
  const std::pair<const Eye*, const scene::Figure::Eye*> eyes[] = {
      {&seen.eyes[0].left, &drawn.picture_right_eye},
      {&seen.eyes[0].right, &drawn.picture_left_eye},
  };
  for (const auto& [eye, want] : eyes) {
    for (const auto& [x, y] : eye->points) {
      EXPECT_GE(x * kW, left);
      EXPECT_LE(x * kW, right);
      EXPECT_GE(y * kH, top);
      EXPECT_LE(y * kH, bottom);
    }
    const Centre got = measure(*eye);
    EXPECT_NEAR(got.x, want->x, 2.0);
    EXPECT_NEAR(got.y, want->y, 2.0);
    EXPECT_NEAR(got.width, 2 * want->half_width, slack);
    // Open enough for eye contact: its lids are well apart.
    EXPECT_GT(got.height, want->half_height);
  }
  EXPECT_LT(measure(seen.eyes[0].right).x, measure(seen.eyes[0].left).x);
}

// Holds a mask against the drawn picture: on each row, inside the row's figure-coloured stretch
// is the person and outside it the wall. Within `edge` picture pixels of a stretch's end, or of
// where the stretch changes from row to row, the answer is left to the mask's own resolution
// (and a JPEG's blur), as it is on the few rows where the stretch is too thin to tell from
// noise (the crown of the head).
void expect_mask_of_figure(const seg::Mask& mask, std::span<const std::uint8_t> bgra,
                           std::uint64_t n, double edge) {
  ASSERT_EQ(mask.data.size(), std::size_t{mask.width} * mask.height);
  struct Stretch {
    double first = 0, end = 0;
  };
  std::vector<std::optional<Stretch>> rows(kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x + 1 < kW; ++x) {
      if (figure_colour(bgra, x, y) && figure_colour(bgra, x + 1, y)) {
        if (!rows[y]) rows[y] = Stretch{static_cast<double>(x), 0};
        rows[y]->end = x + 2;
      }
    }
  }
  const auto nearby = [&](double y, auto&& each) {
    const auto e = static_cast<int>(edge);
    for (const int dy : {-e, 0, e}) {
      if (!each(rows[static_cast<std::size_t>(
              std::clamp(static_cast<int>(y) + dy, 0, static_cast<int>(kH) - 1))])) {
        return false;
      }
    }
    return true;
  };
  std::size_t person = 0;
  for (std::uint32_t my = 0; my < mask.height; ++my) {
    const auto y = static_cast<std::uint32_t>((my + 0.5) * kH / mask.height);
    for (std::uint32_t mx = 0; mx < mask.width; ++mx) {
      const double x = (mx + 0.5) * kW / mask.width;
      const std::uint8_t m = mask.data[std::size_t{my} * mask.width + mx];
      person += m == 255;
      const bool wall = nearby(y, [&](const std::optional<Stretch>& r) {
        return !r || x < r->first - edge || x > r->end + edge;
      });
      const bool figure = nearby(y, [&](const std::optional<Stretch>& r) {
        return r && r->end - r->first >= 32 && x > r->first + edge && x < r->end - edge;
      });
      if (wall) {
        ASSERT_EQ(m, 0) << "wall at " << x << ", " << y;
      } else if (figure) {
        ASSERT_EQ(m, 255) << "figure at " << x << ", " << y;
      }
    }
  }
  // The eyes are not figure-coloured, yet they are the person.
  const scene::Figure drawn = scene::figure(kW, kH, n);
  for (const auto& eye : {drawn.picture_left_eye, drawn.picture_right_eye}) {
    const auto mx = static_cast<std::size_t>(eye.x * mask.width / kW);
    const auto my = static_cast<std::size_t>(eye.y * mask.height / kH);
    EXPECT_EQ(mask.data[my * mask.width + mx], 255);
  }
  EXPECT_GT(person, mask.data.size() / 10);  // a person, not a sliver
}

TEST_F(SyntheticScene, CameraFramesShowTheFigureToTheAdapter) {
  for (const std::uint64_t n : kInstants) {
    SCOPED_TRACE(n);
    const auto frame = camera_frame(n);
    const auto seen = detector_.detect_frame(frame, true, true);
    ASSERT_TRUE(seen);
    expect_sighting_of_figure(*seen, n, 5.0);
    EXPECT_TRUE(seen->hands.empty());
    const auto mask = segmenter_.segment_frame(frame, Quality::Balanced);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, 512u);
    EXPECT_EQ(mask->height, 288u);
    expect_mask_of_figure(*mask, frame.data, n, 3.0);
  }
}

TEST_F(SyntheticScene, FaceSearchWithoutLandmarksGivesTheFaceAlone) {
  const auto seen = detector_.detect_frame(camera_frame(270), false, false);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->faces.size(), 1u);
  EXPECT_TRUE(seen->eyes.empty());
  EXPECT_TRUE(seen->hands.empty());
}

TEST_F(SyntheticScene, JpegOfAFrameShowsTheFigureThroughNoise) {
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{401}, std::uint64_t{999}}) {
    SCOPED_TRACE(n);
    const auto jpeg = jpeg_of(n);
    const auto seen = detector_.detect(jpeg, false, true);
    ASSERT_TRUE(seen);
    expect_sighting_of_figure(*seen, n, 6.0);
    const auto mask = segmenter_.segment(jpeg, Quality::Accurate);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, 1024u);
    expect_mask_of_figure(*mask, scene::frame(kW, kH, n), n, 8.0);
  }
}

TEST_F(SyntheticScene, EmptyRoomShowsNoFaceAndNoPerson) {
  struct Case {
    const char* name;
    std::function<seg::person::Result<Sighting>()> detect;
    std::function<seg::person::Result<seg::Mask>()> segment;
  };
  const auto frame = camera_frame(150, false);
  const auto jpeg = jpeg_of(150, false);
  const Case cases[] = {
      {"frame", [&] { return detector_.detect_frame(frame, true, true); },
       [&] { return segmenter_.segment_frame(frame, Quality::Balanced); }},
      {"jpeg", [&] { return detector_.detect(jpeg, true, true); },
       [&] { return segmenter_.segment(jpeg, Quality::Accurate); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = c.detect();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, Sighting{});
    const auto mask = c.segment();
    ASSERT_TRUE(mask);
    EXPECT_FALSE(mask->data.empty());
    EXPECT_TRUE(std::all_of(mask->data.begin(), mask->data.end(), [](auto v) { return v == 0; }));
  }
}

TEST_F(SyntheticScene, ScriptedAnswersReplaceTheFigure) {
  const auto frame = camera_frame(0);
  sim::vision::set_faces({});
  auto seen = detector_.detect_frame(frame, false, true);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->faces.empty());

  sim::vision::set_faces({{.confidence = 0.8f, .box = {0.1, 0.2, 0.3, 0.4}}});
  seen = detector_.detect_frame(frame, false, false);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->faces, (std::vector<seg::face::FaceBox>{{0.1f, 0.4f, 0.3f, 0.4f, 0.8f}}));

  sim::vision::set_mask({.width = 2, .height = 1, .bytes = {7, 9}});
  const auto mask = segmenter_.segment_frame(frame, Quality::Balanced);
  ASSERT_TRUE(mask);
  EXPECT_EQ(*mask, (seg::Mask{{7, 9}, 2, 1}));

  // A scripted size without bytes still draws the picture's figure, at that size.
  sim::vision::set_mask({.width = 64, .height = 36});
  const auto sized = segmenter_.segment_frame(frame, Quality::Balanced);
  ASSERT_TRUE(sized);
  ASSERT_EQ(sized->data.size(), 64u * 36u);
  EXPECT_EQ(sized->data[0], 0);
  EXPECT_EQ(sized->data[34 * 64 + 32], 255);
}

// Auto-frame needs a figure that goes somewhere, and the blur an edge that moves, smoothly.
TEST_F(SyntheticScene, FigureMovesSlowlyAndSmoothly) {
  double least = 1e9, most = -1e9, widest = 0, narrowest = 1e9;
  std::optional<double> before;
  for (std::uint64_t n = 0; n < 600; n += 15) {
    SCOPED_TRACE(n);
    const auto seen = detector_.detect_frame(camera_frame(n), false, false);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->faces.size(), 1u);
    const double x = (seen->faces[0].x + seen->faces[0].width / 2) * kW;
    least = std::min(least, x), most = std::max(most, x);
    widest = std::max<double>(widest, seen->faces[0].width * kW);
    narrowest = std::min<double>(narrowest, seen->faces[0].width * kW);
    // Half a second apart the face has moved a little, never jumped.
    if (before) {
      EXPECT_LT(std::abs(x - *before), 40.0);
    }
    before = x;
  }
  EXPECT_GT(most - least, 80.0);        // it sways across the room
  EXPECT_GT(widest - narrowest, 10.0);  // and comes closer and goes back
}

TEST_F(SyntheticScene, CounterBarStillCountsAlongTheBottom) {
  // Frame 150 is half way through the bar's ten seconds.
  const auto bgra = scene::frame(kW, kH, 150);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &bgra[(std::size_t{y} * kW + x) * 4];
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  EXPECT_EQ(pixel(5, kH - 1), (std::array<int, 3>{40, 200, 40}));
  EXPECT_EQ(pixel(kW / 2 - 5, kH - 1), (std::array<int, 3>{40, 200, 40}));
  EXPECT_NE(pixel(kW / 2 + 5, kH - 1), (std::array<int, 3>{40, 200, 40}));
  EXPECT_NE(scene::frame(kW, kH, 151), bgra);  // every frame is new
}

}  // namespace
}  // namespace orvanta::platform
