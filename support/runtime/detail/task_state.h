#pragma once
// What a task and its join handle share.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/runtime/cancellation.h"
#include "support/runtime/task_error.h"
#include "support/time/clock.h"

namespace support::detail {

template <class T>
struct TaskState {
  explicit TaskState(std::shared_ptr<Clock> c, CancellationSource source)
      : clock(std::move(c)), cancel(std::move(source)) {}

  // The first result wins; later ones are dropped.
  void finish(std::expected<T, TaskError> r) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(r));
    }
    cv.notify_all();
  }

  std::shared_ptr<Clock> clock;
  CancellationSource cancel;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<T, TaskError>> result;
};

// Finishes the task as cancelled if its job is destroyed without having run (the pool refused it
// or went away), so that nobody joins a task that can never end.
template <class T>
class TaskCompleter {
 public:
  explicit TaskCompleter(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskCompleter(TaskCompleter&&) noexcept = default;
  TaskCompleter& operator=(TaskCompleter&&) noexcept = default;
  ~TaskCompleter() {
    if (state_) state_->finish(std::unexpected(TaskError::cancelled("the task was dropped before it ran")));
  }

  void finish(std::expected<T, TaskError> r) {
    auto state = std::move(state_);
    state_ = nullptr;
    state->finish(std::move(r));
  }
  TaskState<T>& state() { return *state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

}  // namespace support::detail
