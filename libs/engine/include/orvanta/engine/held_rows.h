// The last two rows a worker made of a coarser grid, for a pass whose output rows each mix two
// neighbouring grid rows and move down the grid: each grid row is made once per worker, and only
// when some output row reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanta::engine::detail {

template <typename T>
class HeldRows {
 public:
  // Forgets what is held (a new pass, or new grid contents); rows of `row_len` values. The
  // storage is kept, so a steady pass allocates nothing.
  void reset(std::size_t row_len) {
    row_len_ = row_len;
    storage_.resize(2 * row_len);
    held_[0] = held_[1] = kNone;
  }

  // Grid row `row`, made by make(row, out) unless it is held, without dropping row `keep`.
  template <typename Make>
  const T* get(std::uint32_t row, std::uint32_t keep, Make&& make) {
    for (int k = 0; k < 2; ++k)
      if (held_[k] == row) return storage_.data() + k * row_len_;
    const int k = held_[0] == keep ? 1 : 0;
    held_[k] = row;
    T* out = storage_.data() + k * row_len_;
    make(row, out);
    return out;
  }

 private:
  static constexpr std::uint32_t kNone = ~0u;
  std::vector<T> storage_;
  std::size_t row_len_ = 0;
  std::uint32_t held_[2] = {kNone, kNone};
};

}  // namespace orvanta::engine::detail
