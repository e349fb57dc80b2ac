// The graph allocator (ggml_gallocr_*): compute buffers per buffer type, laid out by the memory
// plan of each graph.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/backend/memory_plan.h"
#include "ggml-compat/src/graph/graph_impl.h"

#include <new>
#include <vector>

// Lives across many graphs: buffers[i] is the compute buffer of type bufts[i], and a buffer index
// given for a node or leaf selects that pair. The object owns the buffers but not the types.
struct ggml_gallocr {
  std::vector<ggml_backend_buffer_type_t> bufts;
  std::vector<ggml_backend_buffer_t> buffers;
  // Buffer indices given to the last reserve_n, reused by alloc_graph for a graph of that shape.
  std::vector<int> node_buffer_ids;
  std::vector<int> leaf_buffer_ids;
  // -1 matches no graph, so before the first reserve the saved indices are not used.
  int reserved_nodes = -1;
  int reserved_leafs = -1;

  ~ggml_gallocr() {
    for (ggml_backend_buffer_t buffer : buffers) {
      ggml_backend_buffer_free(buffer);
    }
  }
};

namespace ggml_compat::backend {
namespace {

// An empty list means that everything goes to buffer 0; this is how missing index arrays are
// represented.
int buffer_id(const std::vector<int>& ids, int index) { return ids.empty() ? 0 : ids[static_cast<size_t>(index)]; }

// Residents: INPUT tensors first, then the other leaves. Steps: the nodes in order.
PlanRequest request_for_graph(const ggml_cgraph* graph, const std::vector<int>& node_ids,
                              const std::vector<int>& leaf_ids) {
  PlanRequest request;
  // Pass 0 collects the input leaves and then the input nodes, pass 1 the remaining leaves. With
  // leaf 0 a weight, leaf 1 an input and node 2 flagged as input, the order is leaf 1, node 2,
  // leaf 0.
  for (int pass = 0; pass < 2; ++pass) {
    const bool inputs = pass == 0;
    for (int i = 0; i < graph->n_leafs; ++i) {
      ggml_tensor* leaf = graph->leafs[i];
      if (((leaf->flags & GGML_TENSOR_FLAG_INPUT) != 0) == inputs) {
        request.residents.push_back(leaf);
        request.resident_buffer_ids.push_back(buffer_id(leaf_ids, i));
      }
    }
    if (inputs) {
      for (int i = 0; i < graph->n_nodes; ++i) {
        ggml_tensor* node = graph->nodes[i];
        if ((node->flags & GGML_TENSOR_FLAG_INPUT) != 0) {
          request.residents.push_back(node);
          request.resident_buffer_ids.push_back(buffer_id(node_ids, i));
        }
      }
    }
  }
  // Nodes flagged as input appear here again, so each node has a step at its own position in the
  // graph.
  for (int i = 0; i < graph->n_nodes; ++i) {
    ggml_tensor* node = graph->nodes[i];
    PlanStep step;
    step.tensor = node;
    step.buffer_id = buffer_id(node_ids, i);
    // Copies the whole fixed-size source array, unused null entries included.
    step.reads.assign(node->src, node->src + GGML_MAX_SRC);
    request.steps.push_back(std::move(step));
  }
  return request;
}

bool check_ids(const ggml_gallocr* galloc, const std::vector<int>& ids) {
  for (int id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= galloc->bufts.size()) {
      return false;
    }
  }
  return true;
}

// Remembers the buffer indices and makes the buffers ready for this graph, without giving its
// tensors addresses; alloc_graph does that.
bool reserve(ggml_gallocr* galloc, ggml_cgraph* graph, const int* node_ids, const int* leaf_ids) {
  galloc->node_buffer_ids.assign(node_ids == nullptr ? 0 : static_cast<size_t>(graph->n_nodes), 0);
  galloc->leaf_buffer_ids.assign(leaf_ids == nullptr ? 0 : static_cast<size_t>(graph->n_leafs), 0);
  if (node_ids != nullptr) {
    galloc->node_buffer_ids.assign(node_ids, node_ids + graph->n_nodes);
  }
  if (leaf_ids != nullptr) {
    galloc->leaf_buffer_ids.assign(leaf_ids, leaf_ids + graph->n_leafs);
  }
  // An index outside the buffer types is a caller error and aborts, before the plan uses it to
  // pick a type.
  GGML_ASSERT(check_ids(galloc, galloc->node_buffer_ids) && check_ids(galloc, galloc->leaf_buffer_ids));
  galloc->reserved_nodes = graph->n_nodes;
  galloc->reserved_leafs = graph->n_leafs;
  const MemoryPlan plan =
      plan_memory(request_for_graph(graph, galloc->node_buffer_ids, galloc->leaf_buffer_ids), galloc->bufts);
  return ensure_buffers(plan, galloc->bufts, galloc->buffers);
}

bool alloc_graph(ggml_gallocr* galloc, ggml_cgraph* graph) {
  // Only the node and leaf counts are compared. Equal counts keep each index inside the saved
  // lists: after a reserve with 10 nodes, a graph of 12 would read past the end, so it uses buffer
  // 0 throughout.
  const bool same_shape = graph->n_nodes == galloc->reserved_nodes && graph->n_leafs == galloc->reserved_leafs;
  // Empty rather than filled with zeros, since buffer_id reads an empty list as 0 for any index.
  static const std::vector<int> kAllZero;
  const MemoryPlan plan = plan_memory(request_for_graph(graph, same_shape ? galloc->node_buffer_ids : kAllZero,
                                                        same_shape ? galloc->leaf_buffer_ids : kAllZero),
                                      galloc->bufts);
  if (!ensure_buffers(plan, galloc->bufts, galloc->buffers)) {
    return false;
  }
  // Has to follow ensure_buffers, because the plan is applied to the buffers that call made ready.
  // On failure the function has returned before this point.
  apply_plan(plan, galloc->buffers);
  return true;
}

}  // namespace
}  // namespace ggml_compat::backend

extern "C" {

// Copies the array of types, so the caller may discard it afterwards. Running out of memory
// aborts, so the result is never null.
ggml_gallocr_t ggml_gallocr_new_n(ggml_backend_buffer_type_t* bufts, int n_bufs) {
  GGML_ASSERT(bufts != nullptr && n_bufs > 0);
  for (int i = 0; i < n_bufs; ++i) {
    GGML_ASSERT(bufts[i] != nullptr);
  }
  try {
    auto* galloc = new ggml_gallocr;
    galloc->bufts.assign(bufts, bufts + n_bufs);
    // One slot per type, null until a buffer is made for it.
    galloc->buffers.assign(static_cast<size_t>(n_bufs), nullptr);
    return galloc;
  } catch (...) {
    GGML_ABORT("out of memory");
  }
}

// The address of the parameter is enough, because ggml_gallocr_new_n copies the array before
// returning.
ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft) { return ggml_gallocr_new_n(&buft, 1); }

void ggml_gallocr_free(ggml_gallocr_t galloc) { delete galloc; }

bool ggml_gallocr_reserve_n(ggml_gallocr_t galloc, struct ggml_cgraph* graph, const int* node_buffer_ids,
                            const int* leaf_buffer_ids) {
  GGML_ASSERT(galloc != nullptr && graph != nullptr);
  try {
    return ggml_compat::backend::reserve(galloc, graph, node_buffer_ids, leaf_buffer_ids);
  } catch (const std::bad_alloc&) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
    return false;
  }
}

// Without index arrays every tensor is assigned to buffer 0, the first type.
bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph* graph) {
  return ggml_gallocr_reserve_n(galloc, graph, nullptr, nullptr);
}

bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph* graph) {
  GGML_ASSERT(galloc != nullptr && graph != nullptr);
  try {
    return ggml_compat::backend::alloc_graph(galloc, graph);
  } catch (const std::bad_alloc&) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
    return false;
  }
}

size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id) {
  GGML_ASSERT(galloc != nullptr);
  GGML_ASSERT(buffer_id >= 0 && static_cast<size_t>(buffer_id) < galloc->buffers.size());
  ggml_backend_buffer_t buffer = galloc->buffers[static_cast<size_t>(buffer_id)];
  // 0 while no buffer has been made for this index.
  return buffer == nullptr ? 0 : buffer->size;
}

}  // extern "C"
