// State of a scheduler and the steps that fill it: assigning back ends to tensors, cutting the
// graph into splits with their input copies, and laying out the compute buffers.
#pragma once

#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/memory_plan.h"
#include "ggml-compat/src/graph/graph_impl.h"

#include <unordered_map>
#include <vector>

namespace ggml_compat::backend {

// A run of consecutive graph nodes computed by one back end.
struct Split {
  int backend = 0;
  int first_node = 0;  // [first_node, end_node) of the scheduled graph
  int end_node = 0;
  // Tensors the back end cannot read where they are, and the copies it reads instead.
  struct Input {
    ggml_tensor* source;
    ggml_tensor* copy;
  };
  std::vector<Input> inputs;
  // Sources of nodes switched to a copy while the split computes.
  struct Rewire {
    ggml_tensor* node;
    int src_index;
    size_t input_index;
  };
  std::vector<Rewire> rewires;
};

// Where a tensor's memory is: in a buffer of a known type (its own, a base's, or the compute
// buffer of its back end), or in host memory outside any buffer.
constexpr int kNoBackend = -1;

struct SchedulePlan {
  std::unordered_map<const ggml_tensor*, int> backend_of;  // nodes and leaves
  std::vector<ggml_tensor*> leaves;                        // in graph order
  std::vector<Split> splits;
  ggml_context* copies_ctx = nullptr;  // owns the copy tensors
  MemoryPlan memory;
};

}  // namespace ggml_compat::backend

struct ggml_backend_sched {
  std::vector<ggml_backend_t> backends;  // priority order, the CPU last
  std::vector<ggml_backend_buffer_type_t> bufts;
  std::vector<ggml_backend_buffer_t> compute_buffers;  // one per back end, grown on demand
  bool parallel = false;
  bool op_offload = false;

  std::unordered_map<const ggml_tensor*, int> pinned;  // ggml_backend_sched_set_tensor_backend

  bool allocated = false;
  ggml_cgraph* graph = nullptr;  // the allocated graph
  int graph_nodes = 0;
  ggml_compat::backend::SchedulePlan plan;
};

namespace ggml_compat::backend {

// Fills plan.backend_of for every node and leaf of the graph. Aborts when a node sits in a
// buffer whose back end cannot run it, or no back end supports a node.
void assign_backends(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan);

// Cuts the graph into splits and creates the input copies. false when memory runs out.
bool build_splits(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan);

// The memory plan over the back ends' buffer types.
void plan_compute_memory(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan);

// Frees the copies' context and empties the plan.
void clear_plan(SchedulePlan& plan);

// The buffer type that holds the tensor's memory once the graph is allocated; NULL for host
// memory that belongs to no buffer.
ggml_backend_buffer_type_t storage_type(const ggml_backend_sched* sched, const SchedulePlan& plan,
                                        const ggml_tensor* tensor);

bool is_view_op(ggml_op op);

}  // namespace ggml_compat::backend
