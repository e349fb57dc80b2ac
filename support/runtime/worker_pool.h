#pragma once
// An elastic pool of named threads whose jobs may block. A job submitted while no worker is idle
// starts a new worker, up to a cap, so blocked jobs never starve the rest; a worker idle for the
// keep-alive time (measured on the keep-alive clock) ends. Executor and BlockingPool (executor.h)
// are the two pools of the program.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "support/base/panic.h"
#include "support/runtime/cancellation.h"
#include "support/runtime/join_handle.h"
#include "support/time/clock.h"

namespace support {

struct WorkerPoolOptions {
  std::string name = "worker";  // threads are named "<name>-<n>"
  std::size_t max_workers = 64;
  Duration keep_alive = std::chrono::seconds(10);
  // Deadlines of join_until(). Null: the real clock.
  std::shared_ptr<Clock> clock = nullptr;
  // Measures idle workers' keep-alive; each idle worker holds one timer on it. Kept apart from
  // `clock` so a test's ManualClock counts only the waits it is about. Null: the real clock.
  std::shared_ptr<Clock> keep_alive_clock = nullptr;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options);
  // Shuts down (see shutdown()). Dropped by one of its own jobs, it stops taking work and cancels
  // its tokens without waiting: the queued jobs still run and the workers end on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn()` on a worker. After shutdown the handle yields Cancelled.
  template <class F>
  auto spawn(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
    return spawn_task<std::invoke_result_t<F&>>(
        CancellationSource(), [fn = std::move(fn)](const CancellationToken&) mutable { return fn(); });
  }

  // Runs `fn(token)`; the token is cancelled by the handle's cancel() and by shutdown().
  template <class F>
  auto spawn_with_token(F fn) -> JoinHandle<std::invoke_result_t<F&, CancellationToken>> {
    using T = std::invoke_result_t<F&, CancellationToken>;
    return spawn_task<T>(CancellationSource::linked_to(shutdown_token()),
                         [fn = std::move(fn)](const CancellationToken& token) mutable { return fn(token); });
  }

  // Fire and forget: a panic is reported and dropped. Returns false after shutdown.
  bool execute(std::move_only_function<void()> job);

  // Stops taking work, cancels the tokens of spawn_with_token tasks, lets the queued jobs run,
  // then joins every worker. Idempotent. Panics when called from one of this pool's workers.
  void shutdown();

  std::size_t worker_count() const;  // threads started and not yet ended
  std::size_t idle_count() const;
  const std::shared_ptr<Clock>& clock() const;
  CancellationToken shutdown_token() const;

  struct Impl;

 private:
  template <class T, class Body>
  JoinHandle<T> spawn_task(CancellationSource source, Body body) {
    auto state = std::make_shared<detail::TaskState<T>>(clock(), std::move(source));
    detail::TaskCompleter<T> completer(state);
    std::move_only_function<void()> job([completer = std::move(completer), body = std::move(body)]() mutable {
      auto& st = completer.state();
      CancellationToken token = st.cancel.token();
      if (token.is_cancelled()) {
        completer.finish(std::unexpected(TaskError::cancelled("the task was cancelled before it started")));
        return;
      }
      try {
        if constexpr (std::is_void_v<T>) {
          body(token);
          completer.finish({});
        } else {
          completer.finish(body(token));
        }
      } catch (...) {
        completer.finish(std::unexpected(TaskError::panicked(panic_info_from_current_exception())));
      }
    });
    // A refused job is left intact, so the reason set here is the one the handle reports.
    if (!submit(std::move(job))) state->finish(std::unexpected(TaskError::cancelled("the pool is shut down")));
    return JoinHandle<T>(std::move(state));
  }

  // Queues `job`; when the pool is shut down, returns false and leaves `job` as it was.
  bool submit(std::move_only_function<void()>&& job);

  std::shared_ptr<Impl> impl_;
};

}  // namespace support
