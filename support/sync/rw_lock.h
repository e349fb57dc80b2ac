#pragma once
// The read-write form of Mutex<T>: many readers or one writer. Only a writer that unwinds
// poisons the lock, because readers cannot have left the data half-changed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/base/result.h"
#include "support/sync/detail/lock_guard.h"
#include "support/sync/detail/lock_state.h"
#include "support/sync/mutex.h"

namespace support {

template <class T>
class RwLock;

namespace detail {
struct ReadAccess {};
struct WriteAccess {};
}  // namespace detail

template <class T>
using ReadGuard = detail::LockGuard<RwLock<T>, const T, detail::ReadAccess>;
template <class T>
using WriteGuard = detail::LockGuard<RwLock<T>, T, detail::WriteAccess>;

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard<T> read() {
    state_.acquire_shared();
    return ReadGuard<T>(this, state_.poisoned());
  }
  WriteGuard<T> write() {
    state_.acquire_exclusive();
    return WriteGuard<T>(this, state_.poisoned());
  }

  // As Mutex::lock_recover: the first recovery of this lock logs `text` at WARN.
  ReadGuard<T> read_recover(std::string_view text, std::string_view target = kSyncLogTarget) {
    ReadGuard<T> guard = read();
    if (guard.poisoned()) detail::log_recovery(state_.recovery_logged(), text, target);
    return guard;
  }
  WriteGuard<T> write_recover(std::string_view text, std::string_view target = kSyncLogTarget) {
    WriteGuard<T> guard = write();
    if (guard.poisoned()) detail::log_recovery(state_.recovery_logged(), text, target);
    return guard;
  }

  support::Result<ReadGuard<T>> read_or_error(std::string text) {
    ReadGuard<T> guard = read();
    if (guard.poisoned()) return std::unexpected(std::move(text));
    return guard;
  }
  support::Result<WriteGuard<T>> write_or_error(std::string text) {
    WriteGuard<T> guard = write();
    if (guard.poisoned()) return std::unexpected(std::move(text));
    return guard;
  }

  std::optional<ReadGuard<T>> try_read() {
    if (!state_.try_acquire_shared()) return std::nullopt;
    return ReadGuard<T>(this, state_.poisoned());
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!state_.try_acquire_exclusive()) return std::nullopt;
    return WriteGuard<T>(this, state_.poisoned());
  }

  bool is_poisoned() const { return state_.poisoned(); }

  // For the guards only. Readers cannot have left the data half-changed, so they never poison.
  const T& guarded_value(detail::ReadAccess) { return value_; }
  T& guarded_value(detail::WriteAccess) { return value_; }
  void release_guard(detail::ReadAccess, bool /*unwinding*/) { state_.release_shared(); }
  void release_guard(detail::WriteAccess, bool unwinding) { state_.release_exclusive(unwinding); }

 private:
  detail::SharedState state_;
  T value_;
};

}  // namespace support
