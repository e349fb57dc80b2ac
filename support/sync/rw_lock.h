#pragma once
// The read-write form of Mutex<T>: many readers or one writer. Only a writer that unwinds
// poisons the lock, because readers cannot have left the data half-changed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/sync/detail/lock_state.h"
#include "support/sync/mutex.h"

namespace support {

template <class T>
class RwLock;

template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), poisoned_(other.poisoned_) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      poisoned_ = other.poisoned_;
    }
    return *this;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }

  bool poisoned() const { return poisoned_; }
  const T& operator*() const { return owner_->value_; }
  const T* operator->() const { return &owner_->value_; }

 private:
  friend class RwLock<T>;
  ReadGuard(RwLock<T>* owner, bool poisoned) : owner_(owner), poisoned_(poisoned) {}
  void release() {
    if (owner_) std::exchange(owner_, nullptr)->state_.release_shared();
  }

  RwLock<T>* owner_;
  bool poisoned_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        poisoned_(other.poisoned_),
        exceptions_at_start_(other.exceptions_at_start_) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      poisoned_ = other.poisoned_;
      exceptions_at_start_ = other.exceptions_at_start_;
    }
    return *this;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }

  bool poisoned() const { return poisoned_; }
  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class RwLock<T>;
  WriteGuard(RwLock<T>* owner, bool poisoned)
      : owner_(owner), poisoned_(poisoned), exceptions_at_start_(std::uncaught_exceptions()) {}
  void release() {
    if (!owner_) return;
    bool unwinding = std::uncaught_exceptions() > exceptions_at_start_;
    std::exchange(owner_, nullptr)->state_.release_exclusive(unwinding);
  }

  RwLock<T>* owner_;
  bool poisoned_;
  int exceptions_at_start_;
};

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

  std::expected<ReadGuard<T>, std::string> read_or_error(std::string text) {
    ReadGuard<T> guard = read();
    if (guard.poisoned()) return std::unexpected(std::move(text));
    return guard;
  }
  std::expected<WriteGuard<T>, std::string> write_or_error(std::string text) {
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

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  detail::SharedState state_;
  T value_;
};

}  // namespace support
