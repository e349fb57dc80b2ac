// Thread pools and the set of pools shared by computes that bring none.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/src/cpu/threadpool_impl.h"
#include "ggml-compat/src/graph/logging.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace ggml_core;

namespace {

// Pause instructions per unit of the pool's poll level that a worker spends watching for the next
// job before it sleeps, so back-to-back computes (one per decoded token) skip the wake-up.
constexpr uint32_t kPollSpinsPerLevel = 64;
// Idle shared pools kept; more would only hold sleeping threads.
constexpr size_t kMaxIdleSharedPools = 4;

std::atomic<uint64_t> g_threads_started{0};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Watches the generation for a while; true when it moved on from seen.
bool poll_for_job(const ggml_threadpool* pool, uint64_t seen) {
  const uint32_t spins = std::min<uint32_t>(pool->params.poll, 100) * kPollSpinsPerLevel;
  for (uint32_t i = 0; i < spins; ++i) {
    if (pool->paused.load(std::memory_order_relaxed)) {
      return false;
    }
    if (pool->generation.load(std::memory_order_acquire) != seen) {
      return true;
    }
    cpu_relax();
  }
  return false;
}

// Drops one hold of the ticket; the last one deletes it.
void release(JobTicket* ticket) {
  if (ticket->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete ticket;
  }
}

void worker_main(ggml_threadpool* pool, int ith) {
  uint64_t seen = 0;
  JobSlot& slot = pool->slots[static_cast<size_t>(ith)];
  for (;;) {
    if (poll_for_job(pool, seen)) {
      seen = pool->generation.load(std::memory_order_acquire);
    } else {
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->wake.wait(lock, [&] { return pool->stop || pool->generation.load(std::memory_order_relaxed) != seen; });
      if (pool->stop) {
        return;
      }
      seen = pool->generation.load(std::memory_order_relaxed);
    }
    // empty when the caller's run ended before this worker came, or the job asked for fewer threads
    JobTicket* ticket = slot.ticket.exchange(nullptr, std::memory_order_acq_rel);
    if (ticket == nullptr) {
      continue;
    }
    if (ticket->join_hook != nullptr) {
      ticket->join_hook(ticket->join_hook_data, ith);
    }
    ticket->job->run(ith);
    release(ticket);
  }
}

void stop_workers(ggml_threadpool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stop = true;
  }
  pool->wake.notify_all();
  for (std::thread& t : pool->workers) {
    if (t.joinable()) {
      t.join();
    }
  }
  pool->workers.clear();
}

struct SharedPools {
  std::mutex mutex;
  std::vector<ggml_threadpool*> idle;  // oldest first
};

// Never destroyed: a static destructor at exit must not join workers another thread still uses.
SharedPools& shared_pools() {
  static auto* pools = new SharedPools;
  return *pools;
}

}  // namespace

namespace ggml_core {

void threadpool_run(ggml_threadpool* pool, int n_threads, const std::shared_ptr<Job>& job) {
  std::lock_guard<std::mutex> run_lock(pool->run_mutex);
  if (n_threads > pool->n_threads) {
    n_threads = pool->n_threads;
  }
  if (n_threads <= 1) {
    job->run(0);
    return;
  }
  auto* ticket = new JobTicket;
  ticket->job = job;
  ticket->holds.store(n_threads, std::memory_order_relaxed);  // the caller's and one per worker slot
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    ticket->join_hook = pool->join_hook;
    ticket->join_hook_data = pool->join_hook_data;
    for (int ith = 1; ith < n_threads; ++ith) {
      pool->slots[static_cast<size_t>(ith)].ticket.store(ticket, std::memory_order_release);
    }
    pool->paused.store(false, std::memory_order_relaxed);  // computing on a paused pool resumes it
    pool->generation.fetch_add(1, std::memory_order_release);
  }
  pool->wake.notify_all();
  job->run(0);
  // a worker slow to wake skips the job: its slot is emptied here, and the hold it kept dropped
  for (int ith = 1; ith < n_threads; ++ith) {
    if (pool->slots[static_cast<size_t>(ith)].ticket.exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
      release(ticket);
    }
  }
  release(ticket);
}

ggml_threadpool* threadpool_borrow(int n_threads) {
  SharedPools& pools = shared_pools();
  {
    std::lock_guard<std::mutex> lock(pools.mutex);
    for (auto it = pools.idle.rbegin(); it != pools.idle.rend(); ++it) {
      if ((*it)->n_threads == n_threads) {
        ggml_threadpool* pool = *it;
        pools.idle.erase(std::next(it).base());
        return pool;
      }
    }
  }
  ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
  return ggml_threadpool_new(&params);
}

void threadpool_give_back(ggml_threadpool* pool) {
  if (pool == nullptr) {
    return;
  }
  ggml_threadpool* retired = nullptr;
  SharedPools& pools = shared_pools();
  {
    std::lock_guard<std::mutex> lock(pools.mutex);
    pools.idle.push_back(pool);
    if (pools.idle.size() > kMaxIdleSharedPools) {
      retired = pools.idle.front();
      pools.idle.erase(pools.idle.begin());
    }
  }
  ggml_threadpool_free(retired);
}

}  // namespace ggml_core

extern "C" {

struct ggml_threadpool_params ggml_threadpool_params_default(int n_threads) {
  ggml_threadpool_params p;
  ggml_threadpool_params_init(&p, n_threads);
  return p;
}

void ggml_threadpool_params_init(struct ggml_threadpool_params* p, int n_threads) {
  std::memset(p, 0, sizeof *p);
  p->n_threads = n_threads;
  p->prio = GGML_SCHED_PRIO_NORMAL;
  p->poll = 50;
  p->strict_cpu = false;
  p->paused = false;
}

bool ggml_threadpool_params_match(const struct ggml_threadpool_params* p0, const struct ggml_threadpool_params* p1) {
  return p0->n_threads == p1->n_threads && p0->prio == p1->prio && p0->poll == p1->poll &&
         p0->strict_cpu == p1->strict_cpu && std::memcmp(p0->cpumask, p1->cpumask, sizeof p0->cpumask) == 0;
}

struct ggml_threadpool* ggml_threadpool_new(struct ggml_threadpool_params* params) {
  GGML_ASSERT(params != nullptr);
  GGML_ASSERT(params->n_threads > 0 && params->n_threads <= GGML_MAX_N_THREADS);
  auto* pool = new (std::nothrow) ggml_threadpool;
  if (pool == nullptr) {
    GGML_LOG_ERROR("%s: out of memory\n", __func__);
    return nullptr;
  }
  pool->params = *params;
  pool->n_threads = params->n_threads;
  pool->paused.store(params->paused);
  try {
    pool->slots = std::make_unique<JobSlot[]>(static_cast<size_t>(params->n_threads));
    pool->workers.reserve(static_cast<size_t>(params->n_threads - 1));
    for (int ith = 1; ith < params->n_threads; ++ith) {
      pool->workers.emplace_back(worker_main, pool, ith);
      g_threads_started.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (const std::exception& e) {
    GGML_LOG_ERROR("%s: failed to start worker threads: %s\n", __func__, e.what());
    stop_workers(pool);
    delete pool;
    return nullptr;
  }
  return pool;
}

void ggml_threadpool_free(struct ggml_threadpool* threadpool) {
  if (threadpool == nullptr) {
    return;
  }
  {
    // wait for a computation in progress to finish
    std::lock_guard<std::mutex> run_lock(threadpool->run_mutex);
  }
  stop_workers(threadpool);
  delete threadpool;
}

int ggml_threadpool_get_n_threads(const struct ggml_threadpool* threadpool) { return threadpool->n_threads; }

void ggml_threadpool_pause(struct ggml_threadpool* threadpool) {
  // workers stop polling for jobs and sleep until the next one
  threadpool->paused.store(true, std::memory_order_relaxed);
}

void ggml_threadpool_resume(struct ggml_threadpool* threadpool) {
  threadpool->paused.store(false, std::memory_order_relaxed);
}

uint64_t ggml_compat_threads_started(void) { return g_threads_started.load(std::memory_order_relaxed); }

void ggml_compat_threadpool_set_join_hook(struct ggml_threadpool* pool, void (*hook)(void* data, int ith), void* data) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->join_hook = hook;
  pool->join_hook_data = data;
}

}  // extern "C"
