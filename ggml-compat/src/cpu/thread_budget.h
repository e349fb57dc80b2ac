// How many of a pool's threads graph computes use, learnt from how long earlier computes waited.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace ggml_core {

// On a machine with more busy threads than cores, a thread can lose its core for a whole time
// slice, and every phase it has a share in waits for it. When the caller's thread spends most of
// a compute waiting, the next computes use one thread fewer; after a run of computes without such
// waits one more is tried again, and a try that stalls doubles the run asked for before the
// next. Results do not depend on the thread count, so this only steers speed.
class ThreadBudget {
 public:
  static constexpr int kFirstProbeAfter = 8;
  static constexpr int kLastProbeAfter = 512;
  // A compute counts as stalled when the caller waited this long and for at least half of it.
  static constexpr int64_t kStallNs = 200000;

  int threads(int wanted) const { return std::max(1, wanted - fewer_.load(std::memory_order_relaxed)); }

  // After a compute on `used` of `wanted` threads in which the caller waited waited_ns of total_ns.
  // Computes of different callers may interleave here; the counts only steer, so plain atomic
  // steps are enough.
  void note(int used, int wanted, int64_t waited_ns, int64_t total_ns) {
    const bool stalled = waited_ns >= kStallNs && 2 * waited_ns >= total_ns;
    const bool was_probe = probing_.exchange(false, std::memory_order_relaxed);
    if (stalled) {
      if (used > 1) {
        fewer_.store(wanted - used + 1, std::memory_order_relaxed);
      }
      clean_.store(0, std::memory_order_relaxed);
      if (was_probe) {
        probe_after_.store(std::min(2 * probe_after_.load(std::memory_order_relaxed), kLastProbeAfter),
                           std::memory_order_relaxed);
      }
      return;
    }
    if (was_probe) {
      probe_after_.store(kFirstProbeAfter, std::memory_order_relaxed);
    }
    const int fewer = fewer_.load(std::memory_order_relaxed);
    if (fewer > 0 &&
        clean_.fetch_add(1, std::memory_order_relaxed) + 1 >= probe_after_.load(std::memory_order_relaxed)) {
      fewer_.store(fewer - 1, std::memory_order_relaxed);
      clean_.store(0, std::memory_order_relaxed);
      probing_.store(true, std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<int> fewer_{0};
  std::atomic<int> clean_{0};
  std::atomic<int> probe_after_{kFirstProbeAfter};
  std::atomic<bool> probing_{false};
};

}  // namespace ggml_core
