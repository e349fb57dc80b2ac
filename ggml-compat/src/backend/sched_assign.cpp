// Which back end runs each node of a scheduled graph (and whose memory holds each leaf).
//
// In order of precedence: a node pinned by the caller; a tensor already in a buffer runs (or
// stays) on that buffer's back end; an INPUT tensor goes to the CPU (the last back end); an op
// that reads weights runs where the weights are (ROPE and FLASH_ATTN_EXT excepted), or, with
// op_offload, on a higher-priority back end that asks for it when the weights are on the CPU;
// the rest follow their sources other than weights (the highest-priority source back end that
// supports the op), then their consumers, and whatever is left goes to the CPU.
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/backend/sched_state.h"

#include <unordered_map>
#include <vector>

namespace ggml_compat::backend {
namespace {

constexpr int kUnassigned = -2;

class Assigner {
 public:
  Assigner(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan)
      : sched_(*sched), graph_(*graph), plan_(plan), cpu_(static_cast<int>(sched->backends.size()) - 1) {}

  void run() {
    collect_leaves();
    for (int i = 0; i < graph_.n_nodes; ++i) {
      ggml_tensor* node = graph_.nodes[i];
      set(node, fixed_backend(node, true));
      for (ggml_tensor* src : node->src) {
        if (src != nullptr) {
          consumers_[src].push_back(node);
        }
      }
    }
    for (ggml_tensor* leaf : plan_.leaves) {
      set(leaf, fixed_backend(leaf, false));
    }
    for (int i = 0; i < graph_.n_nodes; ++i) {
      ggml_tensor* node = graph_.nodes[i];
      if (get(node) == kUnassigned) {
        set(node, weights_backend(node));
      }
    }
    for (int i = 0; i < graph_.n_nodes; ++i) {
      ggml_tensor* node = graph_.nodes[i];
      if (get(node) == kUnassigned) {
        set(node, from_sources(node));
      }
    }
    for (int i = graph_.n_nodes - 1; i >= 0; --i) {
      ggml_tensor* node = graph_.nodes[i];
      if (get(node) == kUnassigned) {
        set(node, from_consumers(node));
      }
    }
    for (int i = 0; i < graph_.n_nodes; ++i) {
      ggml_tensor* node = graph_.nodes[i];
      if (get(node) == kUnassigned) {
        set(node, fallback(node));
      }
    }
    for (ggml_tensor* leaf : plan_.leaves) {
      if (get(leaf) == kUnassigned) {
        const int consumer = from_consumers(leaf);
        set(leaf, consumer >= 0 ? consumer : cpu_);
      }
    }
  }

 private:
  void collect_leaves() {
    std::unordered_map<const ggml_tensor*, bool> known;
    for (int i = 0; i < graph_.n_nodes; ++i) {
      known[graph_.nodes[i]] = true;
    }
    auto add = [&](ggml_tensor* t) {
      if (!known.contains(t)) {
        known[t] = true;
        plan_.leaves.push_back(t);
      }
    };
    for (int i = 0; i < graph_.n_leafs; ++i) {
      add(graph_.leafs[i]);
    }
    // Graphs put together node by node may have no leaf list.
    for (int i = 0; i < graph_.n_nodes; ++i) {
      for (ggml_tensor* src : graph_.nodes[i]->src) {
        if (src != nullptr) {
          add(src);
        }
      }
    }
  }

  int get(const ggml_tensor* t) const {
    auto it = plan_.backend_of.find(t);
    return it == plan_.backend_of.end() ? kUnassigned : it->second;
  }

  void set(const ggml_tensor* t, int backend) { plan_.backend_of[t] = backend; }

  bool supports(int backend, const ggml_tensor* op) const {
    return ggml_backend_supports_op(sched_.backends[static_cast<size_t>(backend)], op);
  }

  // The first back end that can use the buffer type (and run op, when given).
  int backend_for_buft(ggml_backend_buffer_type_t buft, const ggml_tensor* op) const {
    for (size_t i = 0; i < sched_.backends.size(); ++i) {
      if (ggml_backend_supports_buft(sched_.backends[i], buft) &&
          (op == nullptr || ggml_backend_supports_op(sched_.backends[i], op))) {
        return static_cast<int>(i);
      }
    }
    return kNoBackend;
  }

  int fixed_backend(ggml_tensor* t, bool is_node) const {
    if (auto it = sched_.pinned.find(t); it != sched_.pinned.end()) {
      return it->second;
    }
    const ggml_tensor* owner = storage_owner(t);
    const bool computes = is_node && !is_view_op(t->op);
    if (owner->buffer != nullptr) {
      const int backend = backend_for_buft(owner->buffer->buft, nullptr);
      if (computes) {
        if (backend == kNoBackend) {
          GGML_ABORT("node %s (%s) is in a %s buffer that no scheduler back end can use", t->name, ggml_op_desc(t),
                     owner->buffer->buft->name());
        }
        if (!supports(backend, t)) {
          GGML_ABORT("node %s (%s) is in a %s buffer but back end %s cannot run it", t->name, ggml_op_desc(t),
                     owner->buffer->buft->name(), ggml_backend_name(sched_.backends[static_cast<size_t>(backend)]));
        }
      }
      return backend;  // kNoBackend for a leaf no back end can read: it is copied
    }
    if (owner->data != nullptr) {
      // Host memory outside any buffer (a context that allocates its tensors).
      if (computes && !supports(cpu_, t)) {
        GGML_ABORT("node %s (%s) is in host memory but the CPU back end cannot run it", t->name, ggml_op_desc(t));
      }
      return cpu_;
    }
    if ((t->flags & GGML_TENSOR_FLAG_INPUT) != 0) {
      return cpu_;
    }
    return kUnassigned;
  }

  static bool in_weights_buffer(ggml_tensor* t) {
    const ggml_tensor* owner = storage_owner(t);
    return owner->buffer != nullptr && owner->buffer->usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
  }

  int weights_backend(ggml_tensor* node) const {
    if (is_view_op(node->op) || node->op == GGML_OP_ROPE || node->op == GGML_OP_FLASH_ATTN_EXT) {
      return kUnassigned;
    }
    for (ggml_tensor* src : node->src) {
      if (src == nullptr) {
        continue;
      }
      const ggml_tensor* owner = storage_owner(src);
      if (owner->buffer == nullptr || owner->buffer->usage != GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
        continue;
      }
      int backend = backend_for_buft(owner->buffer->buft, node);
      if (backend == kNoBackend) {
        continue;
      }
      if (sched_.op_offload && backend == cpu_ && owner->buffer->buft->is_host()) {
        for (int i = 0; i < cpu_; ++i) {
          if (supports(i, node) && ggml_backend_offload_op(sched_.backends[static_cast<size_t>(i)], node)) {
            backend = i;
            break;
          }
        }
      }
      return backend;
    }
    return kUnassigned;
  }

  int from_sources(ggml_tensor* node) const {
    if (is_view_op(node->op)) {
      const int base = get(storage_owner(node));
      if (base >= 0) {
        return base;
      }
    }
    int best = kUnassigned;
    for (ggml_tensor* src : node->src) {
      // Weights decide only through the weights rule, so that the ops exempt from it
      // (ROPE's frequency factors, for one) follow their activations instead.
      if (src == nullptr || in_weights_buffer(src)) {
        continue;
      }
      const int backend = get(src);
      if (backend >= 0 && (best < 0 || backend < best) && supports(backend, node)) {
        best = backend;
      }
    }
    return best;
  }

  int from_consumers(const ggml_tensor* t) const {
    auto it = consumers_.find(t);
    if (it == consumers_.end()) {
      return kUnassigned;
    }
    for (const ggml_tensor* consumer : it->second) {
      const int backend = get(consumer);
      if (backend >= 0 && (t->op == GGML_OP_NONE || supports(backend, t))) {
        return backend;
      }
    }
    return kUnassigned;
  }

  int fallback(ggml_tensor* node) const {
    if (supports(cpu_, node)) {
      return cpu_;
    }
    for (int i = 0; i < cpu_; ++i) {
      if (supports(i, node)) {
        return i;
      }
    }
    GGML_ABORT("no back end of the scheduler supports node %s (%s)", node->name, ggml_op_desc(node));
  }

  ggml_backend_sched& sched_;
  ggml_cgraph& graph_;
  SchedulePlan& plan_;
  const int cpu_;
  std::unordered_map<const ggml_tensor*, std::vector<ggml_tensor*>> consumers_;
};

}  // namespace

bool is_view_op(ggml_op op) {
  return op == GGML_OP_NONE || op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE ||
         op == GGML_OP_TRANSPOSE;
}

void assign_backends(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan) {
  Assigner(sched, graph, plan).run();
}

ggml_backend_buffer_type_t storage_type(const ggml_backend_sched* sched, const SchedulePlan& plan,
                                        const ggml_tensor* tensor) {
  const ggml_tensor* owner = tensor->view_src != nullptr ? tensor->view_src : tensor;
  if (owner->buffer != nullptr) {
    return owner->buffer->buft;
  }
  if (owner->data != nullptr) {
    return nullptr;
  }
  auto it = plan.backend_of.find(owner);
  GGML_ASSERT(it != plan.backend_of.end() && it->second >= 0);
  return sched->bufts[static_cast<size_t>(it->second)];
}

}  // namespace ggml_compat::backend
