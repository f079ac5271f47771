// Synthetic frames and masks for the engine's tests: any size, with padding after every row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "orvanta/core/frame.h"
#include "orvanta/segmentation/mask.h"

namespace orvanta::engine::test_frames {

// Every byte random (padding included), reproducible from the seed.
inline core::VideoFrame random_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed,
                                     std::size_t pad = 0, std::uint64_t timestamp = 0) {
  core::VideoFrame f;
  f.width = w;
  f.height = h;
  f.stride = static_cast<std::size_t>(w) * 4 + pad;
  f.timestamp = timestamp;
  f.data.resize(f.stride * h);
  std::mt19937 rng(seed);
  for (auto& b : f.data) b = static_cast<std::uint8_t>(rng());
  return f;
}

// Every byte `value`.
inline segmentation::Mask uniform_mask(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return segmentation::Mask{std::vector<std::uint8_t>(std::size_t{w} * h, value), w, h};
}

// The first byte (blue) of pixel (x, y).
inline const std::uint8_t* pixel(const core::VideoFrame& f, std::uint32_t x, std::uint32_t y) {
  return f.data.data() + y * f.stride + std::size_t{x} * 4;
}

// A packed copy (stride = width x 4) of the frame's pixels, padding left out.
inline core::VideoFrame packed(const core::VideoFrame& f) {
  core::VideoFrame p = core::VideoFrame::new_bgra(f.width, f.height, f.timestamp);
  for (std::uint32_t y = 0; y < f.height; ++y)
    std::copy_n(pixel(f, 0, y), std::size_t{f.width} * 4, p.data.data() + y * p.stride);
  return p;
}

// Runs `render` (which answers the bytes of the frames it made) with the pool held to one
// thread and again with many; the bytes must not depend on the thread count.
template <typename Render>
void expect_same_on_one_thread_and_many(Render&& render) {
  std::vector<core::FrameBytes> one;
  {
    tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
    one = render();
  }
  std::vector<core::FrameBytes> many;
  {
    tbb::global_control lots(tbb::global_control::max_allowed_parallelism, 16);
    many = render();
  }
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], many[i]) << "frame " << i;
}

}  // namespace orvanta::engine::test_frames
