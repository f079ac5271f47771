// The shared-band pass: every row handed out once, in runs that step down from their first row,
// a held-up band's rest taken over by the workers that are done, and bands cut to the costs of
// the frames before; items done once a frame, by whichever worker reaches them first.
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
                            std::size_t step, RowCosts* costs = nullptr) {
  std::mutex lock;
  std::vector<Handed> runs;
  for_shared_bands(
      count, bands, fewest,
      [&](BandRows& band) {
        const std::size_t first = band.first();
        std::size_t at = first;
        for (BandRows::Rows rows = band.next(step); !rows.empty(); rows = band.next(step)) {
          EXPECT_EQ(rows.first, at);
          EXPECT_LE(rows.end - rows.first, step);
          at = rows.end;
        }
        const std::scoped_lock hold(lock);
        runs.push_back({first, at});
      },
      costs);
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
      // Even bands, then bands cut to the costs of the passes before.
      RowCosts costs;
      for (int pass = 0; pass < 4; ++pass) {
        std::vector<Handed> runs;
        arena.execute([&] {
          runs = runs_of(c.count, c.bands, c.fewest, c.step, pass == 0 ? nullptr : &costs);
        });
        std::vector<int> seen(c.count, 0);
        for (const Handed& run : runs)
          for (std::size_t y = run.first; y < run.end; ++y) ++seen[y];
        for (std::size_t y = 0; y < c.count; ++y) ASSERT_EQ(seen[y], 1) << "row " << y;
      }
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

TEST(OnceMarks, EachItemIsMadeOnceAFrameAndSeenMadeByEveryWorker) {
  const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena arena(4);
  OnceMarks marks;
  // More items on later frames: the marks grow, and those kept from before start untaken.
  for (const std::size_t items : {1u, 37u, 37u, 200u, 5u, 200u}) {
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(testing::Message() << items << " items, frame " << frame);
      marks.start(items);
      for (std::size_t i = 0; i < items; ++i) ASSERT_FALSE(marks.done(i));
      std::vector<std::atomic<int>> made(items);
      std::vector<int> value(items, -1);  // written by the maker alone, read once done
      std::atomic<int> wrong{0};
      arena.execute([&] {
        tbb::parallel_for(0, 4, [&](int worker) {
          // Worker 0 takes and makes what it can first; the others wait for items in
          // another order each, making those nobody has taken.
          if (worker == 0) {
            for (std::size_t i = 0; i < items; i += 2) {
              if (!marks.take(i)) continue;
              ++made[i];
              value[i] = frame;
              marks.finish(i);
            }
          }
          for (std::size_t k = 0; k < items; ++k) {
            const std::size_t i = (k * 7 + static_cast<std::size_t>(worker) * 13) % items;
            marks.await(i, [&] {
              ++made[i];
              value[i] = frame;
            });
            if (!marks.done(i) || value[i] != frame) ++wrong;
          }
        });
      });
      EXPECT_EQ(wrong, 0);
      for (std::size_t i = 0; i < items; ++i) {
        EXPECT_EQ(made[i], 1) << "item " << i;
        // Done on this frame: nobody takes it again.
        EXPECT_FALSE(marks.take(i));
      }
    }
  }
}

// One frame of row times, in microseconds, taken in as a pass over them would.
void time_rows(RowCosts& costs, const std::vector<float>& micros) {
  costs.cut(micros.size(), 1);
  for (std::size_t row = 0; row < micros.size(); ++row)
    costs.record(row, row + 1,
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<float, std::micro>(micros[row])));
  costs.fold();
}

TEST(RowCosts, CutsBandsToTheCostsOfTheFramesBefore) {
  const auto rows = [](std::size_t count, float each) { return std::vector<float>(count, each); };
  std::vector<float> front = rows(100, 1.0f);
  std::fill_n(front.begin(), 10, 4.0f);
  std::vector<float> hot_middle = rows(100, 0.0f);
  hot_middle[50] = 100.0f;
  std::vector<float> hot_last = rows(100, 0.0f);
  hot_last[99] = 100.0f;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> frames;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"no frame timed yet", {}, {0, 25, 50, 75}},
      {"even rows", {rows(100, 3.0f)}, {0, 25, 50, 75}},
      // 130 in all: a band's worth is 32.5.
      {"dear first rows", {front}, {0, 9, 35, 68}},
      // Every band keeps a row, however the costs fall.
      {"one dear row", {hot_middle}, {0, 51, 52, 53}},
      {"the last row dear", {hot_last}, {0, 97, 98, 99}},
      {"timed at another height", {front, rows(80, 1.0f)}, {0, 25, 50, 75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowCosts costs;
    for (const std::vector<float>& frame : c.frames) time_rows(costs, frame);
    const std::span<const std::size_t> got = costs.cut(100, 4);
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), c.want);
  }
}

TEST(RowCosts, AHeldUpFrameBarelyMovesTheCutsAndDearerRowsAreFollowed) {
  const std::vector<std::size_t> even = {0, 25, 50, 75};
  const auto cuts = [](RowCosts& costs) {
    const std::span<const std::size_t> got = costs.cut(100, 4);
    return std::vector<std::size_t>(got.begin(), got.end());
  };
  RowCosts costs;
  time_rows(costs, std::vector<float>(100, 1.0f));
  // A worker set aside by the host makes one row of one frame take a thousand times the rest.
  std::vector<float> held(100, 1.0f);
  held[0] = 1000.0f;
  time_rows(costs, held);
  EXPECT_EQ(cuts(costs), even);
  // Rows that stay dearer are followed within a dozen frames, and cheaper ones at once.
  std::vector<float> front(100, 1.0f);
  std::fill_n(front.begin(), 10, 4.0f);
  for (int frame = 0; frame < 12; ++frame) time_rows(costs, front);
  EXPECT_EQ(cuts(costs), (std::vector<std::size_t>{0, 9, 35, 68}));
  time_rows(costs, std::vector<float>(100, 1.0f));
  EXPECT_EQ(cuts(costs), even);
}

}  // namespace
}  // namespace orvanta::engine::parallel
