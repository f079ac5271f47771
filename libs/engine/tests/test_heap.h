// The engine tests' heap (its replacement operator new lives in engine_alloc_test.cpp): while a
// DirtyNewBlocks is alive every new block comes filled with its byte instead of whatever the
// allocator had there, so that two runs with different bytes differ wherever a pass reads or
// hands out a byte it never wrote.
#pragma once

#include <cstdint>

namespace orvanta::engine::test_heap {

// The byte new blocks are filled with, or -1 to leave them as the allocator gives them.
void fill_new_blocks(int byte);

class DirtyNewBlocks {
 public:
  explicit DirtyNewBlocks(std::uint8_t byte) { fill_new_blocks(byte); }
  ~DirtyNewBlocks() { fill_new_blocks(-1); }
  DirtyNewBlocks(const DirtyNewBlocks&) = delete;
  DirtyNewBlocks& operator=(const DirtyNewBlocks&) = delete;
};

}  // namespace orvanta::engine::test_heap
