/*
 * Each call builds a new filter owned by the caller, so gates share no state; a mode outside the
 * listed cases also gets the pass-through.
 */
#include "orvanta/audio/denoiser.h"

#include "orvanta/audio/noise_gate.h"

namespace orvanta::audio {

std::unique_ptr<Denoiser> denoiser_for(core::NoiseMode mode) {
  switch (mode) {
    case core::NoiseMode::Light:
      return std::make_unique<NoiseGate>(kLightGate);
    case core::NoiseMode::Strong:
      return std::make_unique<NoiseGate>(kStrongGate);
    case core::NoiseMode::Off:
      break;
  }
  return std::make_unique<Passthrough>();
}

}  // namespace orvanta::audio
