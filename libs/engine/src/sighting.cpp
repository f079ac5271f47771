/*
 * Filters a raw sighting: clean_into runs each list through the matching usable test, so one bad
 * entry drops out while its neighbours stay in order.
 */
#include "orvanta/engine/sighting.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace orvanta::engine::sighting {
namespace {

using namespace segmentation::face;

bool share(float v) {
  // The bound is on magnitude, so negative values down to -kMaxShare pass too; NaN and infinities
  // fail.
  return std::isfinite(v) && std::abs(v) <= kMaxShare;
}

bool shares(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), share);
}

bool usable_eye(const Eye& eye) {
  return std::all_of(eye.points.begin(), eye.points.end(),
                     [](const auto& p) { return share(p.first) && share(p.second); });
}

template <typename T, typename Keep>
void keep_into(const std::vector<T>& raw, std::vector<T>& out, Keep keep) {
  // Clearing keeps the capacity for reuse, but raw and out must be different vectors, or the
  // entries vanish before the copy.
  out.clear();
  std::copy_if(raw.begin(), raw.end(), std::back_inserter(out), keep);
}

}  // namespace

bool usable(const FaceBox& f) {
  // Confidence must be finite but is not held to kMaxShare.
  return shares({f.x, f.y, f.width, f.height}) && std::isfinite(f.confidence);
}

bool usable(const HandBox& h) {
  return shares({h.x, h.y, h.width, h.height}) && std::isfinite(h.confidence);
}

bool usable(const EyePair& pair) {
  // One bad point in either eye drops the whole pair.
  return usable_eye(pair.left) && usable_eye(pair.right);
}

void clean_into(const Sighting& raw, Sighting& out) {
  keep_into(raw.faces, out.faces, [](const FaceBox& f) { return usable(f); });
  keep_into(raw.hands, out.hands, [](const HandBox& h) { return usable(h); });
  keep_into(raw.eyes, out.eyes, [](const EyePair& p) { return usable(p); });
}

}  // namespace orvanta::engine::sighting
