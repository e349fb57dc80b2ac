// Memory layout of one graph run over one or more compute buffers, shared by the graph
// allocator and the scheduler.
//
// Residents (INPUT tensors, leaves) are placed first and kept for the whole run, so they never
// overlap anything. Steps follow in execution order: a step places the tensor it writes, then
// releases each tensor it read for the last time, unless that tensor is flagged OUTPUT. Released
// ranges are reused by later steps (best fit), so intermediates share memory.
#pragma once

#include "ggml-backend.h"

#include <cstddef>
#include <vector>

namespace ggml_compat::backend {

struct PlanStep {
  ggml_tensor* tensor = nullptr;    // written by the step (may already have memory)
  int buffer_id = 0;                // where it goes when it needs memory
  std::vector<ggml_tensor*> reads;  // tensors it reads (NULL entries are skipped)
};

struct PlanRequest {
  std::vector<ggml_tensor*> residents;
  std::vector<int> resident_buffer_ids;
  std::vector<PlanStep> steps;
};

struct Placement {
  ggml_tensor* tensor;
  int buffer_id;
  size_t offset;
};

struct MemoryPlan {
  std::vector<Placement> placements;
  std::vector<size_t> buffer_sizes;  // one per buffer type
  std::vector<ggml_tensor*> views;   // views to point at their base after placement
};

// True when the tensor owns no memory yet and is not a view.
bool needs_memory(const ggml_tensor* tensor);

// The tensor whose memory a tensor uses: its view's source, or itself.
inline ggml_tensor* storage_owner(ggml_tensor* tensor) {
  return tensor->view_src != nullptr ? tensor->view_src : tensor;
}

// Lays out the request over the buffer types (indexed by buffer id).
MemoryPlan plan_memory(const PlanRequest& request, const std::vector<ggml_backend_buffer_type_t>& bufts);

// Grows (reallocates) each buffer that is smaller than the plan needs, as a COMPUTE buffer.
// false when an allocation fails.
bool ensure_buffers(const MemoryPlan& plan, const std::vector<ggml_backend_buffer_type_t>& bufts,
                    std::vector<ggml_backend_buffer_t>& buffers);

// Gives every planned tensor its address and every view its base's memory.
void apply_plan(const MemoryPlan& plan, const std::vector<ggml_backend_buffer_t>& buffers);

}  // namespace ggml_compat::backend
