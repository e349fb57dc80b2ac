#include "speech-engine/core/threads/parallel_for.h"

#include <algorithm>
#include <atomic>

#include "speech-engine/core/threads/thread_count.h"

namespace transcribe {

namespace detail {

bool parallel_for_with(int n, int max_threads, int cpu_count, const std::function<bool(int index)>& job,
                       const ThreadStarter& start) {
  if (n < 1) return true;
  const int limit = max_threads < 1 ? std::max(cpu_count, 1) : max_threads;
  const int workers = std::min(limit, n);
  // 64 bits: every worker takes one index past n before it stops, which must not wrap.
  std::atomic<long long> next{0};
  std::atomic<bool> all_ok{true};
  run_on_workers(
      workers,
      [&](int /*worker*/) {
        for (long long index = next.fetch_add(1); index < n; index = next.fetch_add(1)) {
          if (!job(static_cast<int>(index))) all_ok.store(false, std::memory_order_relaxed);
        }
      },
      start);
  return all_ok.load();
}

}  // namespace detail

bool transcribe_parallel_for(int n, int max_threads, const std::function<bool(int index)>& job) {
  // The CPU count is only needed (and only queried) when the caller leaves the choice to us.
  const int cpu_count = (n >= 1 && max_threads < 1) ? available_cpu_count() : 1;
  return transcribe::detail::parallel_for_with(n, max_threads, cpu_count, job, transcribe::detail::start_plain_thread);
}

}  // namespace transcribe
