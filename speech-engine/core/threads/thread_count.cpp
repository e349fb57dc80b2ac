#include "speech-engine/core/threads/thread_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "ggml.h"

namespace transcribe {

static_assert(kMaxThreads == GGML_MAX_N_THREADS);

namespace {

// The affinity query grows its mask up to this many CPUs before giving up.
constexpr int kMaxAffinityCpus = 1 << 16;

// Set bits of this process's affinity mask, or 0 when the query fails.
int affinity_cpu_count() {
  for (int cpus = 1024; cpus <= kMaxAffinityCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(getpid(), size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) return 0;  // EINVAL: the kernel's mask is wider than ours; retry wider
  }
  return 0;
}

}  // namespace

int available_cpu_count_from(int affinity_cpus, unsigned hardware_concurrency) {
  if (affinity_cpus > 0) return affinity_cpus;
  if (hardware_concurrency > 0) {
    return static_cast<int>(std::min<unsigned>(hardware_concurrency, static_cast<unsigned>(kMaxAffinityCpus)));
  }
  return 1;
}

int available_cpu_count() {
  return available_cpu_count_from(affinity_cpu_count(), std::thread::hardware_concurrency());
}

int transcribe_clamp_n_threads(int requested, int cpu_count) {
  return (requested > 0 && requested < cpu_count) ? requested : std::max(cpu_count, 1);
}

int transcribe_clamp_n_threads(int requested) { return transcribe_clamp_n_threads(requested, available_cpu_count()); }

int resolve_n_threads(int requested, int cpu_count) {
  if (requested >= 1) return std::min(requested, kMaxThreads);
  return std::clamp(cpu_count, 1, kMaxAutoThreads);
}

int resolve_n_threads(int requested) {
  return requested >= 1 ? std::min(requested, kMaxThreads) : resolve_n_threads(requested, available_cpu_count());
}

}  // namespace transcribe
