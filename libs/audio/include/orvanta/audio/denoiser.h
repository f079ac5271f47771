// The audio filter behind the settings' noise mode: a pass-through for "off", a noise gate for
// "light" and "strong".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "orvanta/core/settings.h"

namespace orvanta::audio {

// A block of interleaved samples handed to a filter. It views the caller's samples, so a filter
// changes them in place and nothing is copied; a frame is one sample per channel.
struct AudioBuffer {
  std::span<float> samples;
  std::uint32_t sample_rate = 0;  // samples per second per channel
  std::uint16_t channels = 0;
};

class Denoiser {
 public:
  virtual ~Denoiser() = default;
  // Filters the buffer's samples in place.
  virtual void process(AudioBuffer buffer) = 0;
  virtual std::string_view name() const = 0;
};

class Passthrough final : public Denoiser {
 public:
  void process(AudioBuffer) override {}
  std::string_view name() const override { return "passthrough"; }
};

// "off" gives a `Passthrough`, "light" and "strong" a `NoiseGate` of that mode.
std::unique_ptr<Denoiser> denoiser_for(core::NoiseMode mode);

}  // namespace orvanta::audio
