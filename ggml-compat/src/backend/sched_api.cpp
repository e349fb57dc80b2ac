// Entry points of the scheduler and its reset / allocate / compute lifecycle.
//
// Back ends here compute synchronously, so one set of input copies is enough: with `parallel`
// the splits still run one after the other and the results are the same.
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/backend/sched_state.h"

#include <new>

namespace ggml_compat::backend {
namespace {

constexpr int kMaxBackends = 16;

// Matches by pointer. The result also indexes bufts and compute_buffers, which keep the order of
// the back ends; -1 when absent.
int backend_index(const ggml_backend_sched* sched, ggml_backend_t backend) {
  for (size_t i = 0; i < sched->backends.size(); ++i) {
    if (sched->backends[i] == backend) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Assignment, splits, copies and the memory plan of the graph; false when memory runs out.
bool schedule(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan) {
  clear_plan(plan);
  assign_backends(sched, graph, plan);
  if (!build_splits(sched, graph, plan)) {
    return false;
  }
  plan_compute_memory(sched, graph, plan);
  return ensure_buffers(plan.memory, sched->bufts, sched->compute_buffers);
}

// Forgets the graph, its plan and the caller's pins. The compute buffers stay, so a later graph
// that fits reuses them.
void reset(ggml_backend_sched* sched) {
  clear_plan(sched->plan);
  sched->pinned.clear();
  sched->allocated = false;
  sched->graph = nullptr;
  sched->graph_nodes = 0;
}

// The allocated flag is set only once the tensors have their addresses, so after a failure another
// graph can be tried without a reset; the pins survive the failure.
bool alloc_graph(ggml_backend_sched* sched, ggml_cgraph* graph) {
  GGML_ASSERT(!sched->allocated && "a graph is already allocated: call ggml_backend_sched_reset first");
  if (!schedule(sched, graph, sched->plan)) {
    clear_plan(sched->plan);
    return false;
  }
  apply_plan(sched->plan.memory, sched->compute_buffers);
  sched->allocated = true;
  sched->graph = graph;
  // Remembered so that a later compute refuses a graph that gained or lost nodes at the same
  // address.
  sched->graph_nodes = graph->n_nodes;
  return true;
}

void copy_input(const Split::Input& input) {
  // A view is judged by its source tensor's buffer, since that is where the bytes live.
  const ggml_tensor* owner = input.source->view_src != nullptr ? input.source->view_src : input.source;
  if (owner->buffer == nullptr) {
    // Host memory of a context that allocates its own tensors: no buffer to copy from.
    ggml_backend_tensor_set(input.copy, input.source->data, 0, ggml_nbytes(input.source));
  } else {
    ggml_backend_tensor_copy(input.source, input.copy);
  }
}

// Runs the splits in plan order, since one split may read what an earlier one computed. Each
// split's nodes read the copies only while it computes. The first failing split ends the run, so
// the splits after it are not computed.
ggml_status compute_splits(ggml_backend_sched* sched, ggml_cgraph* graph) {
  for (const Split& split : sched->plan.splits) {
    ggml_backend_t backend = sched->backends[static_cast<size_t>(split.backend)];
    for (const Split::Input& input : split.inputs) {
      // Copied on each run, and only when the split's turn comes, so the copy holds the current
      // value of its source.
      copy_input(input);
    }
    for (const Split::Rewire& rewire : split.rewires) {
      rewire.node->src[rewire.src_index] = split.inputs[rewire.input_index].copy;
    }
    // Covers first_node up to but not including end_node, so 4 and 9 give nodes 4 to 8. The view
    // shares the node objects, which is how it sees the rewired sources.
    ggml_cgraph part = ggml_graph_view(graph, split.first_node, split.end_node);
    // The sources are put back right after this call, before the status is checked, so a failed
    // split restores them too. That relies on the back end having finished reading them when the
    // call returns.
    const ggml_status status = ggml_backend_graph_compute_async(backend, &part);
    // The caller's graph keeps its own sources.
    for (const Split::Rewire& rewire : split.rewires) {
      rewire.node->src[rewire.src_index] = split.inputs[rewire.input_index].source;
    }
    if (status != GGML_STATUS_SUCCESS) {
      return status;
    }
  }
  return GGML_STATUS_SUCCESS;
}

}  // namespace
}  // namespace ggml_compat::backend

using namespace ggml_compat::backend;

extern "C" {

// The arrays are read only here, but the back ends are kept by pointer and must stay alive while
// the scheduler is in use. Order sets priority: assignment prefers lower indexes and falls back to
// the last.
ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t* backends, ggml_backend_buffer_type_t* bufts, int n_backends,
                                            size_t graph_size, bool parallel, bool op_offload) {
  GGML_ASSERT(backends != nullptr);
  GGML_ASSERT(n_backends > 0 && n_backends <= kMaxBackends);
  for (int i = 0; i < n_backends; ++i) {
    GGML_ASSERT(backends[i] != nullptr);
  }
  GGML_ASSERT(ggml_backend_dev_type(ggml_backend_get_device(backends[n_backends - 1])) ==
                  GGML_BACKEND_DEVICE_TYPE_CPU &&
              "the last back end of a scheduler must be a CPU back end");
  try {
    auto* sched = new ggml_backend_sched;
    sched->parallel = parallel;
    sched->op_offload = op_offload;
    for (int i = 0; i < n_backends; ++i) {
      ggml_backend_buffer_type_t buft = bufts != nullptr ? bufts[i] : ggml_backend_get_default_buffer_type(backends[i]);
      GGML_ASSERT(buft != nullptr && ggml_backend_supports_buft(backends[i], buft));
      sched->backends.push_back(backends[i]);
      sched->bufts.push_back(buft);
    }
    sched->compute_buffers.assign(static_cast<size_t>(n_backends), nullptr);
    sched->plan.backend_of.reserve(graph_size);
    return sched;
  } catch (const std::bad_alloc&) {
    GGML_ABORT("out of memory");
  }
}

// Frees the compute buffers, so tensors placed in them lose their memory. The back ends belong to
// the caller and are not freed.
void ggml_backend_sched_free(ggml_backend_sched_t sched) {
  if (sched == nullptr) {
    return;
  }
  reset(sched);
  for (ggml_backend_buffer_t buffer : sched->compute_buffers) {
    ggml_backend_buffer_free(buffer);
  }
  delete sched;
}

void ggml_backend_sched_reset(ggml_backend_sched_t sched) {
  GGML_ASSERT(sched != nullptr);
  reset(sched);
}

// Plans the whole graph but gives its tensors no addresses; what remains is compute buffers large
// enough for it. Later graphs that need no more than that cause no reallocation.
bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph* measure_graph) {
  GGML_ASSERT(sched != nullptr && measure_graph != nullptr);
  // Pins set for the graph being measured still count.
  clear_plan(sched->plan);
  sched->allocated = false;
  sched->graph = nullptr;
  bool ok = false;
  try {
    ok = schedule(sched, measure_graph, sched->plan);
  } catch (const std::bad_alloc&) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
  }
  // Drops the pins as well, so they must be set again before the real graph is allocated.
  reset(sched);
  return ok;
}

bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph* graph) {
  GGML_ASSERT(sched != nullptr && graph != nullptr);
  try {
    return alloc_graph(sched, graph);
  } catch (const std::bad_alloc&) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
    clear_plan(sched->plan);
    return false;
  }
}

// Allocates the graph on first use. The allocation then stays, so the same graph can be computed
// again without new planning, until a reset.
enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph* graph) {
  GGML_ASSERT(sched != nullptr && graph != nullptr);
  if (!sched->allocated) {
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
      return GGML_STATUS_ALLOC_FAILED;
    }
  } else if (graph != sched->graph || graph->n_nodes != sched->graph_nodes) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR,
                             "%s: this graph is not the one allocated; call ggml_backend_sched_reset first\n",
                             __func__);
    return GGML_STATUS_FAILED;
  }
  return compute_splits(sched, graph);
}

enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph* graph) {
  const ggml_status status = ggml_backend_sched_graph_compute_async(sched, graph);
  // Done on failure too, so that work already handed to the back ends is waited for before the
  // status is returned.
  ggml_backend_sched_synchronize(sched);
  return status;
}

void ggml_backend_sched_synchronize(ggml_backend_sched_t sched) {
  GGML_ASSERT(sched != nullptr);
  for (ggml_backend_t backend : sched->backends) {
    ggml_backend_synchronize(backend);
  }
}

int ggml_backend_sched_get_n_backends(ggml_backend_sched_t sched) {
  GGML_ASSERT(sched != nullptr);
  return static_cast<int>(sched->backends.size());
}

ggml_backend_t ggml_backend_sched_get_backend(ggml_backend_sched_t sched, int index) {
  GGML_ASSERT(sched != nullptr);
  GGML_ASSERT(index >= 0 && index < static_cast<int>(sched->backends.size()));
  return sched->backends[static_cast<size_t>(index)];
}

int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched) {
  GGML_ASSERT(sched != nullptr);
  return static_cast<int>(sched->plan.splits.size());
}

int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched) {
  GGML_ASSERT(sched != nullptr);
  return 1;
}

ggml_backend_buffer_type_t ggml_backend_sched_get_buffer_type(ggml_backend_sched_t sched, ggml_backend_t backend) {
  GGML_ASSERT(sched != nullptr);
  const int index = backend_index(sched, backend);
  GGML_ASSERT(index >= 0 && "back end not in the scheduler");
  return sched->bufts[static_cast<size_t>(index)];
}

size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend) {
  GGML_ASSERT(sched != nullptr);
  const int index = backend_index(sched, backend);
  GGML_ASSERT(index >= 0 && "back end not in the scheduler");
  ggml_backend_buffer_t buffer = sched->compute_buffers[static_cast<size_t>(index)];
  // Zero while the back end has no compute buffer; otherwise the size as last grown, which a reset
  // does not shrink.
  return buffer == nullptr ? 0 : ggml_backend_buffer_get_size(buffer);
}

// The pin counts from the next scheduling on, so set it after a reset and before allocating; an
// existing plan does not change. Pinning the same node again replaces the earlier choice.
void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor* node,
                                           ggml_backend_t backend) {
  GGML_ASSERT(sched != nullptr && node != nullptr);
  const int index = backend_index(sched, backend);
  GGML_ASSERT(index >= 0 && "back end not in the scheduler");
  try {
    sched->pinned[node] = index;
  } catch (const std::bad_alloc&) {
    GGML_ABORT("out of memory");
  }
}

ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor* node) {
  GGML_ASSERT(sched != nullptr && node != nullptr);
  // Answers from the plan, not from the pins, so a node pinned but not yet scheduled gives NULL. A
  // negative entry marks a tensor without a back end.
  auto it = sched->plan.backend_of.find(node);
  if (it == sched->plan.backend_of.end() || it->second < 0) {
    return nullptr;
  }
  return sched->backends[static_cast<size_t>(it->second)];
}

}  // extern "C"
