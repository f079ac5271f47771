// The shared data-parallel pool for pixel work: disjoint row ranges of one pass, spread over
// oneTBB's workers. Results never depend on how the rows are split.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvanta::engine::parallel {

namespace detail {

template <typename Partitioner, typename Body>
void split_rows(std::size_t count, Body& body, std::size_t grain) {
  if (count == 0) return;
  if (count <= grain) {
    body(std::size_t{0}, count);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, grain),
      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); }, Partitioner{});
}

}  // namespace detail

// Calls body(begin, end) over disjoint ranges that together cover [0, count). `grain` is the
// fewest rows one task takes; small passes then run on the caller's thread. A pass is cut once
// into about one range per worker: the passes of a frame are short and even, and finer tasks
// cost more in stealing and wake-ups than they win in balance.
template <typename Body>
void for_rows(std::size_t count, Body&& body, std::size_t grain = 16) {
  detail::split_rows<tbb::static_partitioner>(count, body, grain);
}

// The same for a pass whose rows cost unevenly (rows or pixels that are skipped): tasks of at
// most `grain` rows, taken by whichever worker is free.
template <typename Body>
void for_uneven_rows(std::size_t count, Body&& body, std::size_t grain) {
  detail::split_rows<tbb::simple_partitioner>(count, body, grain);
}

// The most bands a shared-band pass is cut into.
inline constexpr std::size_t kMostBands = 64;

// What each row of a pass that runs on every frame took on the frames before, so that the next
// frame's shared bands are cut to even costs rather than even counts: rows of person are skipped
// and edges cost most, and the picture changes little from one frame to the next. Only where the
// bands fall depends on it, never what the pass computes.
class RowCosts {
 public:
  // Starts of `bands` bands over rows [0, count), ascending from 0, each band of about the same
  // cost; even counts until a frame of `count` rows has been timed.
  std::span<const std::size_t> cut(std::size_t count, std::size_t bands) {
    bands =
        std::clamp<std::size_t>(bands, 1, std::min(std::max<std::size_t>(count, 1), kMostBands));
    if (cost_.size() != count) {
      cost_.assign(count, 0.0f);
      timed_ = false;
    }
    sample_.assign(count, -1.0f);
    double total = 0.0;
    for (const float c : cost_) total += c;
    if (!timed_ || !(total > 0.0)) {
      for (std::size_t b = 0; b < bands; ++b) starts_[b] = count * b / bands;
      return {starts_.data(), bands};
    }
    // Band b starts at the first row whose cost before it reaches b bands' worth.
    starts_[0] = 0;
    std::size_t b = 1;
    double before = 0.0;
    for (std::size_t row = 0; row < count && b < bands; ++row) {
      while (b < bands && before >= total * static_cast<double>(b) / static_cast<double>(bands)) {
        starts_[b++] = row;
      }
      before += cost_[row];
    }
    for (; b < bands; ++b) starts_[b] = count;
    // Every band keeps at least one row.
    for (b = 1; b < bands; ++b) starts_[b] = std::max(starts_[b], starts_[b - 1] + 1);
    for (b = bands - 1; b > 0 && starts_[b] > count - (bands - b); --b) {
      starts_[b] = count - (bands - b);
    }
    return {starts_.data(), bands};
  }

  // The time [first, end) took, spread evenly over its rows; workers record disjoint rows.
  void record(std::size_t first, std::size_t end, std::chrono::steady_clock::duration took) {
    if (first >= end || end > sample_.size()) return;
    const float each =
        std::chrono::duration<float, std::micro>(took).count() / static_cast<float>(end - first);
    for (std::size_t row = first; row < end; ++row) sample_[row] = each;
  }

  // Takes the frame's times in, once its pass is over. The machine only ever adds time (a worker
  // the host sets aside, a neighbour in the cache), so a row's cost is the least it took lately:
  // it falls to any shorter time at once and rises by at most an eighth a frame (and a sixty-
  // fourth of the frame's mean, so that a row timed at nothing can grow), and a held-up frame
  // barely moves the next one's bands. The first frame's rows count at most four times its mean.
  void fold() {
    double sum = 0.0;
    std::size_t timed = 0;
    for (const float s : sample_) {
      if (s < 0.0f) continue;
      sum += s;
      ++timed;
    }
    if (timed == 0) return;
    const auto mean = static_cast<float>(sum / static_cast<double>(timed));
    for (std::size_t row = 0; row < sample_.size(); ++row) {
      if (sample_[row] < 0.0f) continue;
      const float ceiling = timed_ ? cost_[row] * 1.125f + mean / 64.0f : 4.0f * mean;
      cost_[row] = std::min(sample_[row], ceiling);
    }
    timed_ = true;
  }

 private:
  std::vector<float> cost_, sample_;
  std::array<std::size_t, kMostBands> starts_{};
  bool timed_ = false;
};

// Items of a pass (blocks, pieces, rows) that are each done once, by whichever worker reaches
// one first, while others may wait for it. Each frame has a stamp of its own: an item is taken on
// it at 2 x stamp and done at 2 x stamp + 1, and every earlier frame's marks lie below both, so a
// new frame starts with no mark touched; when the stamps run out, the marks start over.
class OnceMarks {
 public:
  // Starts a frame of `count` items, none taken; allocates only when `count` grows.
  void start(std::size_t count) {
    if (marks_.size() < count) marks_ = std::vector<std::atomic<std::uint32_t>>(count);
    if (stamp_ >= 0x7fffffffu) {
      for (std::atomic<std::uint32_t>& mark : marks_) mark.store(0, std::memory_order_relaxed);
      stamp_ = 0;
    }
    ++stamp_;
  }

  // Whether this worker took item i; false when another already has on this frame.
  bool take(std::size_t i) {
    std::uint32_t seen = marks_[i].load(std::memory_order_relaxed);
    while (seen < taken()) {
      if (marks_[i].compare_exchange_weak(seen, taken(), std::memory_order_acquire)) return true;
    }
    return false;
  }

  // Item i, taken here, is done: whoever finds it done sees what was written for it.
  void finish(std::size_t i) { marks_[i].store(taken() + 1, std::memory_order_release); }

  // Whether nobody has taken item i on this frame (yet).
  bool untaken(std::size_t i) const { return marks_[i].load(std::memory_order_relaxed) < taken(); }

  bool done(std::size_t i) const {
    return marks_[i].load(std::memory_order_acquire) == taken() + 1;
  }

  // Returns once item i is done: waits while another worker does it (which waits on nothing),
  // or, when nobody has taken it yet, takes it and runs make() here.
  template <typename Make>
  void await(std::size_t i, Make&& make) {
    for (;;) {
      std::uint32_t seen = marks_[i].load(std::memory_order_acquire);
      if (seen == taken() + 1) return;
      if (seen == taken()) {
        _mm_pause();
      } else if (marks_[i].compare_exchange_weak(seen, taken(), std::memory_order_acquire)) {
        make();
        finish(i);
        return;
      }
    }
  }

 private:
  std::uint32_t taken() const { return 2 * stamp_; }

  std::vector<std::atomic<std::uint32_t>> marks_;
  std::uint32_t stamp_ = 0;
};

// One band of a shared-band pass (below), as its worker steps down it.
class BandRows {
 public:
  struct Rows {
    std::size_t first, end;
    bool empty() const { return first >= end; }
  };

  // The band's first row not yet handed out: the start of what this worker still owns.
  // Others only ever take a band's lower rows, so it moves only with `next`.
  std::size_t first() const { return unpack(word_->load(std::memory_order_relaxed)).first; }

  // The next rows, at most `step` of them, right after the last ones handed out; empty once
  // the band is done (its end reached, or the rest taken over by another worker).
  Rows next(std::size_t step) {
    std::uint64_t seen = word_->load(std::memory_order_relaxed);
    for (;;) {
      const Rows left = unpack(seen);
      if (left.empty()) return timed({left.first, left.first});
      const std::size_t end = std::min(left.first + step, left.end);
      if (word_->compare_exchange_weak(seen, pack({end, left.end}), std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
        return timed({left.first, end});
    }
  }

  // With costs kept, the rows handed out last are done when the band asks for more or ends.
  void settle() { timed({0, 0}); }

  static std::uint64_t pack(Rows rows) {
    return (std::uint64_t{static_cast<std::uint32_t>(rows.first)} << 32) |
           static_cast<std::uint32_t>(rows.end);
  }
  static Rows unpack(std::uint64_t word) {
    return {static_cast<std::size_t>(word >> 32), static_cast<std::size_t>(word & 0xffffffffu)};
  }

  explicit BandRows(std::atomic<std::uint64_t>& word, RowCosts* costs = nullptr)
      : word_(&word), costs_(costs) {
    if (costs_ != nullptr) since_ = std::chrono::steady_clock::now();
  }

 private:
  Rows timed(Rows rows) {
    if (costs_ == nullptr) return rows;
    const auto now = std::chrono::steady_clock::now();
    costs_->record(held_.first, held_.end, now - since_);
    held_ = rows;
    since_ = now;
    return rows;
  }

  std::atomic<std::uint64_t>* word_;
  RowCosts* costs_;
  Rows held_{0, 0};
  std::chrono::steady_clock::time_point since_{};
};

// Rows [0, count) cut into `bands` bands, one task each, for bodies that pay for every
// start (a streamed band makes again the rows it reads above its own). body(rows) steps down
// its band with rows.next(step). A worker whose band is done takes the lower half of what is
// left of the fullest band, if that half has at least `fewest` rows, and runs body on it as a
// band of its own; so a worker that starts late, or is held up by the machine, holds the pass
// back only by the rows it has not handed over, and a band pays its start again only when it
// is split. With `costs`, the bands are cut to the even costs its rows took on the frames
// before, and the rows' times on this one are kept for the next. Counts beyond 32 bits are not
// rows.
template <typename Body>
void for_shared_bands(std::size_t count, std::size_t bands, std::size_t fewest, Body&& body,
                      RowCosts* costs = nullptr) {
  if (count == 0) return;
  bands = std::clamp<std::size_t>(bands, 1, std::min(count, kMostBands));
  if (bands == 1) costs = nullptr;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> word;
  };
  std::array<Slot, kMostBands> slots;
  std::array<std::size_t, kMostBands + 1> starts;
  if (costs != nullptr) {
    const std::span<const std::size_t> cut = costs->cut(count, bands);
    std::copy(cut.begin(), cut.end(), starts.begin());
  } else {
    for (std::size_t b = 0; b < bands; ++b) starts[b] = count * b / bands;
  }
  starts[bands] = count;
  for (std::size_t b = 0; b < bands; ++b)
    slots[b].word.store(BandRows::pack({starts[b], starts[b + 1]}), std::memory_order_relaxed);
  fewest = std::max<std::size_t>(fewest, 1);
  // Moves the lower half of the fullest band's rest into the band `own`, which is done; false
  // when no band has enough rows left to split.
  const auto take_over = [&](std::size_t own) {
    for (;;) {
      std::size_t victim = bands;
      std::uint64_t seen = 0;
      std::size_t most = 0;
      for (std::size_t b = 0; b < bands; ++b) {
        const std::uint64_t word = slots[b].word.load(std::memory_order_relaxed);
        const BandRows::Rows left = BandRows::unpack(word);
        const std::size_t rest = left.empty() ? 0 : left.end - left.first;
        if (rest > most) {
          most = rest;
          victim = b;
          seen = word;
        }
      }
      if (victim == bands || most < 2 * fewest) return false;
      const BandRows::Rows left = BandRows::unpack(seen);
      const std::size_t split = left.first + most / 2;
      // A band that moved on meanwhile is looked at again.
      if (slots[victim].word.compare_exchange_strong(seen, BandRows::pack({left.first, split}),
                                                     std::memory_order_acq_rel)) {
        // No other worker takes rows of a done band, so the store hands over the rest whole.
        slots[own].word.store(BandRows::pack({split, left.end}), std::memory_order_release);
        return true;
      }
    }
  };
  const auto run = [&](std::size_t own) {
    do {
      BandRows rows(slots[own].word, costs);
      body(rows);
      rows.settle();
    } while (take_over(own));
  };
  if (bands == 1) {
    run(0);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, bands, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t b = r.begin(); b < r.end(); ++b) run(b);
      },
      tbb::static_partitioner{});
  if (costs != nullptr) costs->fold();
}

}  // namespace orvanta::engine::parallel
