// The shared data-parallel pool for pixel work: disjoint row ranges of one pass, spread over
// oneTBB's workers. Results never depend on how the rows are split.
#pragma once

#include <cstddef>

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

}  // namespace orvanta::engine::parallel
