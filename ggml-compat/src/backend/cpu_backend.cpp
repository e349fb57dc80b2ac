// The CPU back end: computes graphs with ggml_graph_plan / ggml_graph_compute using its thread
// count, optional thread pool and abort callback.
#include "ggml-compat/src/backend/cpu_backend.h"

#include "ggml-compat/src/backend/log_message.h"
#include "ggml-cpu.h"

#include <cstring>
#include <new>
#include <vector>

namespace ggml_compat::backend {
namespace {

constexpr uint8_t kCpuGuid[16] = {0x7c, 0x1e, 0x5a, 0x90, 0x3b, 0x44, 0x4f, 0x21,
                                  0x9d, 0x0c, 0x62, 0xe8, 0xa1, 0x37, 0xb5, 0x4e};

class CpuBackend final : public ggml_backend {
 public:
  explicit CpuBackend(ggml_backend_dev_t device) : ggml_backend(device) {}

  const char* name() const override { return "CPU"; }
  const uint8_t* guid() const override { return kCpuGuid; }

  // Builds a fresh plan for each call, so changed settings take effect at the next computation.
  // The plan only states how much work memory it needs; this method has to supply it before
  // computing.
  ggml_status graph_compute(ggml_cgraph* graph) override {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, threadpool);
    if (plan.work_size > 0) {
      try {
        // Resized only when too small, so a smaller graph after a large one reuses the memory.
        // Because work is shared, one back end must not compute two graphs at the same time.
        if (work.size() < plan.work_size) {
          work.resize(plan.work_size);
        }
      } catch (const std::bad_alloc&) {
        log_message(GGML_LOG_LEVEL_ERROR, "CPU: cannot allocate %zu bytes of work memory\n", plan.work_size);
        return GGML_STATUS_ALLOC_FAILED;
      }
      plan.work_data = work.data();
    }
    // Set on the plan after it is made, since ggml_graph_plan takes only the graph, the thread
    // count and the pool.
    plan.abort_callback = abort_callback;
    plan.abort_callback_data = abort_callback_data;
    plan.use_ref = use_ref;
    return ggml_graph_compute(graph, &plan);
  }

  int n_threads = GGML_DEFAULT_N_THREADS;
  ggml_threadpool_t threadpool = nullptr;
  ggml_abort_callback abort_callback = nullptr;
  void* abort_callback_data = nullptr;
  bool use_ref = false;

 private:
  std::vector<uint8_t> work;  // kept between computations; only grows
};

// The check must come before the cast, which does not verify the type itself. A null back end
// fails it too, as ggml_backend_is_cpu returns false for null.
CpuBackend* as_cpu(ggml_backend_t backend) {
  GGML_ASSERT(ggml_backend_is_cpu(backend) && "not a CPU back end");
  return static_cast<CpuBackend*>(backend);
}

}  // namespace

ggml_backend_t new_cpu_backend(ggml_backend_dev_t device) { return new (std::nothrow) CpuBackend(device); }

}  // namespace ggml_compat::backend

using ggml_compat::backend::as_cpu;

extern "C" {

// Goes through device 0 of the registry, so the back end is tied to the shared CPU device. Null
// when memory runs out.
ggml_backend_t ggml_backend_cpu_init(void) {
  ggml_backend_reg_t reg = ggml_backend_cpu_reg();
  return ggml_backend_dev_init(ggml_backend_reg_dev_get(reg, 0), nullptr);
}

// Compares the 16 bytes of the identifier, not its address or the name.
bool ggml_backend_is_cpu(ggml_backend_t backend) {
  return backend != nullptr && std::memcmp(backend->guid(), ggml_compat::backend::kCpuGuid, 16) == 0;
}

void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
  as_cpu(backend_cpu)->n_threads = n_threads;
}

// Setting the same pool again does not pause it. Passing null pauses the old pool and lets later
// plans run without one. No pool is freed here.
void ggml_backend_cpu_set_threadpool(ggml_backend_t backend_cpu, ggml_threadpool_t threadpool) {
  auto* cpu = as_cpu(backend_cpu);
  // A pool that is no longer used by this back end should not keep its workers spinning.
  if (cpu->threadpool != nullptr && cpu->threadpool != threadpool) {
    ggml_threadpool_pause(cpu->threadpool);
  }
  cpu->threadpool = threadpool;
}

// The data pointer is stored as given, so what it points to must stay valid as long as graphs are
// computed with it.
void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback,
                                         void* abort_callback_data) {
  auto* cpu = as_cpu(backend_cpu);
  cpu->abort_callback = abort_callback;
  cpu->abort_callback_data = abort_callback_data;
}

void ggml_backend_cpu_set_use_ref(ggml_backend_t backend_cpu, bool use_ref) { as_cpu(backend_cpu)->use_ref = use_ref; }

}  // extern "C"
