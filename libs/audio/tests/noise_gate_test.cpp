#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "orvanta/audio/denoiser.h"
#include "orvanta/audio/noise_gate.h"

namespace orvanta::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSilence = -std::numeric_limits<float>::infinity();

TEST(NoiseGate, StartsOpenAndUnconfigured) {
  const NoiseGate gate(kLightGate);
  EXPECT_FALSE(gate.configured());
  EXPECT_EQ(gate.window(), 1u);
  EXPECT_EQ(gate.hold(), 0u);
  EXPECT_EQ(gate.attack(), 1.0f);
  EXPECT_EQ(gate.release(), 1.0f);
  EXPECT_EQ(gate.fall(), 1.0f);
  EXPECT_EQ(gate.rise(), 0.0f);
  EXPECT_EQ(gate.gain(), 1.0f);
  EXPECT_EQ(gate.target_gain(), 1.0f);
  EXPECT_TRUE(gate.open());
  EXPECT_FALSE(gate.floor_known());
}

TEST(NoiseGate, DerivesItsConstantsFromTheRate) {
  const struct {
    std::uint32_t rate;
    std::uint32_t window, hold;
    double rise, fall, attack, release;
  } cases[] = {
      // 0.15 / 0.01 is 15.000001 in 32-bit floats: the usual rates hold 16 windows
      {48000, 480, 16, 0.03, 0.1812692, 0.0103626, 0.000260383},
      {44100, 441, 16, 0.03, 0.1812692, 0.0112738, 0.000283407},
      {8000, 80, 16, 0.03, 0.1812692, 0.0605869, 0.00156128},
      {150, 1, 23, 0.02, 0.1248267, 0.9643260, 0.0799556},
      // a rate of 0 is taken as 1
      {0, 1, 1, 3.0, 1.0, 1.0, 0.9999963},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    NoiseGate gate(kLightGate);
    float one = 0.0f;
    gate.process({{&one, 1}, c.rate, 1});
    ASSERT_TRUE(gate.configured());
    EXPECT_EQ(gate.window(), c.window);
    EXPECT_EQ(gate.hold(), c.hold);
    EXPECT_NEAR(gate.rise(), c.rise, c.rise * 1e-6);
    EXPECT_NEAR(gate.fall(), c.fall, 1e-6);
    // 1 - exp(-x) in 32-bit floats keeps about four digits of the smallest coefficients
    EXPECT_NEAR(gate.attack(), c.attack, c.attack * 1e-4);
    EXPECT_NEAR(gate.release(), c.release, c.release * 1e-3);
  }
}

// Feeds whole windows of a steady level to one gate: a square wave of the level's amplitude
// (its mean square is exactly the amplitude squared), or zeros for kSilence.
class GateFeed {
 public:
  GateFeed(GateTuning tuning, std::uint32_t rate, std::uint16_t channels)
      : gate(tuning), rate_(rate), channels_(channels) {}

  void windows(float db, int count) {
    for (int i = 0; i < count; ++i) frames(db, window_frames());
  }

  // Returns the processed samples.
  std::vector<float> frames(float db, std::size_t count) {
    const float amplitude = db == kSilence ? 0.0f : std::pow(10.0f, db / 20.0f);
    std::vector<float> samples(count * channels_);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = (i / channels_) % 2 == 0 ? amplitude : -amplitude;
    }
    gate.process({samples, rate_, channels_});
    return samples;
  }

  std::size_t window_frames() const {
    return gate.configured() ? gate.window() : std::max<std::uint32_t>(rate_ / 100, 1);
  }

  NoiseGate gate;

 private:
  std::uint32_t rate_;
  std::uint16_t channels_;
};

struct Scenario {
  const char* name;
  GateTuning tuning;
  std::uint32_t rate;
  std::uint16_t channels;
};

// Failures name the scenario rather than dumping its bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) {
  *os << scenario.name;
}

class GateScenario : public testing::TestWithParam<Scenario> {
 protected:
  GateFeed feed{GetParam().tuning, GetParam().rate, GetParam().channels};
  const float closed_gain = GetParam().tuning.closed_gain;

  // A steady -60 dB floor, long enough for the first hold to run out.
  void settle_on_floor() {
    feed.windows(-60.0f, 40);
    ASSERT_FALSE(feed.gate.open());
    ASSERT_NEAR(feed.gate.floor(), -60.0f, 1e-3);
  }
};

TEST_P(GateScenario, SteadyNoiseClosesAfterTheFirstHold) {
  feed.windows(-60.0f, 1);
  EXPECT_TRUE(feed.gate.floor_known());
  const auto hold = feed.gate.hold();
  // every window near the floor counts the hold down; the one after it reaches 0 closes
  feed.windows(-60.0f, static_cast<int>(hold) - 1);
  EXPECT_TRUE(feed.gate.open());
  EXPECT_EQ(feed.gate.hold_count(), 0u);
  feed.windows(-60.0f, 1);
  EXPECT_FALSE(feed.gate.open());
  EXPECT_EQ(feed.gate.target_gain(), closed_gain);
}

TEST_P(GateScenario, SilenceAfterSpeechHoldsThenCloses) {
  settle_on_floor();
  feed.windows(-20.0f, 10);
  ASSERT_TRUE(feed.gate.open());
  const auto hold = feed.gate.hold();
  ASSERT_EQ(feed.gate.hold_count(), hold);

  for (std::uint32_t k = 1; k <= hold; ++k) {
    SCOPED_TRACE(k);
    feed.windows(kSilence, 1);
    EXPECT_TRUE(feed.gate.open());
    EXPECT_EQ(feed.gate.hold_count(), hold - k);
    EXPECT_EQ(feed.gate.target_gain(), 1.0f);
  }
  feed.windows(kSilence, 1);
  EXPECT_FALSE(feed.gate.open());
  EXPECT_EQ(feed.gate.target_gain(), closed_gain);

  // Then the gain falls towards the closed gain with the release, one step per frame.
  const double start = feed.gate.gain();
  const double release = feed.gate.release();
  const auto frames = feed.window_frames();
  feed.windows(kSilence, 1);
  const double expected = closed_gain + (start - closed_gain) * std::pow(1.0 - release, frames);
  EXPECT_NEAR(feed.gate.gain(), expected, 1e-4);
  EXPECT_LT(feed.gate.gain(), start);
  feed.windows(kSilence, 200);
  EXPECT_NEAR(feed.gate.gain(), closed_gain, 1e-3);
  EXPECT_GE(feed.gate.gain(), closed_gain);
  // silence counts as -90 dB for the floor, never lower
  EXPECT_NEAR(feed.gate.floor(), -90.0f, 1e-3);
}

TEST_P(GateScenario, SpeechTenDecibelsAboveTheFloorOpensAtOnce) {
  settle_on_floor();
  feed.windows(-50.0f, 1);
  EXPECT_TRUE(feed.gate.open());
  EXPECT_EQ(feed.gate.hold_count(), feed.gate.hold());
  EXPECT_EQ(feed.gate.target_gain(), 1.0f);

  // The gain rises with the attack from the next frame on, and the samples carry it.
  const float before = feed.gate.gain();
  ASSERT_LT(before, 1.0f);
  const auto out = feed.frames(-50.0f, 1);
  const float after = before + (1.0f - before) * feed.gate.attack();
  EXPECT_FLOAT_EQ(feed.gate.gain(), after);
  EXPECT_FLOAT_EQ(out[0], std::pow(10.0f, -50.0f / 20.0f) * after);
  // 2 ms: two 10 ms windows take it all the way up
  feed.windows(-50.0f, 2);
  EXPECT_NEAR(feed.gate.gain(), 1.0f, 1e-3);
}

TEST_P(GateScenario, ALevelInsideTheOpenMarginStaysClosed) {
  settle_on_floor();
  feed.windows(-60.0f + GetParam().tuning.open_margin_db - 1.0f, 5);
  EXPECT_FALSE(feed.gate.open());
  EXPECT_EQ(feed.gate.target_gain(), closed_gain);
}

// While open, a level at least the close margin above the floor renews the hold; one below it
// runs the hold down and then closes.
TEST_P(GateScenario, TheCloseMarginKeepsItOpen) {
  settle_on_floor();
  feed.windows(-50.0f, 1);
  ASSERT_TRUE(feed.gate.open());
  const auto hold = feed.gate.hold();

  // Above the close margin, below the open one; the floor creeps up 0.03 dB a window meanwhile.
  const float above_close = -60.0f + GetParam().tuning.close_margin_db + 1.5f;
  for (std::uint32_t k = 0; k < hold + 2; ++k) {
    SCOPED_TRACE(k);
    feed.windows(above_close, 1);
    ASSERT_TRUE(feed.gate.open());
    EXPECT_EQ(feed.gate.hold_count(), hold);
    EXPECT_EQ(feed.gate.target_gain(), 1.0f);
  }
  ASSERT_GE(above_close, feed.gate.floor() + GetParam().tuning.close_margin_db);

  const float near_floor = feed.gate.floor() + 0.5f;
  feed.windows(near_floor, static_cast<int>(hold));
  EXPECT_TRUE(feed.gate.open());
  EXPECT_EQ(feed.gate.hold_count(), 0u);
  feed.windows(near_floor, 1);
  EXPECT_FALSE(feed.gate.open());
  EXPECT_EQ(feed.gate.target_gain(), closed_gain);
}

INSTANTIATE_TEST_SUITE_P(Modes, GateScenario,
                         testing::Values(Scenario{"light_48k_mono", kLightGate, 48000, 1},
                                         Scenario{"strong_8k_stereo", kStrongGate, 8000, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NoiseGate, FloorRisesSlowlyAndFallsSmoothly) {
  GateFeed feed(kLightGate, 48000, 1);
  feed.windows(-60.0f, 1);
  EXPECT_NEAR(feed.gate.floor(), -60.0f, 1e-4);
  // louder: at most 0.03 dB per window
  feed.windows(-40.0f, 1);
  EXPECT_NEAR(feed.gate.floor(), -59.97f, 1e-4);
  // quieter: a share `fall` of the way down each window
  const float f = feed.gate.floor();
  feed.windows(-70.0f, 1);
  EXPECT_NEAR(feed.gate.floor(), f + feed.gate.fall() * (-70.0f - f), 1e-3);
}

TEST(NoiseGate, NonFiniteSamplesBecomeSilence) {
  NoiseGate gate(kLightGate);
  std::vector<float> samples = {kNaN, kInf, -kInf, 0.5f, -kNaN, 0.25f};
  gate.process({samples, 48000, 2});
  EXPECT_EQ(samples, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.25f}));
}

TEST(NoiseGate, ZeroChannelsAndEmptyBuffersDoNothing) {
  NoiseGate gate(kLightGate);
  std::vector<float> samples = {kNaN, 2.0f};
  gate.process({samples, 48000, 0});
  EXPECT_TRUE(std::isnan(samples[0]));
  EXPECT_EQ(samples[1], 2.0f);
  EXPECT_FALSE(gate.configured());

  GateFeed feed(kLightGate, 48000, 1);
  feed.windows(-60.0f, 40);
  ASSERT_FALSE(feed.gate.open());
  // an empty buffer at another rate does not restart the gate
  feed.gate.process({{}, 8000, 2});
  EXPECT_FALSE(feed.gate.open());
  EXPECT_EQ(feed.gate.window(), 480u);
  EXPECT_TRUE(feed.gate.floor_known());
}

TEST(NoiseGate, ShortLastFrameCountsAsAFrame) {
  // 200 Hz stereo: a window of 2 frames; three samples are a full frame and a short one
  const struct {
    const char* name;
    std::vector<float> in, out;
    double mean_square;
  } cases[] = {
      {"all finite", {0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}, 0.03 / 4},
      {"NaN in the short frame", {0.1f, 0.1f, kNaN}, {0.1f, 0.1f, 0.0f}, 0.02 / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseGate gate(kLightGate);
    auto samples = c.in;
    gate.process({samples, 200, 2});
    EXPECT_EQ(samples, c.out);
    ASSERT_TRUE(gate.floor_known());  // the short frame closed the window
    EXPECT_NEAR(gate.floor(), 10.0 * std::log10(c.mean_square), 1e-4);
  }
}

TEST(NoiseGate, WindowsCarryOverBuffers) {
  GateFeed feed(kLightGate, 48000, 1);
  feed.frames(-30.0f, 479);
  EXPECT_FALSE(feed.gate.floor_known());
  feed.frames(-30.0f, 1);
  EXPECT_TRUE(feed.gate.floor_known());
  EXPECT_NEAR(feed.gate.floor(), -30.0f, 1e-4);
}

TEST(NoiseGate, ANewRateOrChannelCountStartsAfresh) {
  const struct {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t window;
  } cases[] = {
      {"rate", 44100, 1, 441},
      {"channels", 48000, 2, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFeed closed(kLightGate, 48000, 1);
    closed.windows(-60.0f, 40);
    ASSERT_FALSE(closed.gate.open());
    ASSERT_LT(closed.gate.gain(), 1.0f);

    GateFeed again(kLightGate, c.rate, c.channels);
    again.gate = closed.gate;
    const auto out = again.frames(-60.0f, 100);
    EXPECT_TRUE(again.gate.open());
    EXPECT_EQ(again.gate.window(), c.window);
    EXPECT_FALSE(again.gate.floor_known());
    EXPECT_EQ(again.gate.gain(), 1.0f);
    // unit gain from the first frame: the samples pass unchanged
    EXPECT_EQ(out.front(), std::pow(10.0f, -3.0f));
  }
}

TEST(Passthrough, LeavesEverySampleBitForBit) {
  const auto off = denoiser_for(core::NoiseMode::Off);
  const std::vector<std::uint32_t> bits = {
      0x7FC00001,  // NaN with a payload
      0xFFC00000,  // negative NaN
      0x80000000,  // -0
      0x00000001,  // smallest subnormal
      0x7F800000,  // infinity
      0x3F800000,  // 1
      0x7149F2CA,  // 1e30
  };
  std::vector<float> samples;
  for (const auto b : bits) samples.push_back(std::bit_cast<float>(b));
  off->process({samples, 48000, 2});
  for (std::size_t i = 0; i < bits.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(samples[i]), bits[i]) << i;
  }
}

TEST(DenoiserFor, MakesTheFilterOfEachMode) {
  const struct {
    core::NoiseMode mode;
    const char* name;
    float closed_gain;  // 0 for the pass-through
    float open_margin, close_margin;
  } cases[] = {
      {core::NoiseMode::Off, "passthrough", 0.0f, 0.0f, 0.0f},
      {core::NoiseMode::Light, "noise-gate", 0.25118864f, 6.0f, 3.0f},
      {core::NoiseMode::Strong, "noise-gate", 0.031622775f, 9.0f, 5.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto denoiser = denoiser_for(c.mode);
    ASSERT_NE(denoiser, nullptr);
    EXPECT_EQ(denoiser->name(), c.name);
    const auto* gate = dynamic_cast<const NoiseGate*>(denoiser.get());
    if (c.closed_gain == 0.0f) {
      EXPECT_EQ(gate, nullptr);
      EXPECT_NE(dynamic_cast<const Passthrough*>(denoiser.get()), nullptr);
      continue;
    }
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->closed_gain(), c.closed_gain);
    EXPECT_EQ(gate->open_margin(), c.open_margin);
    EXPECT_EQ(gate->close_margin(), c.close_margin);
    EXPECT_FALSE(gate->configured());
    EXPECT_TRUE(gate->open());
  }
}

}  // namespace
}  // namespace orvanta::audio
