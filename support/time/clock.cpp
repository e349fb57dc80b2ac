#include "support/time/clock.h"

namespace support {

// Generic forms built on schedule(): a timer marks the wait as timed out and wakes it. ManualClock
// relies on these, so its waiters are exactly its pending timers.

void Clock::sleep_until(SteadyTime deadline) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  wait_until(lock, cv, deadline, [] { return false; });
}

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                       const std::function<bool()>& pred) {
  if (pred()) return true;
  if (now() >= deadline) return false;

  bool timed_out = false;  // guarded by *lock.mutex()
  std::mutex* mutex = lock.mutex();
  TimerHandle timer = schedule(deadline, [mutex, &cv, &timed_out] {
    // Taking the waiter's mutex orders this with its check of `timed_out`: the wake-up cannot
    // fall between that check and the wait.
    {
      std::lock_guard guard(*mutex);
      timed_out = true;
    }
    cv.notify_all();
  });
  try {
    // A clock moved by hand may have passed the deadline between the check above and the timer
    // being set, and then never fire it: look once more now that the timer is in place.
    const bool passed = now() >= deadline;
    while (!passed && !timed_out && !pred()) cv.wait(lock);
  } catch (...) {
    // A predicate that panics: the timer still goes before the caller's frame does.
    if (lock.owns_lock()) lock.unlock();
    timer.cancel();
    lock.lock();
    throw;
  }

  if (timed_out) {
    // The callback is past its use of the mutex, so cancelling (which waits for it) is safe here.
    timer.cancel();
    return pred();
  }
  // The callback may be about to take the mutex: let it go while the timer is cancelled.
  lock.unlock();
  timer.cancel();
  lock.lock();
  return pred();
}

}  // namespace support
