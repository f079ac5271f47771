// Test control of the pixel buffers that CVPixelBufferCreate makes: the next ones can be given
// rows of a chosen length or no memory, so the adapters' "unusable buffer" paths can be reached.
// Forgotten on sim::reset().
#pragma once

#include <cstddef>

namespace orvanta::platform::sim::core_video {

struct BufferScript {
  std::size_t bytes_per_row = 0;  // 0: the row padded to 64 bytes
  bool no_memory = false;         // the base address stays null even while locked
};

// The next `count` buffers made by CVPixelBufferCreate take this shape.
void shape_next_buffers(BufferScript script, int count = 1);

}  // namespace orvanta::platform::sim::core_video
