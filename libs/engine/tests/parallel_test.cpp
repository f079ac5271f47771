// The shared-band pass: every row handed out once, in runs that step down from their first row,
// and a held-up band's rest taken over by the workers that are done.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "orvanta/engine/parallel.h"

namespace orvanta::engine::parallel {
namespace {

struct Handed {
  std::size_t first, end;
};

// Runs a shared-band pass and checks what each run was handed: contiguous rows from its first.
std::vector<Handed> runs_of(std::size_t count, std::size_t bands, std::size_t fewest,
                            std::size_t step) {
  std::mutex lock;
  std::vector<Handed> runs;
  for_shared_bands(count, bands, fewest, [&](BandRows& band) {
    const std::size_t first = band.first();
    std::size_t at = first;
    for (BandRows::Rows rows = band.next(step); !rows.empty(); rows = band.next(step)) {
      EXPECT_EQ(rows.first, at);
      EXPECT_LE(rows.end - rows.first, step);
      at = rows.end;
    }
    const std::scoped_lock hold(lock);
    runs.push_back({first, at});
  });
  return runs;
}

TEST(SharedBands, HandsOutEveryRowOnce) {
  struct Case {
    std::size_t count, bands, fewest, step;
  };
  const Case cases[] = {{1, 8, 1, 1},    {7, 8, 1, 3},      {100, 3, 16, 8},   {720, 8, 24, 8},
                        {720, 64, 1, 1}, {1000, 100, 4, 7}, {719, 5, 200, 16}, {20000, 8, 16, 8}};
  for (const int workers : {1, 4, 8}) {
    tbb::task_arena arena(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.count << " rows, " << c.bands << " bands, " << workers << " workers");
      std::vector<Handed> runs;
      arena.execute([&] { runs = runs_of(c.count, c.bands, c.fewest, c.step); });
      std::vector<int> seen(c.count, 0);
      for (const Handed& run : runs)
        for (std::size_t y = run.first; y < run.end; ++y) ++seen[y];
      for (std::size_t y = 0; y < c.count; ++y) ASSERT_EQ(seen[y], 1) << "row " << y;
    }
  }
}

TEST(SharedBands, TakesOverTheRestOfAHeldUpBand) {
  // Four workers even where the machine has fewer cores.
  const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena arena(4);
  constexpr std::size_t kRows = 400;  // four bands of 100
  std::atomic<bool> taken{false};
  std::mutex lock;
  std::vector<Handed> runs;
  arena.execute([&] {
    for_shared_bands(kRows, 4, 10, [&](BandRows& band) {
      const std::size_t first = band.first();
      // A run that starts inside the first band, past its top, took over part of it.
      if (first > 0 && first < kRows / 4) taken = true;
      std::size_t at = first;
      for (BandRows::Rows rows = band.next(5); !rows.empty(); rows = band.next(5)) {
        // The first band holds on after its first step until the others take over its rest.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (first == 0 && !taken && std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
        at = rows.end;
      }
      const std::scoped_lock hold(lock);
      runs.push_back({first, at});
    });
  });
  EXPECT_TRUE(taken);
  std::size_t rows = 0;
  for (const Handed& run : runs) {
    rows += run.end - run.first;
    // No run is split below the fewest rows worth taking over.
    EXPECT_GE(run.end - run.first, run.first == 0 ? 5u : 10u);
  }
  EXPECT_EQ(rows, kRows);
  // The held-up band kept only its first steps.
  for (const Handed& run : runs) {
    if (run.first == 0) {
      EXPECT_LT(run.end, kRows / 4);
    }
  }
}

}  // namespace
}  // namespace orvanta::engine::parallel
