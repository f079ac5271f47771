// The gaze-warp network's layers in the order its weight table holds them: the one description
// that the loader, the inference buffers and the table generator all follow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvanta/engine/gaze.h"

namespace orvanta::engine::gaze::layout {

struct ConvShape {
  std::uint32_t kernel;
  std::uint32_t inputs;
  std::uint32_t outputs;
  bool normalised;  // followed in the table by gamma, beta, mean and variance per output

  constexpr std::size_t weights() const { return std::size_t{kernel} * kernel * inputs * outputs; }
  constexpr std::size_t floats() const { return weights() + (normalised ? 4 * outputs : 0); }
  // Values of one im2col row: the receptive field of one output cell.
  constexpr std::size_t field() const { return std::size_t{kernel} * kernel * inputs; }
};

// Channels of one cell of the network's input map: picture, point maps, condition.
inline constexpr std::uint32_t kConditionWidth = Dense::kOutputs;
inline constexpr std::uint32_t kInputChannels =
    static_cast<std::uint32_t>(kImageChannels + kPointChannels) + kConditionWidth;

inline constexpr std::array<std::uint32_t, 3> kDenseInputs{2, 16, 16};

// c1, c2, c3, c4, projection.
inline constexpr std::array<ConvShape, 5> kCoarse{{
    {5, 31, 32, true},
    {3, 32, 64, true},
    {3, 96, 64, true},
    {3, 160, 32, true},
    {1, 32, 16, false},
}};
inline constexpr std::array<ConvShape, 5> kFine{{
    {5, 47, 32, true},
    {3, 32, 64, true},
    {3, 96, 32, true},
    {3, 128, 16, true},
    {1, 16, 4, false},
}};
// k1, k2, projection.
inline constexpr std::array<ConvShape, 3> kKeepHead{{
    {3, 2, 8, true},
    {3, 8, 8, true},
    {1, 8, 2, false},
}};

// The fine answer's channels that the keep head reads (2 and 3; 0 and 1 are the flow).
inline constexpr std::uint32_t kKeepFirstChannel = 2;

constexpr std::size_t dense_floats() {
  std::size_t n = 0;
  for (std::uint32_t inputs : kDenseInputs) n += std::size_t{inputs} * Dense::kOutputs + 16;
  return n;
}

template <std::size_t N>
constexpr std::size_t block_floats(const std::array<ConvShape, N>& block) {
  std::size_t n = 0;
  for (const ConvShape& s : block) n += s.floats();
  return n;
}

// A densely connected block: c2 reads c1, c3 reads c1 and c2, c4 all three, the projection c4.
constexpr bool chains_densely(const std::array<ConvShape, 5>& b) {
  return b[1].inputs == b[0].outputs && b[2].inputs == b[0].outputs + b[1].outputs &&
         b[3].inputs == b[0].outputs + b[1].outputs + b[2].outputs && b[4].inputs == b[3].outputs &&
         b[4].kernel == 1 && !b[4].normalised;
}

static_assert(chains_densely(kCoarse) && chains_densely(kFine));
static_assert(kCoarse[0].inputs == kInputChannels);
static_assert(kFine[0].inputs == kInputChannels + kCoarse[4].outputs);
static_assert(kFine[4].outputs == kKeepFirstChannel + kKeepHead[0].inputs);
static_assert(kKeepHead[1].inputs == kKeepHead[0].outputs &&
              kKeepHead[2].inputs == kKeepHead[1].outputs && kKeepHead[2].outputs == 2);
static_assert(dense_floats() == 592 && block_floats(kCoarse) == 145'888 &&
              block_floats(kFine) == 102'752 && block_floats(kKeepHead) == 800);
static_assert(dense_floats() + block_floats(kCoarse) + block_floats(kFine) +
                  block_floats(kKeepHead) ==
              kTableFloats);

}  // namespace orvanta::engine::gaze::layout
