// Test control of the pixel buffers the stand-in makes: the next ones made by CVPixelBufferCreate,
// or by a pool, can be given rows of a chosen length, fewer rows or no memory, so the adapters'
// "unusable buffer" paths can be reached. Forgotten on sim::reset().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvanta/platform/core_video.h"

namespace orvanta::platform::sim::core_video {

struct BufferScript {
  std::size_t bytes_per_row = 0;  // 0: the row padded to 64 bytes
  bool no_memory = false;         // the base address stays null even while locked
  std::uint32_t height = 0;       // 0: the height asked for
};

// The next `count` buffers made by CVPixelBufferCreate take this shape.
void shape_next_buffers(BufferScript script, int count = 1);

// The next `count` buffers that any pool hands out take this shape.
void shape_next_pool_buffers(BufferScript script, int count = 1);

// The attributes of the last pool made since the last reset (none before).
std::optional<cv::PoolAttributes> last_pool_attributes();

}  // namespace orvanta::platform::sim::core_video
