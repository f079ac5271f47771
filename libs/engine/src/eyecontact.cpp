#include "orvanta/engine/eyecontact.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <tbb/parallel_invoke.h>

#include "frame_bounds.h"
#include "orvanta/core/numeric.h"
#include "orvanta/engine/clock.h"
#include "orvanta/engine/parallel.h"

namespace orvanta::engine::eyecontact {
namespace {

using core::VideoFrame;
using Point = std::pair<float, float>;

constexpr std::uint32_t kMapW = gaze::kMapWidth;
constexpr std::uint32_t kMapH = gaze::kMapHeight;

// A float's place in the total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN) as a
// signed integer: negative floats have their magnitude bits flipped so larger ones sort lower.
std::int32_t total_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Sorts a few points by one coordinate in place, keeping the given order of equals; a plain
// insertion sort, which never allocates (std::stable_sort may).
template <typename Before>
void sort_points(Point* begin, std::size_t count, Before before) {
  for (std::size_t i = 1; i < count; ++i) {
    const Point p = begin[i];
    std::size_t j = i;
    for (; j > 0 && before(p, begin[j - 1]); --j) begin[j] = begin[j - 1];
    begin[j] = p;
  }
}

bool x_before(const Point& p, const Point& q) {
  return total_key(p.first) < total_key(q.first);
}
bool x_after(const Point& p, const Point& q) {
  return total_key(p.first) > total_key(q.first);
}
bool y_before(const Point& p, const Point& q) {
  return total_key(p.second) < total_key(q.second);
}

// One axis of a bilinear lookup over n cells: the two cells around v and the share of the
// second, v clamped to 0..n-1 first (NaN to 0).
struct Tap {
  std::size_t i0 = 0, i1 = 0;
  float f = 0.0f;
};
Tap tap(float v, std::uint32_t n) {
  const float last = static_cast<float>(n - 1);
  const float c = v >= 0.0f ? std::min(v, last) : 0.0f;
  const float fl = std::floor(c);
  const std::uint32_t i0 = std::min(core::saturate_cast<std::uint32_t>(fl), n - 1);
  return {i0, std::min(i0 + 1, n - 1), c - fl};
}

// Channel ch of a row-major grid `width` cells wide with `channels` values per cell.
float bilerp(const float* values, std::size_t width, std::size_t channels, std::size_t ch,
             const Tap& ty, const Tap& tx) {
  const auto at = [&](std::size_t y, std::size_t x) {
    return values[(y * width + x) * channels + ch];
  };
  const float top = at(ty.i0, tx.i0) * (1.0f - tx.f) + at(ty.i0, tx.i1) * tx.f;
  const float bottom = at(ty.i1, tx.i0) * (1.0f - tx.f) + at(ty.i1, tx.i1) * tx.f;
  return top * (1.0f - ty.f) + bottom * ty.f;
}

// `sample` for a crop already known to hold height x width x 3 values.
std::array<float, 3> sample_at(const float* crop, std::uint32_t height, std::uint32_t width,
                               float x, float y) {
  const Tap tx = tap(x, width);
  const Tap ty = tap(y, height);
  return {bilerp(crop, width, 3, 0, ty, tx), bilerp(crop, width, 3, 1, ty, tx),
          bilerp(crop, width, 3, 2, ty, tx)};
}

// Whether the rectangle lies inside a frame that holds its rows; in 64 bits, so no corner can
// wrap. The mirrored frame has the same size, so the test is the same for both orientations.
bool fits(const VideoFrame& frame, std::uint32_t top, std::uint32_t left, std::uint32_t height,
          std::uint32_t width) {
  return detail::holds_rows(frame, true) && std::uint64_t{top} + height <= frame.height &&
         std::uint64_t{left} + width <= frame.width;
}

// A crop corner as a whole pixel, truncated towards zero; none when it lies so far out that no
// frame could reach it (NaN and infinities too), so the integer sums below never overflow.
std::optional<std::int64_t> whole(float v) {
  constexpr float kFar = 1099511627776.0f;  // 2^40
  if (!(std::fabs(v) <= kFar)) return std::nullopt;
  return core::saturate_cast<std::int64_t>(v);
}

struct Rect {
  std::uint32_t top = 0, left = 0, height = 0, width = 0;
};

// The eye's crop: 1.5 eye widths wide around the corners' centre, 4:3, with 7/12 of its height
// above the centre. None when it is under 4 x 4 or reaches beyond a frame_width x frame_height
// frame.
std::optional<Rect> crop_rect(const Outline& outline, std::uint32_t frame_width,
                              std::uint32_t frame_height) {
  const Point& p0 = outline[0];
  const Point& p3 = outline[3];
  const float cx = (p0.first + p3.first) / 2.0f;
  const float cy = (p0.second + p3.second) / 2.0f;
  const float f = 0.75f * std::fabs(p3.first - p0.first);
  const auto x0 = whole(cx - f);
  const auto y0 = whole(cy - 1.5f * f * 7.0f / 12.0f);
  const auto x1 = whole(cx + f);
  const auto y1 = whole(cy + 1.5f * f * 5.0f / 12.0f);
  if (!x0 || !y0 || !x1 || !y1) return std::nullopt;
  const std::int64_t width = *x1 - *x0;
  const std::int64_t height = *y1 - *y0;
  if (*x0 < 0 || *y0 < 0 || width < 4 || height < 4 || *x0 + width > frame_width ||
      *y0 + height > frame_height) {
    return std::nullopt;
  }
  return Rect{static_cast<std::uint32_t>(*y0), static_cast<std::uint32_t>(*x0),
              static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width)};
}

// The plan of one outline; `workspace` null uses the calling thread's own network buffers.
bool plan_with(const VideoFrame& frame, const Outline& outline, bool mirrored,
               std::vector<float>& crop, std::vector<float>& image, gaze::Workspace* workspace,
               EyePlan& out) {
  if (!detail::holds_rows(frame, true)) return false;
  // The lid points feed the network too: a point that is not a number would spread through it.
  for (const Point& p : outline) {
    if (!std::isfinite(p.first) || !std::isfinite(p.second)) return false;
  }
  const auto rect = crop_rect(outline, frame.width, frame.height);
  if (!rect) return false;
  read_crop(frame, rect->top, rect->left, rect->height, rect->width, mirrored, crop);

  map_image(crop, rect->height, rect->width, image);
  const gaze::Points points = map_points(outline, rect->top, rect->left, rect->height, rect->width);
  const auto maps = gaze::point_maps(points);
  out.warp = workspace ? gaze::infer(image, maps, kCondition, *workspace)
                       : gaze::infer(image, maps, kCondition);
  out.top = rect->top;
  out.left = rect->left;
  out.height = rect->height;
  out.width = rect->width;
  out.mirrored = mirrored;
  return true;
}

// The outline as it lies in the left-right mirror of a frame_width-wide frame.
Outline mirrored_outline(const Outline& outline, std::uint32_t frame_width) {
  const float edge = static_cast<float>(frame_width) - 1.0f;
  Outline m = outline;
  for (Point& p : m) p.first = edge - p.first;
  return canonical(m);
}

bool plan_pair_with(const VideoFrame& frame, const Outline& first, const Outline& second,
                    std::vector<float>& crop, std::vector<float>& image, gaze::Workspace* workspace,
                    std::array<EyePlan, 2>& plans) {
  return plan_with(frame, first, false, crop, image, workspace, plans[0]) &&
         plan_with(frame, mirrored_outline(second, frame.width), true, crop, image, workspace,
                   plans[1]);
}

}  // namespace

void EyeContact::observe(std::span<const segmentation::face::EyePair> pairs, std::uint64_t time) {
  pairs_.assign(pairs.begin(), pairs.end());
  seen_at_ = time;
}

void EyeContact::apply(VideoFrame& frame, std::uint32_t camera_width, std::uint32_t camera_height,
                       const framing::CropRect& crop, bool mirror, std::uint64_t t) {
  const double dt = clock::ease_step(painted_at_, t, kMaxStep, clock::kFirstStep);
  std::optional<std::pair<Outline, Outline>> pair;
  if (seen_at_ && clock::seconds_between(*seen_at_, t) <= kStaleAfter) {
    pair =
        biggest_pair(pairs_, camera_width, camera_height, crop, frame.width, frame.height, mirror);
  }
  // Any failure cuts the correction at once; only its return eases in.
  if (!pair || !passes_gates(pair->first, pair->second) ||
      !plan_pair(frame, pair->first, pair->second, scratch_, plans_)) {
    strength_ = 0.0f;
    return;
  }
  const double s = strength_;
  strength_ = static_cast<float>(s + (1.0 - s) * (1.0 - std::exp(-dt / kTimeConstant)));
  // Both plans were made from the frame as it came; the second eye's crop is read when drawn.
  draw(frame, plans_[0], strength_, scratch_[0].crop);
  draw(frame, plans_[1], strength_, scratch_[1].crop);
}

void EyeContact::reset() {
  seen_at_.reset();
  pairs_.clear();
  painted_at_.reset();
  strength_ = 0.0f;
}

Outline to_output(const segmentation::face::Eye& eye, std::uint32_t camera_width,
                  std::uint32_t camera_height, const framing::CropRect& crop,
                  std::uint32_t output_width, std::uint32_t output_height, bool mirror) {
  const float cw = static_cast<float>(camera_width);
  const float ch = static_cast<float>(camera_height);
  const float ow = static_cast<float>(output_width);
  const float oh = static_cast<float>(output_height);
  const float crop_w = std::max(crop.width, 0.001f);
  const float crop_h = std::max(crop.height, 0.001f);
  Outline out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [x, y] = eye.points[i];
    const float X = (x * cw - crop.x) * ow / crop_w;
    out[i] = {mirror ? ow - X : X, (y * ch - crop.y) * oh / crop_h};
  }
  return out;
}

Outline canonical(const Outline& points) {
  // The corners: the first of the left-most points and the last of the right-most.
  std::size_t a = 0;
  std::size_t b = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (total_key(points[i].first) < total_key(points[a].first)) a = i;
    if (total_key(points[i].first) >= total_key(points[b].first)) b = i;
  }
  const auto [ax, ay] = points[a];
  const auto [bx, by] = points[b];
  const float run = std::max(bx - ax, 0.001f);

  // Upper points lie on or above the line between the corners (y grows downwards). `rest`
  // holds them first and the lower ones after, each in their given order.
  std::array<Point, 4> up;
  std::array<Point, 4> down;
  std::size_t upper = 0;
  std::size_t lower = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i == a || i == b) continue;
    const Point& p = points[i];
    if (p.second <= ay + (by - ay) * (p.first - ax) / run) {
      up[upper++] = p;
    } else {
      down[lower++] = p;
    }
  }
  std::array<Point, 4> rest;
  std::copy_n(up.begin(), upper, rest.begin());
  std::copy_n(down.begin(), lower, rest.begin() + upper);
  // A lopsided split (not two and two): the two highest points make the upper lid; on equal
  // heights the upper ones stay first.
  if (upper != 2) sort_points(rest.data(), rest.size(), y_before);
  sort_points(rest.data(), 2, x_before);
  sort_points(rest.data() + 2, 2, x_after);
  return {points[a], rest[0], rest[1], points[b], rest[2], rest[3]};
}

std::optional<std::pair<Outline, Outline>> biggest_pair(
    std::span<const segmentation::face::EyePair> pairs, std::uint32_t camera_width,
    std::uint32_t camera_height, const framing::CropRect& crop, std::uint32_t output_width,
    std::uint32_t output_height, bool mirror) {
  std::optional<std::pair<Outline, Outline>> best;
  std::int32_t best_key = 0;
  for (const auto& pair : pairs) {
    const Outline o1 = canonical(to_output(pair.left, camera_width, camera_height, crop,
                                           output_width, output_height, mirror));
    const Outline o2 = canonical(to_output(pair.right, camera_width, camera_height, crop,
                                           output_width, output_height, mirror));
    const bool in_order = o1[0].first <= o2[0].first;
    const Outline& first = in_order ? o1 : o2;
    const std::int32_t key = total_key(eye_width(first));
    if (!best || key >= best_key) {
      best.emplace(first, in_order ? o2 : o1);
      best_key = key;
    }
  }
  return best;
}

float eye_width(const Outline& outline) {
  return outline[3].first - outline[0].first;
}

float openness(const Outline& outline) {
  const float gap =
      (outline[5].second - outline[1].second) + (outline[4].second - outline[2].second);
  return gap / 2.0f / std::max(std::fabs(eye_width(outline)), 0.001f);
}

bool passes_gates(const Outline& first, const Outline& second) {
  const float wa = eye_width(first);
  const float wb = eye_width(second);
  if (std::isnan(wa) || std::isnan(wb)) return false;
  const float narrower = std::min(wa, wb);
  const float wider = std::max(wa, wb);
  return narrower >= kMinEyeWidth && narrower / wider >= kMinWidthRatio &&
         openness(first) >= kMinOpenness && openness(second) >= kMinOpenness;
}

std::optional<std::array<EyePlan, 2>> plan_pair(const VideoFrame& frame, const Outline& first,
                                                const Outline& second) {
  std::optional<std::array<EyePlan, 2>> plans(std::in_place);
  std::vector<float> crop;
  std::vector<float> image;
  if (!plan_pair_with(frame, first, second, crop, image, nullptr, *plans)) return std::nullopt;
  return plans;
}

bool plan_pair(const VideoFrame& frame, const Outline& first, const Outline& second,
               Scratch& scratch, std::array<EyePlan, 2>& plans) {
  return plan_pair_with(frame, first, second, scratch.crop, scratch.image, &scratch.workspace,
                        plans);
}

bool plan_pair(const VideoFrame& frame, const Outline& first, const Outline& second,
               std::array<Scratch, 2>& scratch, std::array<EyePlan, 2>& plans) {
  // Each eye's network runs on its own workspace; each spreads its fixed bands over the pool,
  // so running them at once changes no byte.
  const Outline mirrored = mirrored_outline(second, frame.width);
  bool planned[2] = {false, false};
  tbb::parallel_invoke(
      [&] {
        planned[0] = plan_with(frame, first, false, scratch[0].crop, scratch[0].image,
                               &scratch[0].workspace, plans[0]);
      },
      [&] {
        planned[1] = plan_with(frame, mirrored, true, scratch[1].crop, scratch[1].image,
                               &scratch[1].workspace, plans[1]);
      });
  return planned[0] && planned[1];
}

std::optional<EyePlan> plan(const VideoFrame& frame, const Outline& outline, bool mirrored) {
  std::optional<EyePlan> out(std::in_place);
  std::vector<float> crop;
  std::vector<float> image;
  if (!plan_with(frame, outline, mirrored, crop, image, nullptr, *out)) return std::nullopt;
  return out;
}

bool plan(const VideoFrame& frame, const Outline& outline, bool mirrored, Scratch& scratch,
          EyePlan& out) {
  return plan_with(frame, outline, mirrored, scratch.crop, scratch.image, &scratch.workspace, out);
}

void map_image(std::span<const float> crop, std::uint32_t height, std::uint32_t width,
               std::vector<float>& image) {
  image.assign(gaze::kCells * gaze::kImageChannels, 0.0f);
  if (height == 0 || width == 0 || crop.size() / 3 / width < height) return;
  const float h = static_cast<float>(height);
  const float w = static_cast<float>(width);
  float* cell = image.data();
  for (std::uint32_t j = 0; j < kMapH; ++j) {
    const float y = (static_cast<float>(j) + 0.5f) * h / static_cast<float>(kMapH) - 0.5f;
    for (std::uint32_t k = 0; k < kMapW; ++k, cell += gaze::kImageChannels) {
      const float x = (static_cast<float>(k) + 0.5f) * w / static_cast<float>(kMapW) - 0.5f;
      const auto rgb = sample_at(crop.data(), height, width, x, y);
      std::copy(rgb.begin(), rgb.end(), cell);
    }
  }
}

gaze::Points map_points(const Outline& outline, std::uint32_t top, std::uint32_t left,
                        std::uint32_t height, std::uint32_t width) {
  const float x0 = static_cast<float>(left);
  const float y0 = static_cast<float>(top);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  gaze::Points points;
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = {(outline[i].first - x0) * static_cast<float>(kMapW) / w,
                 (outline[i].second - y0) * static_cast<float>(kMapH) / h};
  }
  return points;
}

std::vector<float> read_crop(const VideoFrame& frame, std::uint32_t top, std::uint32_t left,
                             std::uint32_t height, std::uint32_t width, bool mirrored) {
  std::vector<float> out;
  read_crop(frame, top, left, height, width, mirrored, out);
  return out;
}

void read_crop(const VideoFrame& frame, std::uint32_t top, std::uint32_t left, std::uint32_t height,
               std::uint32_t width, bool mirrored, std::vector<float>& out) {
  if (!fits(frame, top, left, height, width)) {
    out.clear();
    return;
  }
  out.resize(std::size_t{height} * width * 3);
  for (std::size_t o = 0; o < height; ++o) {
    const std::uint8_t* row = frame.data.data() + (top + o) * frame.stride;
    float* dst = out.data() + o * width * 3;
    for (std::size_t j = 0; j < width; ++j, dst += 3) {
      const std::size_t column = mirrored ? frame.width - 1 - left - j : left + j;
      const std::uint8_t* px = row + column * 4;
      dst[0] = static_cast<float>(px[2]) / 255.0f;
      dst[1] = static_cast<float>(px[1]) / 255.0f;
      dst[2] = static_cast<float>(px[0]) / 255.0f;
    }
  }
}

std::array<float, 3> sample(std::span<const float> crop, std::uint32_t height, std::uint32_t width,
                            float x, float y) {
  if (height == 0 || width == 0 || crop.size() / 3 / width < height) return {0.0f, 0.0f, 0.0f};
  return sample_at(crop.data(), height, width, x, y);
}

void draw(VideoFrame& frame, const EyePlan& plan, float strength) {
  std::vector<float> crop;
  draw(frame, plan, strength, crop);
}

void draw(VideoFrame& frame, const EyePlan& plan, float strength, std::vector<float>& crop) {
  const std::uint32_t h = plan.height;
  const std::uint32_t w = plan.width;
  if (h == 0 || w == 0 || !fits(frame, plan.top, plan.left, h, w)) return;
  read_crop(frame, plan.top, plan.left, h, w, plan.mirrored, crop);
  const float fh = static_cast<float>(h);
  const float fw = static_cast<float>(w);
  const float* flow = plan.warp.flow.data();
  const float* keep = plan.warp.keep.data();
  // Each row reads only the copy of the crop and writes only its own frame row, so the split
  // cannot change a byte.
  parallel::for_rows(h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      const float G =
          h == 1 ? 0.0f : 2.0f * static_cast<float>(o) / static_cast<float>(h - 1) - 1.0f;
      const float g4 = (G * G) * (G * G);
      const Tap ty =
          tap((static_cast<float>(o) + 0.5f) * static_cast<float>(kMapH) / fh - 0.5f, kMapH);
      std::uint8_t* row = frame.data.data() + (plan.top + o) * frame.stride;
      const float* own = crop.data() + o * w * 3;
      for (std::uint32_t i = 0; i < w; ++i) {
        const float L =
            w < 2 ? 0.0f : 2.0f * static_cast<float>(i) / static_cast<float>(w - 1) - 1.0f;
        const float l4 = (L * L) * (L * L);
        // Full in the middle, nothing on the crop's border.
        const float fade = strength * std::clamp((1.0f - std::max(l4, g4)) * 3.0f, 0.0f, 1.0f);
        if (!(fade > 0.0f)) continue;
        const Tap tx =
            tap((static_cast<float>(i) + 0.5f) * static_cast<float>(kMapW) / fw - 0.5f, kMapW);
        const float fx = bilerp(flow, kMapW, 2, 0, ty, tx);
        const float fy = bilerp(flow, kMapW, 2, 1, ty, tx);
        const float k = bilerp(keep, kMapW, 1, 0, ty, tx);
        // A warp value that is not a number says nothing about this pixel: leave it.
        if (!std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(k)) continue;
        // A displacement of 1 moves the source by half the crop.
        const float sx = (1.0f + L + fx) * 0.5f * fw;
        const float sy = (1.0f + G + fy) * 0.5f * fh;
        const auto s = sample_at(crop.data(), h, w, sx, sy);
        const float* c = own + std::size_t{i} * 3;
        std::uint8_t rgb[3];
        for (int ch = 0; ch < 3; ++ch) {
          // What the warp does not keep turns white.
          const float redrawn = k * s[ch] + (1.0f - k);
          const float value = c[ch] + (redrawn - c[ch]) * fade;
          rgb[ch] = core::to_byte(std::clamp(value, 0.0f, 1.0f) * 255.0f);
        }
        const std::size_t column = plan.mirrored ? frame.width - 1 - plan.left - i : plan.left + i;
        std::uint8_t* px = row + column * 4;
        px[0] = rgb[2];
        px[1] = rgb[1];
        px[2] = rgb[0];
      }
    }
  });
}

}  // namespace orvanta::engine::eyecontact
