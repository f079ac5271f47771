// A noise gate: follows the input level in 10 ms windows, tracks the noise floor, and lowers the
// gain while the level stays near the floor, holding open briefly so pauses between words are
// not cut.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvanta/audio/denoiser.h"

namespace orvanta::audio {

// How far above the floor the level must rise to open the gate and stay open, and the linear
// gain while closed.
struct GateTuning {
  float open_margin_db;
  float close_margin_db;
  float closed_gain;
};

inline constexpr GateTuning kLightGate{6.0f, 3.0f, 0.25118864f};    // closed at -12 dB
inline constexpr GateTuning kStrongGate{9.0f, 5.0f, 0.031622775f};  // closed at -30 dB

class NoiseGate final : public Denoiser {
 public:
  explicit NoiseGate(GateTuning tuning);

  // One pass over the samples, no allocation; the level's logarithm is taken once per window.
  void process(AudioBuffer buffer) override;
  std::string_view name() const override { return "noise-gate"; }

  // What the gate is tuned and configured to; the derived values hold their start values until
  // the first buffer with channels configures the gate.
  float open_margin() const { return open_margin_; }
  float close_margin() const { return close_margin_; }
  float closed_gain() const { return closed_gain_; }
  bool configured() const { return configured_; }
  std::uint32_t window() const { return window_; }
  std::uint32_t hold() const { return hold_; }
  float attack() const { return attack_; }
  float release() const { return release_; }
  float fall() const { return fall_; }
  float rise() const { return rise_; }

  // The running state.
  bool floor_known() const { return floor_known_; }
  float floor() const { return floor_; }
  std::uint32_t hold_count() const { return hold_count_; }
  float target_gain() const { return target_gain_; }
  float gain() const { return gain_; }
  bool open() const { return open_; }

  static constexpr float kSilenceDb = -90.0f;

 private:
  void configure(std::uint32_t sample_rate, std::uint16_t channels);
  void close_window(std::uint16_t channels);
  void count_hold_down();

  float open_margin_;
  float close_margin_;
  float closed_gain_;

  bool floor_known_ = false;
  float floor_ = 0.0f;
  std::uint32_t window_ = 1;
  double energy_ = 0.0;
  std::uint32_t counted_ = 0;
  bool configured_ = false;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint32_t hold_ = 0;
  float attack_ = 1.0f;
  float release_ = 1.0f;
  float fall_ = 1.0f;
  float rise_ = 0.0f;
  std::uint32_t hold_count_ = 0;
  float target_gain_ = 1.0f;
  float gain_ = 1.0f;
  bool open_ = true;
};

}  // namespace orvanta::audio
