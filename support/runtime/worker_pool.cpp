#include "support/runtime/worker_pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "support/base/spawn_thread.h"

namespace support {

struct WorkerPool::Impl {
  explicit Impl(WorkerPoolOptions o) : options(std::move(o)) {
    if (!options.clock) options.clock = real_clock();
    if (!options.keep_alive_clock) options.keep_alive_clock = real_clock();
    if (options.max_workers == 0) options.max_workers = 1;
  }

  void start_worker_locked();
  void worker_main(std::uint64_t id);
  std::vector<ThreadHandle> take_ended_locked();

  WorkerPoolOptions options;
  CancellationSource shutdown_source;
  // Each worker holds the pool's state, so a pool dropped by one of its own jobs (the last owner
  // let go inside a task) can end without joining that worker.
  std::weak_ptr<Impl> self;

  mutable std::mutex mutex;
  std::condition_variable work_cv;   // a job was queued, or the pool is stopping
  std::condition_variable ended_cv;  // a worker ended
  std::deque<std::move_only_function<void()>> queue;
  bool stopping = false;
  std::size_t live = 0;
  std::size_t idle = 0;
  std::uint64_t next_worker = 1;
  std::map<std::uint64_t, ThreadHandle> threads;
  std::vector<std::uint64_t> ended;  // ended workers whose threads are not joined yet
};

namespace {

// The pool whose worker this thread is, so shutdown() can refuse to join its own thread.
thread_local const WorkerPool::Impl* current_pool = nullptr;

void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (...) {
    // Only execute() jobs get here (spawned tasks catch for themselves): report and go on.
    try {
      (void)panic_info_from_current_exception();
    } catch (...) {
    }
  }
}

}  // namespace

void WorkerPool::Impl::start_worker_locked() {
  std::uint64_t id = next_worker++;
  ++live;
  try {
    threads.emplace(id, spawn_thread(options.name + "-" + std::to_string(id),
                                     [state = self.lock(), id] { state->worker_main(id); }));
  } catch (...) {
    --live;
    throw;
  }
}

void WorkerPool::Impl::worker_main(std::uint64_t id) {
  current_pool = this;
  Clock& keep_alive_clock = *options.keep_alive_clock;
  std::unique_lock lock(mutex);
  for (;;) {
    if (!queue.empty()) {
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // the job's captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping) break;
    ++idle;
    const SteadyTime idle_until = keep_alive_clock.now() + options.keep_alive;
    bool has_work = false;
    for (;;) {
      has_work = keep_alive_clock.wait_until(lock, work_cv, idle_until, [&] { return !queue.empty() || stopping; });
      // Woken for a job another worker took first: still idle, keep waiting out the keep-alive.
      if (has_work || keep_alive_clock.now() >= idle_until) break;
    }
    --idle;
    if (!has_work) break;  // idle for the whole keep-alive: retire
  }
  --live;
  ended.push_back(id);
  ended_cv.notify_all();
}

std::vector<ThreadHandle> WorkerPool::Impl::take_ended_locked() {
  std::vector<ThreadHandle> handles;
  for (std::uint64_t id : ended) {
    auto it = threads.find(id);
    if (it == threads.end()) continue;
    handles.push_back(std::move(it->second));
    threads.erase(it);
  }
  ended.clear();
  return handles;
}

namespace {

void join_all(std::vector<ThreadHandle>& handles) {
  // Worker bodies catch everything, so a join never reports a panic here.
  for (auto& h : handles) {
    if (h.joinable()) (void)h.join();
  }
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->self = impl_;
}

WorkerPool::~WorkerPool() {
  if (current_pool != impl_.get()) {
    shutdown();
    return;
  }
  // Dropped by one of its own jobs: a worker cannot join itself. The pool stops taking work and
  // cancels its tokens; the queued jobs still run and the workers end on their own, each holding
  // the state until it does.
  Impl& p = *impl_;
  std::map<std::uint64_t, ThreadHandle> detached;
  {
    std::lock_guard lock(p.mutex);
    p.stopping = true;
    p.work_cv.notify_all();
    detached.swap(p.threads);
    p.ended.clear();
  }
  p.shutdown_source.cancel();
}

bool WorkerPool::execute(std::move_only_function<void()> job) { return submit(std::move(job)); }

bool WorkerPool::submit(std::move_only_function<void()>&& job) {
  Impl& p = *impl_;
  std::vector<ThreadHandle> finished;
  {
    std::lock_guard lock(p.mutex);
    if (p.stopping) return false;
    finished = p.take_ended_locked();
    p.queue.push_back(std::move(job));
    // Workers counted idle take the queued jobs one each; any job beyond them needs a new worker.
    if (p.queue.size() > p.idle && p.live < p.options.max_workers) {
      try {
        p.start_worker_locked();
      } catch (...) {
        if (p.live == 0) {
          // Nobody could ever run it: hand it back and let the (already reported) panic go on.
          job = std::move(p.queue.back());
          p.queue.pop_back();
          throw;
        }
        // The running workers will get to it.
      }
    }
    if (p.idle > 0) p.work_cv.notify_one();
  }
  join_all(finished);
  return true;
}

void WorkerPool::shutdown() {
  Impl& p = *impl_;
  if (current_pool == &p) panic("a worker pool cannot be shut down from one of its own workers");
  {
    std::lock_guard lock(p.mutex);
    p.stopping = true;
    p.work_cv.notify_all();
  }
  p.shutdown_source.cancel();
  std::vector<ThreadHandle> handles;
  {
    std::unique_lock lock(p.mutex);
    // Bounded by the jobs still running, which were just asked to stop.
    p.ended_cv.wait(lock, [&] { return p.live == 0; });
    p.ended.clear();
    for (auto& [id, handle] : p.threads) handles.push_back(std::move(handle));
    p.threads.clear();
  }
  join_all(handles);
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live;
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle;
}

const std::shared_ptr<Clock>& WorkerPool::clock() const { return impl_->options.clock; }

CancellationToken WorkerPool::shutdown_token() const { return impl_->shutdown_source.token(); }

}  // namespace support
