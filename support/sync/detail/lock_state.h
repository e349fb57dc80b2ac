#pragma once
// The untyped state under Mutex<T> and RwLock<T>: who holds the lock, and whether a holder
// unwound. Built on a std::mutex and a condition variable (rather than wrapping a std::mutex
// directly) so a bounded wait can run on an injected clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace support::detail {

// True only for the first call: the first recovery of a poisoned lock is logged, later ones are
// not.
bool first_recovery(std::atomic<bool>& logged);
// Logs the WARN line of a first recovery.
void log_recovery(std::atomic<bool>& logged, std::string_view text, std::string_view target);

class ExclusiveState {
 public:
  void acquire();
  bool try_acquire();
  // `clock` is a support::Clock (or anything with its wait_until).
  template <class Clock, class TimePoint>
  bool acquire_until(Clock& clock, TimePoint deadline) {
    std::unique_lock lock(mutex_);
    if (!clock.wait_until(lock, cv_, deadline, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }
  void release(bool poison);
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  std::atomic<bool>& recovery_logged() { return recovery_logged_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool locked_ = false;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> recovery_logged_{false};
};

// Many readers or one writer; a waiting writer holds back new readers so writers are not starved
// (so a thread must not take a read lock it already holds).
class SharedState {
 public:
  void acquire_shared();
  bool try_acquire_shared();
  void release_shared();
  void acquire_exclusive();
  bool try_acquire_exclusive();
  void release_exclusive(bool poison);
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  std::atomic<bool>& recovery_logged() { return recovery_logged_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned readers_ = 0;
  unsigned waiting_writers_ = 0;
  bool writer_ = false;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> recovery_logged_{false};
};

}  // namespace support::detail
