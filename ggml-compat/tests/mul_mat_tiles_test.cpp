// The mat-vec's tile hand-out: every tile goes to exactly one thread, a thread takes its own run of
// tiles before anyone else's, and the others' leftovers after.
#include "ggml-compat/src/cpu/mm_tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

struct alignas(64) HomedTilesArea {
  unsigned char bytes[ggml_core::HomedTiles::kBytes];
};

std::vector<int64_t> drain_homed(ggml_core::HomedTiles& tiles, int ith) {
  ggml_core::HomedTiles::Cursor cursor = tiles.start(ith);
  std::vector<int64_t> got;
  for (int64_t t = tiles.claim(cursor); t >= 0; t = tiles.claim(cursor)) {
    got.push_back(t);
  }
  return got;
}

TEST(MulMatTiles, AThreadAloneTakesItsOwnRunThenTheOthersInTurn) {
  HomedTilesArea area;
  ggml_core::HomedTiles tiles(&area, 10, 4);  // runs 0-1, 2-4, 5-6, 7-9
  tiles.reset();
  EXPECT_EQ(drain_homed(tiles, 2), (std::vector<int64_t>{5, 6, 7, 8, 9, 0, 1, 2, 3, 4}));
  // all used up: nobody gets a tile until the next reset
  EXPECT_TRUE(drain_homed(tiles, 0).empty());
  tiles.reset();
  EXPECT_EQ(drain_homed(tiles, 0).size(), 10u);
}

TEST(MulMatTiles, ConcurrentThreadsShareEveryTileExactlyOnce) {
  struct Case {
    int64_t n_tiles;
    int nth;
  };
  // fewer tiles than threads (empty runs), uneven runs, more threads than counters
  const Case cases[] = {{3, 7}, {61, 4}, {1000, 8}, {200, ggml_core::HomedTiles::kMaxRuns + 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_tiles) + " tiles, " + std::to_string(c.nth) + " threads");
    HomedTilesArea area;
    ggml_core::HomedTiles tiles(&area, c.n_tiles, c.nth);
    tiles.reset();
    std::vector<std::vector<int64_t>> taken(static_cast<size_t>(c.nth));
    std::vector<std::thread> threads;
    for (int ith = 0; ith < c.nth; ++ith) {
      threads.emplace_back([&, ith] { taken[static_cast<size_t>(ith)] = drain_homed(tiles, ith); });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    std::vector<int64_t> all;
    for (const std::vector<int64_t>& t : taken) {
      all.insert(all.end(), t.begin(), t.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int64_t> want(static_cast<size_t>(c.n_tiles));
    for (int64_t i = 0; i < c.n_tiles; ++i) {
      want[static_cast<size_t>(i)] = i;
    }
    EXPECT_EQ(all, want);
  }
}

}  // namespace
