#pragma once
// The program's two worker pools. Both are elastic (worker_pool.h); they differ in their caps and
// names, and are kept apart so that long blocking work (model loads, downloads, file work) never
// takes the threads that short tasks need. Both are handed to code by reference or shared_ptr,
// never reached through a global.

#include <memory>

#include "support/runtime/worker_pool.h"

namespace support {

// Generous: tasks here may block, and each blocked task holds a thread.
inline constexpr std::size_t kExecutorMaxWorkers = 256;
// Blocking work is long but rare; more than this at once means something is stuck.
inline constexpr std::size_t kBlockingPoolMaxWorkers = 64;
// How long an idle worker waits for more work before it ends.
inline constexpr Duration kWorkerKeepAlive = std::chrono::seconds(10);

struct PoolClocks {
  std::shared_ptr<Clock> clock;             // join_until deadlines; null: the real clock
  std::shared_ptr<Clock> keep_alive_clock;  // idle workers' keep-alive; null: the real clock
};

// Where tasks run.
class Executor : public WorkerPool {
 public:
  explicit Executor(PoolClocks clocks = {}, std::size_t max_workers = kExecutorMaxWorkers)
      : WorkerPool(WorkerPoolOptions{"task", max_workers, kWorkerKeepAlive, std::move(clocks.clock),
                                     std::move(clocks.keep_alive_clock)}) {}
};

// Where blocking work runs.
class BlockingPool : public WorkerPool {
 public:
  explicit BlockingPool(PoolClocks clocks = {}, std::size_t max_workers = kBlockingPoolMaxWorkers)
      : WorkerPool(WorkerPoolOptions{"blocking", max_workers, kWorkerKeepAlive, std::move(clocks.clock),
                                     std::move(clocks.keep_alive_clock)}) {}
};

}  // namespace support
