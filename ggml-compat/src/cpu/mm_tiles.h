// Output tiles of a matrix product handed out on demand. A thread the system held up takes fewer
// tiles instead of holding every other thread at the next barrier; no value depends on which
// thread computes a tile.
#pragma once

#include "ggml-compat/src/cpu/compute_params.h"

#include <atomic>
#include <cstdint>

namespace ggml_core {

class TileQueue {
 public:
  // Room the queue takes at the start of the node's shared work area.
  static constexpr size_t kBytes = kWorkAlign;

  explicit TileQueue(void* shared_area) : next_(*static_cast<int64_t*>(shared_area)) {}

  // Thread 0 calls it before a barrier that all threads pass before their first claim.
  void reset() { next_.store(0, std::memory_order_relaxed); }

  int64_t claim() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic_ref<int64_t> next_;
};

}  // namespace ggml_core
