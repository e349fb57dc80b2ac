// Who computes what in a multi-threaded graph compute. The compute is a list of steps (a node, or
// one stage of a node that works in stages), each cut into the same number of parts. Any thread
// may take any part nobody has taken, its own first, and a step starts once every part of the
// step before it has finished. So a thread the system holds up delays a step only while it holds
// one of the step's parts, never by being absent: the others take its parts and go on.
#pragma once

#include "ggml.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace ggml_core {

class PartSchedule {
 public:
  PartSchedule(int n_steps, int n_parts)
      : n_steps_(n_steps), n_parts_(n_parts), claimed_(static_cast<size_t>(n_steps) * static_cast<size_t>(n_parts)) {
    GGML_ASSERT(n_steps >= 0 && n_parts >= 1);
    GGML_ASSERT(static_cast<uint64_t>(n_steps) * static_cast<uint64_t>(n_parts) < kMaxParts);
  }

  PartSchedule(const PartSchedule&) = delete;
  PartSchedule& operator=(const PartSchedule&) = delete;

  int n_steps() const { return n_steps_; }
  int n_parts() const { return n_parts_; }

  // True for exactly one caller per part: that caller computes the part and then calls finish.
  bool claim(int step, int part) {
    std::atomic<uint8_t>& flag = claimed_[static_cast<size_t>(part) * static_cast<size_t>(n_steps_) + step];
    // a plain look first: most parts another thread tries are taken, and reading keeps the line shared
    return flag.load(std::memory_order_relaxed) == 0 && flag.exchange(1, std::memory_order_relaxed) == 0;
  }

  void finish(int step) {
    const uint32_t now = finished_.fetch_add(1, std::memory_order_acq_rel) + 1;
    // waiters only wait for whole steps, so only the part that completes one wakes them; once
    // cancelled the count no longer goes step by step, and every part wakes them
    if (now == static_cast<uint32_t>(step + 1) * static_cast<uint32_t>(n_parts_) || cancelled()) {
      finished_.notify_all();
    }
  }

  // Steps whose parts have all finished, counted from the first (once cancelled, all of them as
  // soon as the parts in flight have finished).
  int steps_done() const {
    const uint32_t done = finished_.load(std::memory_order_acquire) / static_cast<uint32_t>(n_parts_);
    return static_cast<int>(std::min<uint32_t>(done, static_cast<uint32_t>(n_steps_)));
  }

  // Waits until every step before `step` has finished (spinning briefly, then asleep). False when
  // the schedule was cancelled: then it has waited until the parts in flight were done with.
  bool wait_for_steps_before(int step) {
    const uint32_t target = static_cast<uint32_t>(step) * static_cast<uint32_t>(n_parts_);
    uint32_t seen = finished_.load(std::memory_order_acquire);
    for (int i = 0; i < kWaitSpins && seen < target; ++i) {
      relax();
      seen = finished_.load(std::memory_order_acquire);
    }
    while (seen < target) {
      finished_.wait(seen, std::memory_order_acquire);
      seen = finished_.load(std::memory_order_acquire);
    }
    return !cancelled();
  }

  // Ends the compute early: every part nobody has claimed yet is claimed here and counts as
  // finished without being computed, so no thread starts one afterwards and every step is done once
  // the parts already being computed have finished.
  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    uint32_t taken = 0;
    for (std::atomic<uint8_t>& flag : claimed_) {
      taken += flag.exchange(1, std::memory_order_relaxed) == 0 ? 1 : 0;
    }
    finished_.fetch_add(taken, std::memory_order_acq_rel);
    finished_.notify_all();
  }

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  // Parts of a compute the finished count holds.
  static constexpr uint32_t kMaxParts = uint32_t{1} << 30;
  // Checks of a waiting thread before it sleeps; short, since most steps are small.
  static constexpr int kWaitSpins = 4096;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  int n_steps_;
  int n_parts_;
  // Part-major, so the flags a thread claims first (its own part of each step) share its cache
  // lines rather than the other threads'.
  std::vector<std::atomic<uint8_t>> claimed_;
  std::atomic<bool> cancelled_{false};
  alignas(64) std::atomic<uint32_t> finished_{0};
};

}  // namespace ggml_core
