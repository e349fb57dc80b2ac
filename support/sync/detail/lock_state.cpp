/*
 * Implements blocking, trying and releasing for the exclusive and the shared state. The internal
 * mutex covers just the checks and changes of the fields, not the time a caller owns the lock.
 * Releases update the fields first, then wake waiters, which test their predicates again.
 */
#include "support/sync/detail/lock_state.h"

#include <string>

#include "support/log/log.h"

namespace support::detail {

// The exchange reads and sets in one step, so of two threads racing here just one gets true.
bool first_recovery(std::atomic<bool>& logged) { return !logged.exchange(true); }

void log_recovery(std::atomic<bool>& logged, std::string_view text, std::string_view target) {
  if (first_recovery(logged)) support::log::warn(target, std::string(text));
}

void ExclusiveState::acquire() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !locked_; });
  locked_ = true;
}

bool ExclusiveState::try_acquire() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void ExclusiveState::release(bool poison) {
  {
    std::lock_guard lock(mutex_);
    if (poison) poisoned_.store(true, std::memory_order_release);
    locked_ = false;
  }
  // All: plain waiters and clock waiters share the condition variable.
  cv_.notify_all();
}

void SharedState::acquire_shared() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

bool SharedState::try_acquire_shared() {
  std::lock_guard lock(mutex_);
  if (writer_ || waiting_writers_ != 0) return false;
  ++readers_;
  return true;
}

void SharedState::release_shared() {
  bool last;
  {
    std::lock_guard lock(mutex_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

void SharedState::acquire_exclusive() {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so acquire_shared turns new readers away while this writer waits for
  // readers_ to reach 0.
  ++waiting_writers_;
  cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

bool SharedState::try_acquire_exclusive() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void SharedState::release_exclusive(bool poison) {
  {
    std::lock_guard lock(mutex_);
    if (poison) poisoned_.store(true, std::memory_order_release);
    writer_ = false;
  }
  // Readers and writers share cv_: a single wake-up could go to a reader that must keep waiting
  // behind a queued writer.
  cv_.notify_all();
}

}  // namespace support::detail
