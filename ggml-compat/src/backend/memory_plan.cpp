/*
 * Turns a run's residents and steps into one offset per tensor, then grows the buffers to match
 * and hands out addresses. The planner counts the reads of each storage owner, then walks the
 * steps while one offset allocator per buffer type simulates memory being taken and released. The
 * peak of each simulated buffer becomes its required size. Call plan_memory, ensure_buffers and
 * apply_plan in that order, with the same buffer ids throughout.
 */
#include "ggml-compat/src/backend/memory_plan.h"

#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"

#include <algorithm>
#include <unordered_map>

namespace ggml_compat::backend {
namespace {

// Offsets inside one growing buffer: best-fit reuse of released ranges, else the top grows.
class OffsetAllocator {
 public:
  // Takes the smallest free range that fits and cuts the request from its front. With free ranges
  // of 512 at 0 and 256 at 1024, a request for 128 returns 1024 and leaves 128 at 1152.
  size_t allocate(size_t size) {
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->size >= size && (best == free_.end() || it->size < best->size)) {
        best = it;
      }
    }
    if (best != free_.end()) {
      const size_t offset = best->offset;
      best->offset += size;
      best->size -= size;
      if (best->size == 0) {
        free_.erase(best);
      }
      return offset;
    }
    const size_t offset = top_;
    top_ += size;
    high_water_ = std::max(high_water_, top_);
    return offset;
  }

  // Expects a range that allocate returned, released once. Say 0-64 and 128-192 are free and the
  // top is 256: releasing 64 at 64 joins them into 0-192, and releasing 64 at 192 then reaches the
  // top, which falls to 0 while the high-water mark stays 256.
  void release(size_t offset, size_t size) {
    auto it = std::lower_bound(free_.begin(), free_.end(), offset,
                               [](const Range& r, size_t value) { return r.offset < value; });
    it = free_.insert(it, Range{offset, size});
    // Merge with the following and the preceding range.
    if (std::next(it) != free_.end() && it->offset + it->size == std::next(it)->offset) {
      it->size += std::next(it)->size;
      free_.erase(std::next(it));
    }
    if (it != free_.begin() && std::prev(it)->offset + std::prev(it)->size == it->offset) {
      std::prev(it)->size += it->size;
      it = std::prev(free_.erase(it));
    }
    // A free range that reaches the top lowers it.
    if (it->offset + it->size == top_) {
      top_ = it->offset;
      free_.erase(it);
    }
  }

  size_t high_water() const { return high_water_; }

 private:
  struct Range {
    size_t offset;
    size_t size;
  };
  std::vector<Range> free_;  // sorted by offset, never touching each other or the top
  size_t top_ = 0;
  size_t high_water_ = 0;
};

struct TensorState {
  int uses = 0;         // reads still to come
  bool placed = false;  // placed by this plan
  bool keep = false;    // never released
  int buffer_id = 0;
  size_t offset = 0;
  size_t size = 0;
};

class Planner {
 public:
  explicit Planner(const std::vector<ggml_backend_buffer_type_t>& bufts) : bufts_(bufts), offsets_(bufts.size()) {}

  MemoryPlan run(const PlanRequest& request) {
    for (const PlanStep& step : request.steps) {
      for (ggml_tensor* read : step.reads) {
        if (read != nullptr) {
          // Counted on the owner, so reading a view keeps its base's memory alive. A tensor read
          // twice by one step counts twice and has two uses taken off below.
          states_[storage_owner(read)].uses++;
        }
      }
    }
    for (size_t i = 0; i < request.residents.size(); ++i) {
      note_view(request.residents[i]);
      place(storage_owner(request.residents[i]), request.resident_buffer_ids[i], true);
    }
    for (const PlanStep& step : request.steps) {
      for (ggml_tensor* read : step.reads) {
        // A read of something neither a resident nor written before: keep it like a leaf.
        if (read != nullptr) {
          note_view(read);
          place(storage_owner(read), step.buffer_id, true);
        }
      }
      if (step.tensor != nullptr) {
        note_view(step.tensor);
        TensorState& state = states_[step.tensor];
        // A result that no step reads has no last read to release it, so it is kept for the whole
        // run.
        const bool keep = (step.tensor->flags & GGML_TENSOR_FLAG_OUTPUT) != 0 || state.uses == 0;
        // Placed while the step's reads still hold their ranges, so a result cannot land on its
        // own inputs.
        place(step.tensor, step.buffer_id, keep);
      }
      for (ggml_tensor* read : step.reads) {
        if (read != nullptr) {
          release_use(storage_owner(read));
        }
      }
    }
    for (size_t id = 0; id < offsets_.size(); ++id) {
      plan_.buffer_sizes.push_back(offsets_[id].high_water());
    }
    return std::move(plan_);
  }

 private:
  void note_view(ggml_tensor* tensor) {
    if (tensor->view_src != nullptr && tensor->buffer == nullptr && !seen_views_.contains(tensor)) {
      seen_views_[tensor] = true;
      plan_.views.push_back(tensor);
    }
  }

  void place(ggml_tensor* tensor, int buffer_id, bool keep) {
    if (!needs_memory(tensor)) {
      return;
    }
    TensorState& state = states_[tensor];
    // The first placement wins, so a resident keeps its buffer and its keep flag when a step later
    // reads it under another buffer id.
    if (state.placed) {
      return;
    }
    GGML_ASSERT(buffer_id >= 0 && static_cast<size_t>(buffer_id) < bufts_.size());
    ggml_backend_buffer_type_t buft = bufts_[static_cast<size_t>(buffer_id)];
    // Every size in a buffer is a multiple of this, so each offset is too: with 32, 100 bytes take
    // 128 and 0 bytes take 32.
    const size_t alignment = buft->alignment();
    // Empty tensors still get an address of their own inside the buffer.
    const size_t size = std::max(pad(buft->alloc_size(tensor), alignment), alignment);
    state.placed = true;
    state.keep = keep;
    state.buffer_id = buffer_id;
    state.size = size;
    state.offset = offsets_[static_cast<size_t>(buffer_id)].allocate(size);
    plan_.placements.push_back(Placement{tensor, buffer_id, state.offset});
  }

  // Must see the same reads that the first pass counted, or the count misses zero. Tensors that
  // came with memory are counted too, but were never placed and so release nothing.
  void release_use(ggml_tensor* owner) {
    TensorState& state = states_[owner];
    state.uses--;
    if (state.uses == 0 && state.placed && !state.keep && (owner->flags & GGML_TENSOR_FLAG_OUTPUT) == 0) {
      offsets_[static_cast<size_t>(state.buffer_id)].release(state.offset, state.size);
      state.placed = false;
      state.keep = true;  // released once; its memory now belongs to later tensors
      state.uses = -1;
    }
  }

  static size_t pad(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

  const std::vector<ggml_backend_buffer_type_t>& bufts_;
  std::vector<OffsetAllocator> offsets_;
  std::unordered_map<const ggml_tensor*, TensorState> states_;
  std::unordered_map<const ggml_tensor*, bool> seen_views_;
  MemoryPlan plan_;
};

}  // namespace

bool needs_memory(const ggml_tensor* tensor) {
  return tensor->data == nullptr && tensor->view_src == nullptr && tensor->buffer == nullptr;
}

MemoryPlan plan_memory(const PlanRequest& request, const std::vector<ggml_backend_buffer_type_t>& bufts) {
  GGML_ASSERT(request.residents.size() == request.resident_buffer_ids.size());
  Planner planner(bufts);
  return planner.run(request);
}

bool ensure_buffers(const MemoryPlan& plan, const std::vector<ggml_backend_buffer_type_t>& bufts,
                    std::vector<ggml_backend_buffer_t>& buffers) {
  buffers.resize(bufts.size(), nullptr);
  for (size_t id = 0; id < bufts.size(); ++id) {
    const size_t needed = plan.buffer_sizes[id];
    // A buffer the plan does not use is left as it is, possibly null, and one that is already
    // large enough is reused.
    if (needed == 0 || (buffers[id] != nullptr && buffers[id]->size >= needed)) {
      continue;
    }
    if (needed > bufts[id]->max_size()) {
      log_message(GGML_LOG_LEVEL_ERROR, "compute buffer of %zu bytes is larger than %s allows\n", needed,
                  bufts[id]->name());
      return false;
    }
    // The old buffer goes first, so the two need not fit in memory together; a failed allocation
    // leaves null in the slot.
    ggml_backend_buffer_free(buffers[id]);
    buffers[id] = ggml_backend_buft_alloc_buffer(bufts[id], needed);
    if (buffers[id] == nullptr) {
      log_message(GGML_LOG_LEVEL_ERROR, "cannot allocate a %s compute buffer of %zu bytes\n", bufts[id]->name(),
                  needed);
      return false;
    }
    buffers[id]->set_usage(GGML_BACKEND_BUFFER_USAGE_COMPUTE);
  }
  return true;
}

void apply_plan(const MemoryPlan& plan, const std::vector<ggml_backend_buffer_t>& buffers) {
  for (ggml_backend_buffer_t buffer : buffers) {
    if (buffer != nullptr) {
      buffer->reset();
    }
  }
  for (const Placement& placement : plan.placements) {
    ggml_backend_buffer_t buffer = buffers[static_cast<size_t>(placement.buffer_id)];
    GGML_ASSERT(buffer != nullptr);
    auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer));
    ggml_backend_tensor_alloc(buffer, placement.tensor, base + placement.offset);
  }
  for (ggml_tensor* view : plan.views) {
    // Runs after the placements, because a base may have received its buffer only in the loop
    // above. A view of memory outside any buffer is skipped.
    if (view->view_src->buffer != nullptr && view->buffer == nullptr) {
      ggml_backend_view_init(view);
    }
  }
}

}  // namespace ggml_compat::backend
