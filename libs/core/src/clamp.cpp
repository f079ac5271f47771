// The three clamps of the settings record.
#include <algorithm>
#include <cmath>

#include "orvanta/core/settings.h"

namespace orvanta::core {
namespace {

// NaN becomes `nan_value`; infinities and other values outside the range go to the bound.
float clamp_or(float value, float lo, float hi, float nan_value) {
  if (std::isnan(value)) return nan_value;
  return std::clamp(value, lo, hi);
}

}  // namespace

Framing Framing::clamped() const {
  Framing f = *this;
  f.zoom = clamp_or(zoom, 1.0f, 4.0f, 1.0f);
  f.pan_x = clamp_or(pan_x, -1.0f, 1.0f, 0.0f);
  f.pan_y = clamp_or(pan_y, -1.0f, 1.0f, 0.0f);
  return f;
}

Cutout Cutout::clamped() const {
  Cutout c = *this;
  c.cutoff = clamp_or(cutoff, 0.0f, 1.0f, 0.5f);
  c.softness = clamp_or(softness, 0.0f, 1.0f, 0.5f);
  c.steadiness = clamp_or(steadiness, 0.0f, 1.0f, 0.5f);
  return c;
}

Appearance Appearance::clamped() const {
  Appearance a = *this;
  a.smoothing = clamp_or(smoothing, 0.0f, 1.0f, 0.0f);
  a.warmth = clamp_or(warmth, -1.0f, 1.0f, 0.0f);
  a.orvanta_light = clamp_or(orvanta_light, 0.0f, 1.0f, 0.0f);
  return a;
}

}  // namespace orvanta::core
