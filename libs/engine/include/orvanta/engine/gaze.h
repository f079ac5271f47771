// The gaze-warp network: a small convolutional network that looks at one 64 x 48 eye crop and
// its six outline points and answers, per cell, where to take the colour from and how much of
// it to keep rather than white. Eye contact redraws each eye with the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace orvanta::engine::gaze {

inline constexpr std::uint32_t kMapWidth = 64;
inline constexpr std::uint32_t kMapHeight = 48;
inline constexpr std::size_t kCells = std::size_t{kMapWidth} * kMapHeight;
// Floats in the weight table, and channels of the network's picture and point inputs.
inline constexpr std::size_t kTableFloats = 250'032;
inline constexpr std::size_t kImageChannels = 3;
inline constexpr std::size_t kPointChannels = 12;

// Six (x, y) points of an eye outline, in its canonical order.
using Points = std::array<std::pair<float, float>, 6>;

// The network's answer for one eye crop, row-major over the 48 x 64 cells.
struct EyeWarp {
  std::array<float, kCells * 2> flow{};  // displacement x then y, -1..1 shares of half the crop
  std::array<float, kCells> keep{};      // share of the sampled colour kept, 0..1
};

// Buffers one caller reuses from inference to inference, so steady calls allocate nothing. A
// workspace serves one call at a time; the plain `infer` uses one of the calling thread's own.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;

  struct Buffers;
  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// 48 x 64 x 12 values: per cell, for each point i, x - trunc(point x) and y - trunc(point y).
std::array<float, kCells * kPointChannels> point_maps(const Points& points);

// The warp for one crop: image is 48 x 64 x 3 (R, G, B in 0..1 per cell), maps the point maps,
// condition the network's two-value condition.
EyeWarp infer(std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition);
EyeWarp infer(std::span<const float> image, std::span<const float> maps,
              std::array<float, 2> condition, Workspace& workspace);

}  // namespace orvanta::engine::gaze
