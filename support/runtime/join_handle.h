#pragma once
// The result of a spawned task. A panic in the task becomes TaskError::Kind::Panicked (it was
// reported once, by the hook chain, on the task's thread). Dropping the handle lets the task run
// on; its result is then discarded.

#include <expected>
#include <memory>
#include <utility>

#include "support/base/panic.h"
#include "support/runtime/detail/task_state.h"
#include "support/runtime/task_error.h"
#include "support/time/clock.h"

namespace support {

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // False once joined (or for a default-constructed handle).
  bool joinable() const { return state_ != nullptr; }

  bool is_finished() const {
    require_state();
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  // Waits for the task to end. Its length bounds the wait: give long work a token and cancel it.
  std::expected<T, TaskError> join() {
    require_state();
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return take(lock);
  }

  // Waits until the task ends or `deadline` passes on the pool's clock. On TimedOut the task goes
  // on and the handle can be joined again.
  std::expected<T, TaskError> join_until(SteadyTime deadline) {
    require_state();
    std::unique_lock lock(state_->mutex);
    if (!state_->clock->wait_until(lock, state_->cv, deadline, [&] { return state_->result.has_value(); })) {
      return std::unexpected(TaskError::timed_out());
    }
    return take(lock);
  }

  // Asks the task to stop: a task that has not started yet never runs (its result is Cancelled);
  // a running one sees it through its token.
  void cancel() {
    require_state();
    state_->cancel.cancel();
  }

  CancellationToken token() const {
    require_state();
    return state_->cancel.token();
  }

 private:
  void require_state() const {
    if (!state_) panic("this join handle has no task (already joined, or empty)");
  }

  std::expected<T, TaskError> take(std::unique_lock<std::mutex>& lock) {
    std::expected<T, TaskError> r = std::move(*state_->result);
    lock.unlock();
    state_.reset();
    return r;
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace support
