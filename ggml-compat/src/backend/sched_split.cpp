// Cutting a scheduled graph into splits, the copies of their inputs, and their memory.
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/backend/sched_state.h"

#include <unordered_map>

namespace ggml_compat::backend {
namespace {

// Turns a graph whose tensors already have back ends into runs of nodes, one back end per run, and
// plans the memory for them. build_splits cuts the runs, collects for each one the sources its
// back end cannot read in place, and creates a copy tensor for each such source.
// plan_compute_memory then walks the same splits, so it has to run after build_splits. The steps
// share the SchedulePlan, whose backend_of must be filled beforehand, since a tensor absent from
// it aborts; clear_plan empties the plan again.
int backend_of(const SchedulePlan& plan, const ggml_tensor* t) {
  auto it = plan.backend_of.find(t);
  GGML_ASSERT(it != plan.backend_of.end());
  return it->second;
}

// The back end can read the tensor where its memory is.
bool readable(const ggml_backend_sched* sched, const SchedulePlan& plan, int backend, const ggml_tensor* t) {
  ggml_backend_buffer_type_t buft = storage_type(sched, plan, t);
  if (buft == nullptr) {
    buft = ggml_backend_cpu_buffer_type();  // host memory outside any buffer
  }
  return ggml_backend_supports_buft(sched->backends[static_cast<size_t>(backend)], buft);
}

// Nodes on back ends 0, 0, a view, then 1 give the splits [0, 3) and [3, 4): the view extends the
// open split, and the first computing node of another back end starts a new one.
void cut(const ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan) {
  bool computes = false;  // the open split has a node that is more than a view
  for (int i = 0; i < graph->n_nodes; ++i) {
    ggml_tensor* node = graph->nodes[i];
    const bool view = is_view_op(node->op);
    // Only a view of memory no back end owns has no back end; any split may hold it.
    const int cpu = static_cast<int>(sched->backends.size()) - 1;
    int backend = backend_of(plan, node);
    if (backend < 0) {
      backend = plan.splits.empty() ? cpu : plan.splits.back().backend;
    }
    // Views compute nothing, so they join whatever split is open.
    if (plan.splits.empty() || (!view && computes && plan.splits.back().backend != backend)) {
      Split split;
      split.backend = backend;
      split.first_node = i;
      plan.splits.push_back(split);
      computes = false;
    }
    Split& open = plan.splits.back();
    // A split opened by a view takes the back end of its first computing node, so leading views on
    // 1 followed by a computing node on 0 give one split on 0.
    if (!view && !computes) {
      open.backend = backend;
      computes = true;
    }
    open.end_node = i + 1;
  }
}

void find_inputs(const ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan) {
  for (Split& split : plan.splits) {
    // Maps a source to its place in split.inputs, so several nodes of a split share one copy,
    // while another split gets its own.
    std::unordered_map<const ggml_tensor*, size_t> input_index;
    for (int i = split.first_node; i < split.end_node; ++i) {
      ggml_tensor* node = graph->nodes[i];
      // A view reads no data, so a source its back end cannot read needs no copy.
      if (is_view_op(node->op)) {
        continue;
      }
      for (int j = 0; j < GGML_MAX_SRC; ++j) {
        ggml_tensor* src = node->src[j];
        if (src == nullptr || readable(sched, plan, split.backend, src)) {
          continue;
        }
        // The size is taken before the push below, so it is the index the new input will get.
        // Rewires keep indexes because pointers into inputs would dangle when the vector grows.
        auto [it, added] = input_index.try_emplace(src, split.inputs.size());
        if (added) {
          split.inputs.push_back(Split::Input{src, nullptr});
        }
        split.rewires.push_back(Split::Rewire{node, j, it->second});
      }
    }
  }
}

bool make_copies(const ggml_backend_sched* sched, SchedulePlan& plan) {
  size_t n_copies = 0;
  for (const Split& split : plan.splits) {
    n_copies += split.inputs.size();
  }
  if (n_copies == 0) {
    return true;
  }
  ggml_init_params params{};
  // With no_alloc the context holds only tensor headers, so one overhead per copy is enough; the
  // data is placed by the memory plan.
  params.mem_size = n_copies * ggml_tensor_overhead();
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  plan.copies_ctx = ggml_init(params);
  if (plan.copies_ctx == nullptr) {
    log_message(GGML_LOG_LEVEL_ERROR, "scheduler: cannot create the context of %zu input copies\n", n_copies);
    return false;
  }
  for (Split& split : plan.splits) {
    const char* backend_name = ggml_backend_name(sched->backends[static_cast<size_t>(split.backend)]);
    for (Split::Input& input : split.inputs) {
      ggml_tensor* copy = ggml_new_tensor(plan.copies_ctx, input.source->type, GGML_MAX_DIMS, input.source->ne);
      // Same strides as the source, so the copy is a byte-for-byte image of its span.
      for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        copy->nb[d] = input.source->nb[d];
      }
      ggml_format_name(copy, "%s#%s", backend_name, input.source->name);
      input.copy = copy;
    }
  }
  return true;
}

}  // namespace

// The order matters: find_inputs needs the back end of each split, which cut may still change
// while the split is open, and make_copies needs the full input lists.
bool build_splits(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan) {
  cut(sched, graph, plan);
  find_inputs(sched, graph, plan);
  return make_copies(sched, plan);
}

void plan_compute_memory(ggml_backend_sched* sched, ggml_cgraph* graph, SchedulePlan& plan) {
  PlanRequest request;
  // Residents: INPUT tensors first, then every other leaf, each where its back end reads it.
  auto add_resident = [&](ggml_tensor* t) {
    const int backend = backend_of(plan, t);
    // A tensor that no back end owns is left out, and both request lists grow together so that
    // their indexes match.
    if (backend >= 0) {
      request.residents.push_back(t);
      request.resident_buffer_ids.push_back(backend);
    }
  };
  for (ggml_tensor* leaf : plan.leaves) {
    if ((leaf->flags & GGML_TENSOR_FLAG_INPUT) != 0) {
      add_resident(leaf);
    }
  }
  for (int i = 0; i < graph->n_nodes; ++i) {
    if ((graph->nodes[i]->flags & GGML_TENSOR_FLAG_INPUT) != 0) {
      add_resident(graph->nodes[i]);
    }
  }
  for (ggml_tensor* leaf : plan.leaves) {
    if ((leaf->flags & GGML_TENSOR_FLAG_INPUT) == 0) {
      add_resident(leaf);
    }
  }
  for (const Split& split : plan.splits) {
    // Copies go ahead of the split's nodes, because those nodes read them.
    for (const Split::Input& input : split.inputs) {
      PlanStep step;
      step.tensor = input.copy;
      step.buffer_id = split.backend;
      step.reads.push_back(input.source);
      request.steps.push_back(std::move(step));
    }
    std::unordered_map<const ggml_tensor*, std::vector<const Split::Rewire*>> rewires_of;
    for (const Split::Rewire& rewire : split.rewires) {
      rewires_of[rewire.node].push_back(&rewire);
    }
    for (int i = split.first_node; i < split.end_node; ++i) {
      ggml_tensor* node = graph->nodes[i];
      PlanStep step;
      step.tensor = node;
      const int backend = backend_of(plan, node);
      // A view of memory no back end owns takes the back end of its split.
      step.buffer_id = backend >= 0 ? backend : split.backend;
      // All source slots are kept, null ones too, so src_index can address the list directly.
      step.reads.assign(node->src, node->src + GGML_MAX_SRC);
      if (auto it = rewires_of.find(node); it != rewires_of.end()) {
        for (const Split::Rewire* rewire : it->second) {
          // Only the plan's read list names the copy here; node->src still points at the original.
          step.reads[static_cast<size_t>(rewire->src_index)] = split.inputs[rewire->input_index].copy;
        }
      }
      request.steps.push_back(std::move(step));
    }
  }
  plan.memory = plan_memory(request, sched->bufts);
}

void clear_plan(SchedulePlan& plan) {
  // The copy pointers held in plan.splits belong to this context and are dead once it is freed, so
  // the splits are cleared as well.
  ggml_free(plan.copies_ctx);
  plan.copies_ctx = nullptr;
  plan.backend_of.clear();
  plan.leaves.clear();
  plan.splits.clear();
  plan.memory = MemoryPlan{};
}

}  // namespace ggml_compat::backend
