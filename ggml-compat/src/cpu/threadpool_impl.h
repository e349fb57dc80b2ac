// Thread pool internals: parked workers that run one job at a time for the caller's thread.
#pragma once

#include "ggml.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ggml_core {

// A job runs on the caller (ith 0) and on those of threads 1..n_threads-1 that join it before the
// caller's own run returns: it must be done by then whoever joined. The pool does not wait for the
// workers that joined to leave it, since one the system holds up could hold the caller for a whole
// time slice; each holds the job by shared ownership instead, so one that comes back late still
// finds it, and must then find nothing left to do that touches the caller's memory.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run(int ith) = 0;
};

// Called by a worker that has joined a job, just before it runs it (test_hooks.h).
using JobJoinHook = void (*)(void* data, int ith);

// One job as offered to the workers: one hold for the caller and one for each worker's slot. A
// worker that takes it from its slot owns that slot's hold; the caller takes back the holds of
// the slots nobody emptied. The last hold released deletes it, and with it the job's ownership.
struct JobTicket {
  std::shared_ptr<Job> job;
  JobJoinHook join_hook = nullptr;
  void* join_hook_data = nullptr;
  std::atomic<int> holds{0};
};

// Where worker ith finds the job offered to it, a cache line of its own so that taking it costs
// the others nothing.
struct alignas(64) JobSlot {
  std::atomic<JobTicket*> ticket{nullptr};
};

}  // namespace ggml_core

struct ggml_threadpool {
  ggml_threadpool_params params{};
  int n_threads = 1;
  std::vector<std::thread> workers;  // workers[k] is thread k + 1
  // slots[ith] for worker ith (slot 0 unused). A worker that sees the generation move on takes its
  // ticket from here without the mutex: taking a lock that several workers reach at the same moment
  // put some of them to sleep in it, and they joined a short compute late.
  std::unique_ptr<ggml_core::JobSlot[]> slots;

  std::mutex mutex;
  std::condition_variable wake;
  // Written under mutex; read without it by workers that poll briefly before they sleep.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> paused{false};
  bool stop = false;
  ggml_core::JobJoinHook join_hook = nullptr;  // under mutex
  void* join_hook_data = nullptr;

  std::mutex run_mutex;  // one job at a time per pool
};

namespace ggml_core {

// Runs job on up to n_threads threads of the pool (n_threads <= pool size) and returns when the
// caller's own run of it does.
void threadpool_run(ggml_threadpool* pool, int n_threads, const std::shared_ptr<Job>& job);

// Graph computes that bring no pool of their own borrow one of exactly n_threads threads from a
// process-wide set, so threads are started once and reused from one compute to the next. Two
// computes running at the same time get different pools.
ggml_threadpool* threadpool_borrow(int n_threads);
void threadpool_give_back(ggml_threadpool* pool);

}  // namespace ggml_core
