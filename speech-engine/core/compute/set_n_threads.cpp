/*
 * Resolves a requested thread count and passes it to the back ends of a scheduler that export a
 * setter, going from back end to device to registry, and answers the resolved count even when
 * nothing took it.
 */
#include "speech-engine/core/compute/set_n_threads.h"

#include "speech-engine/core/threads/thread_count.h"

namespace transcribe {

namespace detail {

int set_n_threads_with(ggml_backend_sched_t sched, int requested, int cpu_count) {
  const int n = resolve_n_threads(requested, cpu_count);
  if (sched == nullptr) {
    return n;
  }
  const int n_backends = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < n_backends; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    // Looked up by name in the registry, so a back end without the setter yields null and is
    // skipped.
    void* procedure = reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    if (procedure != nullptr) {
      reinterpret_cast<ggml_backend_set_n_threads_t>(procedure)(backend, n);
    }
  }
  return n;
}

}  // namespace detail

int transcribe_set_n_threads(ggml_backend_sched_t sched, int requested) {
  return transcribe::detail::set_n_threads_with(sched, requested, available_cpu_count());
}

}  // namespace transcribe
