// Planning and running a graph on the CPU: nodes in order, each cut into one part per thread,
// which any thread may take (part_schedule.h). Without a pool of the caller's, a compute borrows
// a shared one, so threads are started once rather than per compute.
#include "ggml-compat/src/cpu/compute_params.h"
#include "ggml-compat/src/cpu/part_schedule.h"
#include "ggml-compat/src/cpu/threadpool_impl.h"
#include "ggml-compat/src/cpu/vec_level.h"
#include "ggml-compat/src/graph/graph_impl.h"
#include "ggml-compat/src/graph/logging.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

using namespace ggml_core;

namespace {

size_t align_up(size_t n) { return (n + kWorkAlign - 1) / kWorkAlign * kWorkAlign; }

// Work bytes for the graph with n_threads: the largest node's shared area plus private areas.
size_t graph_work_size(const ggml_cgraph* g, int n_threads) {
  size_t size = 0;
  for (int i = 0; i < g->n_nodes; ++i) {
    const ggml_tensor* node = g->nodes[i];
    if (!node_needs_compute(node)) {
      continue;
    }
    const WorkNeeds needs = op_work_needs(node);
    const size_t node_size = align_up(needs.shared) + align_up(needs.per_thread) * static_cast<size_t>(n_threads);
    size = std::max(size, node_size);
  }
  // room to align the caller's buffer
  return size > 0 ? size + kWorkAlign : 0;
}

// Nodes whose operands all hold at most this many values, when two or more of them follow one
// another, are computed one after the other by a single part in one step: the norms, bias adds and
// activations of a decoder step's one row each take less time than the threads take to meet
// between two steps. Every kernel gives the same bits whatever the number of parts, so computing
// such a node in one part changes nothing in its result.
constexpr int64_t kSerialMaxValues = 4096;

bool fits_serial_run(const ggml_tensor* node, int n_threads, int vec_level) {
  if (node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_FLASH_ATTN_EXT || op_stages(node, n_threads, vec_level) != 1 ||
      op_work_needs(node).counters_per_thread > 0 || ggml_nelements(node) > kSerialMaxValues) {
    return false;
  }
  for (const ggml_tensor* src : node->src) {
    if (src != nullptr && ggml_nelements(src) > kSerialMaxValues) {
      return false;
    }
  }
  return true;
}

// One step of a compute: a node, one stage of a node that works in stages, or a serial run of
// small nodes (ComputeOrder::nodes[first_node, first_node + n_nodes)) that part 0 computes alone.
struct Step {
  int first_node;
  int n_nodes;
  int stage;
  bool last_stage;
  bool serial;
  size_t first_counter_line;  // where its zeroed counters start in GraphRun::counters
};

// A cache line of step counters; value-initialised, so a compute starts with all of them zero.
struct alignas(kWorkAlign) CounterLine {
  unsigned char bytes[kWorkAlign];
};

size_t counter_lines(const WorkNeeds& needs, int n_threads) {
  return (needs.counters_per_thread * static_cast<size_t>(n_threads) + kWorkAlign - 1) / kWorkAlign;
}

// The steps of one compute, with the nodes and work needs they refer to.
struct ComputeOrder {
  std::vector<ggml_tensor*> nodes;  // the graph's nodes that compute, in order
  std::vector<WorkNeeds> needs;     // of each of nodes
  std::vector<Step> steps;
  size_t counter_lines = 0;  // of all steps
};

ComputeOrder plan_steps(ggml_cgraph* g, int n_threads, int vec_level) {
  ComputeOrder plan;
  for (int i = 0; i < g->n_nodes; ++i) {
    if (node_needs_compute(g->nodes[i])) {
      plan.nodes.push_back(g->nodes[i]);
      plan.needs.push_back(op_work_needs(g->nodes[i]));
    }
  }
  const int n = static_cast<int>(plan.nodes.size());
  for (int i = 0; i < n;) {
    int run_end = i;
    while (run_end < n && fits_serial_run(plan.nodes[static_cast<size_t>(run_end)], n_threads, vec_level)) {
      ++run_end;
    }
    if (run_end - i >= 2) {
      plan.steps.push_back(Step{i, run_end - i, 0, true, true, plan.counter_lines});
      i = run_end;
      continue;
    }
    const int stages = op_stages(plan.nodes[static_cast<size_t>(i)], n_threads, vec_level);
    for (int stage = 0; stage < stages; ++stage) {
      plan.steps.push_back(Step{i, 1, stage, stage == stages - 1, false, plan.counter_lines});
      plan.counter_lines += counter_lines(plan.needs[static_cast<size_t>(i)], n_threads);
    }
    ++i;
  }
  return plan;
}

// The caller's work buffer, aligned.
uint8_t* aligned_work(const ggml_cplan* plan) {
  uint8_t* work = plan->work_data;
  if (work != nullptr) {
    const auto address = reinterpret_cast<uintptr_t>(work);
    work += (kWorkAlign - address % kWorkAlign) % kWorkAlign;
  }
  return work;
}

struct GraphRun;
void run_graph_thread(GraphRun& run, int ith);

// A worker may come back to a compute after the caller's call has returned (threadpool_impl.h), so
// what it looks at outside a part it claimed lives here, and the caller's plan, graph and buffers
// are touched only inside a claimed part, which the caller waits for.
struct GraphRun : Job {
  GraphRun(ggml_cgraph* g, const ggml_cplan* p, int threads, int level)
      : plan(p),
        work(aligned_work(p)),
        n_threads(threads),
        vec_level(level),
        order(plan_steps(g, threads, level)),
        counters(order.counter_lines),
        schedule(static_cast<int>(order.steps.size()), threads) {}

  void run(int ith) override { run_graph_thread(*this, ith); }

  const ggml_cplan* plan;  // read by the caller's thread only
  uint8_t* work;
  int n_threads;
  int vec_level;
  ComputeOrder order;
  // Every step's counters of its own, so no step has to clear them for its parts to claim work.
  std::vector<CounterLine> counters;
  PartSchedule schedule;
  std::atomic<bool> aborted{false};
};

void compute_node_part(GraphRun& run, const Step& step, int node_index, int part, int n_parts, uint8_t* work) {
  const WorkNeeds& needs = run.order.needs[static_cast<size_t>(node_index)];
  ComputeParams params{};
  params.ith = part;
  params.nth = n_parts;
  params.wdata = needs.shared > 0 ? work : nullptr;
  params.wsize = needs.shared;
  params.scratch = needs.per_thread > 0
                       ? work + align_up(needs.shared) + align_up(needs.per_thread) * static_cast<size_t>(part)
                       : nullptr;
  params.scratch_size = needs.per_thread;
  params.stage = step.stage;
  params.vec_level = run.vec_level;
  params.counters = needs.counters_per_thread > 0 ? &run.counters[step.first_counter_line] : nullptr;
  compute_forward(params, run.order.nodes[static_cast<size_t>(node_index)]);
}

void compute_part(GraphRun& run, const Step& step, int part, uint8_t* work) {
  if (!step.serial) {
    compute_node_part(run, step, step.first_node, part, run.n_threads, work);
    return;
  }
  if (part != 0) {
    return;
  }
  for (int i = step.first_node; i < step.first_node + step.n_nodes; ++i) {
    compute_node_part(run, step, i, 0, 1, work);
  }
}

// Whether the caller's abort callback asks to stop after this step: asked once per node computed.
bool abort_requested(const GraphRun& run, const Step& step) {
  const ggml_cplan* plan = run.plan;
  if (!step.last_stage || plan->abort_callback == nullptr) {
    return false;
  }
  for (int i = 0; i < step.n_nodes; ++i) {
    if (plan->abort_callback(plan->abort_callback_data)) {
      return true;
    }
  }
  return false;
}

// Thread ith takes its own part of each step first, then any part left untaken. Thread 0 (the
// caller's) goes through every step, so the abort callback is asked once per node from the
// caller's thread, and returns once every part has finished; the others skip the steps finished
// while they were away.
void run_graph_thread(GraphRun& run, int ith) {
  PartSchedule& schedule = run.schedule;
  const int nth = run.n_threads;
  const int n_steps = schedule.n_steps();
  uint8_t* work = run.work;
  int k = 0;
  while (k < n_steps) {
    if (ith != 0) {
      k = std::max(k, schedule.steps_done());
      if (k >= n_steps) {
        break;
      }
    }
    if (!schedule.wait_for_steps_before(k)) {
      return;
    }
    const Step& step = run.order.steps[static_cast<size_t>(k)];
    for (int j = 0; j < nth; ++j) {
      if (j > 0 && schedule.steps_done() > k) {
        break;  // every part is done: nothing left to take
      }
      const int part = (ith + j) % nth;
      if (schedule.claim(k, part)) {
        compute_part(run, step, part, work);
        schedule.finish(k);
      }
    }
    if (ith == 0 && abort_requested(run, step)) {
      run.aborted.store(true, std::memory_order_relaxed);
      schedule.cancel();
      schedule.wait_for_steps_before(n_steps);  // the parts in flight still use the caller's memory
      return;
    }
    ++k;
  }
  if (ith == 0) {
    schedule.wait_for_steps_before(n_steps);  // the compute ends when the last part has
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
  GGML_ASSERT(cplan->work_size >= graph_work_size(cgraph, n_threads));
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

  auto run =
      std::make_shared<GraphRun>(cgraph, cplan, used_threads, cplan->use_ref ? kVecPortable : vec_level_active());
  if (pool != nullptr) {
    threadpool_run(pool, used_threads, run);
  } else {
    run->run(0);
  }
  threadpool_give_back(borrowed);
  return run->aborted.load() ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS;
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
  plan.work_size = graph_work_size(cgraph, n_threads);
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
