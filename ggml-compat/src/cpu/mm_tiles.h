// Output tiles of a matrix product handed out on demand. A thread the system held up takes fewer
// tiles instead of holding every other thread back at the end of the node; no value depends on
// which thread computes a tile.
#pragma once

#include "ggml-compat/src/cpu/compute_params.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace ggml_core {

class TileQueue {
 public:
  // Room the queue takes at the start of the node's shared work area.
  static constexpr size_t kBytes = kWorkAlign;

  explicit TileQueue(void* shared_area) : next_(*static_cast<int64_t*>(shared_area)) {}

  // Part 0 calls it in the stage before the one that claims.
  void reset() { next_.store(0, std::memory_order_relaxed); }

  int64_t claim() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic_ref<int64_t> next_;
};

// Tiles split into one contiguous run per thread, each run with its own counter on its own cache
// line. A thread works through its own run first, so a product computed again (the next decoder
// step) finds its weight rows still in that thread's cache; then it takes what is left of the
// other runs, so a thread the system held up still holds back nobody for long.
class HomedTiles {
 public:
  static constexpr int kMaxRuns = 64;
  static constexpr size_t kBytes = kMaxRuns * kWorkAlign;

  HomedTiles(void* shared_area, int64_t n_tiles, int nth)
      : area_(static_cast<char*>(shared_area)), n_tiles_(n_tiles), runs_(std::min(nth, kMaxRuns)) {}

  // Part 0 calls it in the stage before the one that claims; counters that start out zero (a
  // one-stage product's, ComputeParams::counters) need none.
  void reset() {
    for (int r = 0; r < runs_; ++r) {
      counter(r).store(0, std::memory_order_relaxed);
    }
  }

  // Where a thread is in its claims: the run it takes from now and how many runs it has tried.
  struct Cursor {
    int run;
    int tried = 0;
  };

  Cursor start(int ith) const { return Cursor{ith % runs_}; }

  // The next tile for the holder of `c`, or -1 once every run is used up.
  int64_t claim(Cursor& c) {
    while (c.tried < runs_) {
      const int64_t begin = run_begin(c.run);
      const int64_t end = run_begin(c.run + 1);
      if (begin < end) {
        const int64_t tile = begin + counter(c.run).fetch_add(1, std::memory_order_relaxed);
        if (tile < end) {
          return tile;
        }
      }
      c.run = c.run + 1 == runs_ ? 0 : c.run + 1;
      ++c.tried;
    }
    return -1;
  }

 private:
  std::atomic_ref<int64_t> counter(int r) const {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(area_ + static_cast<size_t>(r) * kWorkAlign));
  }

  int64_t run_begin(int r) const { return n_tiles_ * r / runs_; }

  char* area_;
  int64_t n_tiles_;
  int runs_;
};

}  // namespace ggml_core
