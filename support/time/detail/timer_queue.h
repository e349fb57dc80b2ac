#pragma once
// The timers of one clock: pending entries in deadline order, and which of them is firing on which
// thread, so that a cancel can wait for a callback in flight (but not for itself).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "support/time/clock.h"

namespace support::detail {

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  // Adds a timer and returns the handle that cancels it. The handle holds the queue weakly, so it
  // may outlive the clock.
  TimerHandle add(SteadyTime deadline, std::function<void()> fire);

  // Removes a pending timer; when it is firing on another thread, waits until it has finished.
  // From inside its own callback it returns at once.
  void cancel(std::uint64_t id);

  // Fires the earliest timer due at `limit` or before, on this thread. `before_fire` runs first
  // (outside the queue's lock) with the timer's deadline. Returns false when nothing was due.
  // A callback that throws is reported through the panic hook chain and the queue goes on.
  bool fire_next_due(SteadyTime limit, const std::function<void(SteadyTime)>& before_fire = {});

  std::optional<SteadyTime> earliest() const;
  std::size_t pending() const;

  // Counts every change of the pending set; a waiter reads it, then waits for it to move.
  std::uint64_t version() const;
  // Waits in real time until the version differs from `seen` or `real_limit` passes.
  void wait_for_change(std::uint64_t seen, std::chrono::steady_clock::time_point real_limit) const;
  // Waits in real time, at most `real_bound`, until at least `n` timers are pending.
  bool wait_for_pending(std::size_t n, std::chrono::steady_clock::duration real_bound) const;

 private:
  struct Entry {
    SteadyTime deadline;
    std::function<void()> fire;
  };
  using Key = std::pair<SteadyTime, std::uint64_t>;  // ids rise, so equal deadlines keep their order

  void changed_locked();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;    // pending set changed
  mutable std::condition_variable fire_done_;  // a callback finished
  std::set<Key> order_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::uint64_t, std::thread::id> firing_;
  std::uint64_t next_id_ = 1;
  std::uint64_t version_ = 0;
};

}  // namespace support::detail
