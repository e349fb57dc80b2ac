#pragma once
// A mutex that owns its data and remembers a holder that unwound. When a guard is released while
// an exception (a Panic) is unwinding past it, the data may be half-changed, so the lock is
// marked poisoned for good. Every later lock() still succeeds and says so on its guard; callers
// pick how to go on:
//   auto state = app.lock_recover("[app] state lock poisoned; recovering");  // log once, go on
//   TRY_ASSIGN(auto engine, engines.lock_or_error("meeting engine lock poisoned"));  // fail

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/base/result.h"
#include "support/sync/detail/lock_guard.h"
#include "support/sync/detail/lock_state.h"

namespace support {

inline constexpr std::string_view kSyncLogTarget = "support::sync";

template <class T>
class Mutex;

namespace detail {
struct MutexAccess {};
}  // namespace detail

template <class T>
using MutexGuard = detail::LockGuard<Mutex<T>, T, detail::MutexAccess>;

template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free; the guard tells whether it is poisoned.
  MutexGuard<T> lock() {
    state_.acquire();
    return MutexGuard<T>(this, state_.poisoned());
  }

  // Goes on with the data whether poisoned or not. The first time this lock is found poisoned,
  // `text` is logged at WARN under `target`; later recoveries are silent.
  MutexGuard<T> lock_recover(std::string_view text, std::string_view target = kSyncLogTarget) {
    MutexGuard<T> guard = lock();
    if (guard.poisoned()) detail::log_recovery(state_.recovery_logged(), text, target);
    return guard;
  }

  // Fails with `text` when the lock is poisoned (the lock is let go again).
  support::Result<MutexGuard<T>> lock_or_error(std::string text) {
    MutexGuard<T> guard = lock();
    if (guard.poisoned()) return std::unexpected(std::move(text));
    return guard;
  }

  // None when another guard holds the lock.
  std::optional<MutexGuard<T>> try_lock() {
    if (!state_.try_acquire()) return std::nullopt;
    return MutexGuard<T>(this, state_.poisoned());
  }

  // Waits on `clock` (a support::Clock) until the lock is free or `deadline` passes; none on
  // time-out.
  template <class Clock>
  std::optional<MutexGuard<T>> try_lock_until(Clock& clock, std::chrono::steady_clock::time_point deadline) {
    if (!state_.acquire_until(clock, deadline)) return std::nullopt;
    return MutexGuard<T>(this, state_.poisoned());
  }

  bool is_poisoned() const { return state_.poisoned(); }

  // For the guard only.
  T& guarded_value(detail::MutexAccess) { return value_; }
  void release_guard(detail::MutexAccess, bool unwinding) { state_.release(unwinding); }
  void suspend_guard(detail::MutexAccess) { state_.release(false); }
  void resume_guard(detail::MutexAccess) { state_.acquire(); }

 private:
  detail::ExclusiveState state_;
  T value_;
};

}  // namespace support
