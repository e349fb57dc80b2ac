#pragma once
// A condition to wait on while holding a support::Mutex guard: the wait lets the lock go, sleeps
// until notified (or a deadline on a support::Clock), and takes the lock back before the caller's
// predicate is read again, so the predicate only ever sees the data under the lock.
//
//   auto state = queue.lock_recover("...");
//   wake.wait(state, [](const State& s) { return !s.jobs.empty() || s.stopping; });
//   ...
//   { auto state = queue.lock(); state->jobs.push_back(job); }
//   wake.notify_one();

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace support {

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Call after the change a waiter looks for was made under the lock (held or already let go).
  void notify_one();
  void notify_all();

  // Returns with the lock held and `ready(*guard)` true.
  template <class T, class Ready>
  void wait(MutexGuard<T>& guard, Ready ready) {
    while (!ready(*guard)) wait_once(guard, nullptr, SteadyTime{});
  }

  // Returns with the lock held: true when `ready(*guard)` held, false when `deadline` passed on
  // `clock` first.
  template <class T, class Ready>
  bool wait_until(MutexGuard<T>& guard, Clock& clock, SteadyTime deadline, Ready ready) {
    while (!ready(*guard)) {
      if (clock.now() >= deadline) return false;
      wait_once(guard, &clock, deadline);
    }
    return true;
  }

 private:
  // One sleep: until the next notify after the lock was let go, or the deadline when a clock is
  // given. The generation is read before the lock goes, so a notify that follows a change made
  // after that is never missed.
  template <class Guard>
  void wait_once(Guard& guard, Clock* clock, SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = generation_;
    guard.suspend();
    if (clock) {
      clock->wait_until(lock, cv_, deadline, [&] { return generation_ != seen; });
    } else {
      cv_.wait(lock, [&] { return generation_ != seen; });
    }
    lock.unlock();
    guard.resume();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

}  // namespace support
