/*
 * Each frame is scaled by a gain that glides towards a target, while its energy adds to a window
 * that may span several buffers. When a window fills, its level first moves the noise floor and is
 * then compared with it to set the target, so a decision takes effect from the next frame. A
 * change of sample rate or channel count restarts all of this state.
 */
#include "orvanta/audio/noise_gate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "orvanta/core/numeric.h"

namespace orvanta::audio {
namespace {

constexpr float kFloorDb = -120.0f;

}  // namespace

NoiseGate::NoiseGate(GateTuning tuning)
    : open_margin_(tuning.open_margin_db),
      close_margin_(tuning.close_margin_db),
      closed_gain_(tuning.closed_gain) {}

void NoiseGate::configure(std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
  const auto rate_f = static_cast<float>(rate);
  window_ = std::max<std::uint32_t>(rate / 100, 1);
  const float w = static_cast<float>(window_) / rate_f;
  // In 32-bit floats 0.15 / 0.01 is 15.000001, so the usual rates hold 16 windows: kept as is,
  // since the hold is part of how the gate sounds.
  hold_ = std::max<std::uint32_t>(core::saturate_cast<std::uint32_t>(std::ceil(0.15f / w)), 1);
  // Attack and release are per-frame steps with time constants of 2 ms and 80 ms; fall is per
  // window with 50 ms, and rise is 3 dB per second.
  attack_ = 1.0f - std::exp(-1.0f / (rate_f * 0.002f));
  release_ = 1.0f - std::exp(-1.0f / (rate_f * 0.08f));
  fall_ = 1.0f - std::exp(-w / 0.05f);
  rise_ = 3.0f * w;

  floor_known_ = false;
  energy_ = 0.0;
  counted_ = 0;
  open_ = true;
  hold_count_ = hold_;
  target_gain_ = 1.0f;
  gain_ = 1.0f;
  configured_ = true;
  // The rate is stored as given, not as clamped, because process() compares it with the buffer's;
  // a rate of 0 would otherwise reconfigure on every call.
  sample_rate_ = sample_rate;
  channels_ = channels;
}

void NoiseGate::process(AudioBuffer buffer) {
  if (buffer.channels == 0 || buffer.samples.empty()) return;
  if (!configured_ || buffer.sample_rate != sample_rate_ || buffer.channels != channels_) {
    configure(buffer.sample_rate, buffer.channels);
  }

  const std::span<float> samples = buffer.samples;
  const std::size_t channels = buffer.channels;
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    // The last frame is shorter when the count is not a multiple of the channels.
    const std::size_t end = std::min(start + channels, samples.size());
    double frame_sum = 0.0;
    for (std::size_t i = start; i < end; ++i) {
      if (!std::isfinite(samples[i])) samples[i] = 0.0f;
      const double s = samples[i];
      frame_sum += s * s;
    }
    gain_ += (target_gain_ - gain_) * (target_gain_ > gain_ ? attack_ : release_);
    for (std::size_t i = start; i < end; ++i) samples[i] *= gain_;

    // The level is the input's, measured before the gain.
    energy_ += frame_sum;
    counted_ += 1;
    if (counted_ >= window_) close_window(buffer.channels);
  }
}

void NoiseGate::close_window(std::uint16_t channels) {
  // A short last frame counts as a full one, so its absent samples weigh as zeros.
  const double mean = energy_ / (static_cast<double>(counted_) * channels);
  energy_ = 0.0;
  counted_ = 0;
  const float level =
      mean > 0.0 ? std::max(static_cast<float>(10.0 * std::log10(mean)), kFloorDb) : kFloorDb;
  const float tracked = std::max(level, kSilenceDb);

  if (!floor_known_) {
    floor_ = tracked;
    floor_known_ = true;
  } else if (tracked >= floor_) {
    // The floor climbs slowly, so speech does not pull it up.
    floor_ = std::min(floor_ + rise_, tracked);
  } else {
    floor_ += fall_ * (tracked - floor_);
  }

  if (level < kSilenceDb) {
    if (open_) count_hold_down();
  } else if (level > floor_ + open_margin_) {
    // With the floor at -60 dB, a -50 dB window at 48 kHz lifts it to -59.97, and the light gate
    // opens above -53.97.
    open_ = true;
    hold_count_ = hold_;
    target_gain_ = 1.0f;
  } else if (!open_) {
    // stays closed
  } else if (level >= floor_ + close_margin_) {
    // Between the two margins an open gate renews its hold, while a closed one stays closed, which
    // prevents flutter.
    hold_count_ = hold_;
    target_gain_ = 1.0f;
  } else {
    count_hold_down();
  }
}

// A hold of 16 lasts 16 quiet windows; the 17th closes the gate.
void NoiseGate::count_hold_down() {
  if (hold_count_ > 0) {
    hold_count_ -= 1;
    target_gain_ = 1.0f;
    return;
  }
  open_ = false;
  target_gain_ = closed_gain_;
}

}  // namespace orvanta::audio
