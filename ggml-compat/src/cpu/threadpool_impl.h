// Thread pool internals: parked workers that run one job at a time for the caller's thread.
#pragma once

#include "ggml.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ggml_core {

// A job runs on the caller (ith 0) and on those of threads 1..n_threads-1 that join it before the
// caller's own call returns: it must be done by then whoever joined.
using JobFn = void (*)(void* context, int ith);

}  // namespace ggml_core

struct ggml_threadpool {
  ggml_threadpool_params params{};
  int n_threads = 1;
  std::vector<std::thread> workers;  // workers[k] is thread k + 1

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  // Written under mutex; read without it by workers that poll briefly before they sleep.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> paused{false};
  bool stop = false;
  ggml_core::JobFn job = nullptr;
  void* job_context = nullptr;
  int job_threads = 0;
  // Whether workers may still join the job, and how many are in it. The caller closes the job
  // when its own call returns, so a worker slow to wake is not waited for; it skips that job.
  bool job_open = false;
  int workers_in_job = 0;

  std::mutex run_mutex;  // one job at a time per pool
};

namespace ggml_core {

// Runs job on up to n_threads threads of the pool (n_threads <= pool size) and returns when every
// thread that joined has left it.
void threadpool_run(ggml_threadpool* pool, int n_threads, JobFn job, void* context);

// Graph computes that bring no pool of their own borrow one of exactly n_threads threads from a
// process-wide set, so threads are started once and reused from one compute to the next. Two
// computes running at the same time get different pools.
ggml_threadpool* threadpool_borrow(int n_threads);
void threadpool_give_back(ggml_threadpool* pool);

}  // namespace ggml_core
