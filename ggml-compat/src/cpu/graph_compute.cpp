// Planning and running a graph on the CPU in the phases of its schedule: a thread waits only
// before a phase it has work in, until the phase before it is complete. Without a pool of the
// caller's, a compute borrows a shared one, so threads are started once rather than per compute.
#include "ggml-compat/src/cpu/compute_params.h"
#include "ggml-compat/src/cpu/graph_schedule.h"
#include "ggml-compat/src/cpu/threadpool_impl.h"
#include "ggml-compat/src/cpu/vec_level.h"
#include "ggml-compat/src/graph/graph_impl.h"
#include "ggml-compat/src/graph/logging.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <atomic>
#include <climits>

using namespace ggml_core;

namespace {

size_t align_up(size_t n) { return (n + kWorkAlign - 1) / kWorkAlign * kWorkAlign; }

struct GraphRun {
  ggml_cgraph* graph;
  const ggml_cplan* plan;
  GraphSchedule schedule;
  int vec_level;
  SpinBarrier* barrier;  // for the threads of a wide step
  // Threads that finished their part of a phase, over all phases so far. A phase's threads start
  // only once every earlier phase is complete, so the count reaches done_target[p] exactly when
  // phases 0..p are complete.
  std::atomic<uint32_t> done{0};
  std::atomic<int> sleepers{0};
  std::atomic<bool> stop{false};
  // Index of the node after which the abort callback asked to stop.
  std::atomic<int> stop_after{INT_MAX};
};

bool takes_part(const ScheduleStep& step, int ith) {
  return step.thread == kWideStep ? ith < step.n_threads : step.thread == ith;
}

bool has_work(const GraphSchedule& s, int begin, int end, int ith) {
  for (int k = begin; k < end; ++k) {
    if (takes_part(s.steps[static_cast<size_t>(k)], ith)) {
      return true;
    }
  }
  return false;
}

void finish_part(GraphRun* run) {
  run->done.fetch_add(1, std::memory_order_seq_cst);
  wake_waiters(run->done, run->sleepers);
}

void run_graph_thread(void* context, int ith) {
  auto* run = static_cast<GraphRun*>(context);
  const ggml_cplan* plan = run->plan;
  const GraphSchedule& s = run->schedule;
  uint8_t* work = plan->work_data;
  if (work != nullptr) {
    const auto address = reinterpret_cast<uintptr_t>(work);
    work += (kWorkAlign - address % kWorkAlign) % kWorkAlign;
  }
  int begin = 0;
  for (size_t p = 0; p < s.phase_end.size(); ++p) {
    const int end = s.phase_end[p];
    if (!has_work(s, begin, end, ith)) {
      begin = end;
      continue;
    }
    if (p > 0) {
      const uint32_t target = static_cast<uint32_t>(s.done_target[p - 1]);
      wait_on(run->done, run->sleepers, [&] {
        return run->stop.load(std::memory_order_acquire) || run->done.load(std::memory_order_acquire) >= target;
      });
    }
    if (run->stop.load(std::memory_order_acquire)) {
      return;
    }
    for (int k = begin; k < end; ++k) {
      const ScheduleStep& step = s.steps[static_cast<size_t>(k)];
      if (!takes_part(step, ith)) {
        continue;
      }
      const bool wide = step.thread == kWideStep;
      ggml_tensor* node = run->graph->nodes[step.node];
      const WorkNeeds needs = op_work_needs(node);
      // a wide step shares one area and gives each thread a private one; a step of one thread
      // gets that thread's own slot
      uint8_t* base = wide ? work : work + s.slot_base + s.slot_size * static_cast<size_t>(ith);
      ComputeParams params{};
      params.ith = wide ? ith : 0;
      params.nth = step.n_threads;
      params.wdata = needs.shared > 0 ? base : nullptr;
      params.wsize = needs.shared;
      params.scratch = needs.per_thread > 0 ? base + align_up(needs.shared) +
                                                  align_up(needs.per_thread) * static_cast<size_t>(params.ith)
                                            : nullptr;
      params.scratch_size = needs.per_thread;
      params.sync = run->barrier;
      params.vec_level = run->vec_level;
      compute_forward(params, node);

      if (ith == 0 && plan->abort_callback != nullptr && plan->abort_callback(plan->abort_callback_data)) {
        run->stop_after.store(step.node, std::memory_order_relaxed);
        run->stop.store(true, std::memory_order_seq_cst);
        finish_part(run);  // wakes the waiting threads, which then see the stop
        return;
      }
    }
    finish_part(run);
    begin = end;
  }
}

enum ggml_status compute_graph(ggml_cgraph* cgraph, ggml_cplan* cplan) {
  for (int i = 0; i < cgraph->n_nodes; ++i) {
    const ggml_tensor* node = cgraph->nodes[i];
    if (!node_needs_compute(node)) {
      continue;
    }
    if (!cpu_supports_op(node)) {
      GGML_LOG_ERROR("%s: node %d (%s) has an operation or type the CPU does not support: %s (%s)\n", __func__, i,
                     node->name, ggml_op_desc(node), ggml_type_name(node->type));
      return GGML_STATUS_FAILED;
    }
    if (node->data == nullptr) {
      GGML_LOG_ERROR("%s: node %d (%s) has no memory\n", __func__, i, node->name);
      return GGML_STATUS_FAILED;
    }
  }
  const int n_threads = cplan->n_threads > 0 ? cplan->n_threads : GGML_DEFAULT_N_THREADS;
  GGML_ASSERT(cplan->work_size >= schedule_work_size(cgraph, n_threads));
  GGML_ASSERT(cplan->work_size == 0 || cplan->work_data != nullptr);

  ggml_threadpool* pool = cplan->threadpool;
  ggml_threadpool* borrowed = nullptr;
  if (pool == nullptr && n_threads > 1) {
    borrowed = threadpool_borrow(n_threads);
    if (borrowed == nullptr) {
      return GGML_STATUS_FAILED;
    }
    pool = borrowed;
  }
  int used_threads = n_threads;
  if (pool != nullptr && used_threads > pool->n_threads) {
    GGML_LOG_WARN("%s: asked for %d threads, the thread pool has %d\n", __func__, used_threads, pool->n_threads);
    used_threads = pool->n_threads;
  }
  const int wanted_threads = used_threads;
  if (pool != nullptr) {
    used_threads = pool->budget.threads(wanted_threads);
  }

  GraphRun run;
  run.graph = cgraph;
  run.plan = cplan;
  run.schedule = schedule_graph(cgraph, used_threads);
  run.vec_level = cplan->use_ref ? kVecPortable : vec_level_active();
  SpinBarrier local_barrier;
  run.barrier = pool != nullptr ? &pool->barrier : &local_barrier;
  if (pool != nullptr) {
    // the caller's waits, between phases and inside kernels, tell whether threads lost their cores
    const int64_t start = wait_clock_ns();
    const int64_t waited_before = thread_wait_ns();
    threadpool_run(pool, used_threads, run_graph_thread, &run);
    if (wanted_threads > 1) {
      pool->budget.note(used_threads, wanted_threads, thread_wait_ns() - waited_before, wait_clock_ns() - start);
    }
  } else {
    run_graph_thread(&run, 0);
  }
  threadpool_give_back(borrowed);
  return run.stop_after.load() != INT_MAX ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph* cgraph, int n_threads, struct ggml_threadpool* threadpool) {
  if (n_threads <= 0) {
    n_threads = threadpool != nullptr ? threadpool->n_threads : GGML_DEFAULT_N_THREADS;
  }
  ggml_cplan plan{};
  plan.n_threads = n_threads;
  plan.threadpool = threadpool;
  plan.work_size = schedule_work_size(cgraph, n_threads);
  return plan;
}

enum ggml_status ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan) {
  GGML_ASSERT(cgraph != nullptr && cplan != nullptr);
  try {
    return compute_graph(cgraph, cplan);
  } catch (const std::exception& e) {
    GGML_LOG_ERROR("%s: %s\n", __func__, e.what());
    return GGML_STATUS_FAILED;
  }
}

enum ggml_status ggml_graph_compute_with_ctx(struct ggml_context* ctx, struct ggml_cgraph* cgraph, int n_threads) {
  ggml_cplan plan = ggml_graph_plan(cgraph, n_threads, nullptr);
  if (plan.work_size > 0) {
    plan.work_data = static_cast<uint8_t*>(ggml_new_buffer(ctx, plan.work_size));
  }
  return ggml_graph_compute(cgraph, &plan);
}

}  // extern "C"
