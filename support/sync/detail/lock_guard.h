#pragma once
// The guard behind Mutex, RwLock's writer and RwLock's reader: it holds the lock until it is
// destroyed or moved from, and tells its owner on release whether it is being unwound by an
// exception, which is what poisons a lock.

#include <exception>
#include <utility>

namespace support::detail {

// `Owner::release_guard(Access, unwinding)` lets the lock go; `Owner::guarded_value(Access)`
// gives the data. Only the owner makes guards.
template <class Owner, class Value, class Access>
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        poisoned_(other.poisoned_),
        exceptions_at_start_(other.exceptions_at_start_) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
      poisoned_ = other.poisoned_;
      exceptions_at_start_ = other.exceptions_at_start_;
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { release(); }

  // Whether the lock was already poisoned when this guard took it.
  bool poisoned() const { return poisoned_; }

  // For a condition wait only: lets the lock go without ending the guard, and takes it back.
  void suspend() { owner_->suspend_guard(Access{}); }
  void resume() { owner_->resume_guard(Access{}); }

  Value& operator*() const { return owner_->guarded_value(Access{}); }
  Value* operator->() const { return &owner_->guarded_value(Access{}); }

 private:
  friend Owner;
  LockGuard(Owner* owner, bool poisoned)
      : owner_(owner), poisoned_(poisoned), exceptions_at_start_(std::uncaught_exceptions()) {}

  void release() {
    if (!owner_) return;
    // More exceptions in flight than when the guard was made: this guard is being unwound.
    bool unwinding = std::uncaught_exceptions() > exceptions_at_start_;
    std::exchange(owner_, nullptr)->release_guard(Access{}, unwinding);
  }

  Owner* owner_;
  bool poisoned_;
  int exceptions_at_start_;
};

}  // namespace support::detail
