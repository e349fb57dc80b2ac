// What a kernel gets: which part of the node it computes, the work buffer and the stage.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>

namespace ggml_core {

// A node is computed in nth parts; part ith is called once, by whichever thread claims it, so no
// value may depend on which thread that is. Parts of one stage may run at the same time or one
// after another, so a part never waits for another part of its stage.
struct ComputeParams {
  int ith;  // this part
  int nth;  // parts of the node

  void* wdata;  // buffer shared by the threads of this node
  size_t wsize;

  void* scratch;  // this thread's private area
  size_t scratch_size;

  // Stage of a node that works in stages (op_stages): every part of a stage has finished before
  // any part of the next one starts.
  int stage = 0;

  int vec_level = 0;  // vector kernel family for this computation (VecLevel); 0 = portable

  // Counters of this step (WorkNeeds::counters_per_thread), zero when its first part starts, so a
  // node that claims work through them needs no stage of its own to reset them; null when the
  // node asks for none.
  void* counters = nullptr;
};

// Work-buffer needs of one node: one shared area plus one private area per thread, and zeroed
// counters for each of its steps, counted per thread so that a cache line per thread fits.
struct WorkNeeds {
  size_t shared = 0;
  size_t per_thread = 0;
  size_t counters_per_thread = 0;
};

inline constexpr size_t kWorkAlign = 64;

WorkNeeds op_work_needs(const ggml_tensor* node);

// Stages the node is computed in, cut into n_parts parts with the kernel family vec_level (1 for
// most operations).
int op_stages(const ggml_tensor* node, int n_parts, int vec_level);

// Whether the node does any computing (views and empty tensors do not).
bool node_needs_compute(const ggml_tensor* node);

// Whether the CPU kernels accept the node's operation and types.
bool cpu_supports_op(const ggml_tensor* node);

void compute_forward(const ComputeParams& params, ggml_tensor* node);

// Thread ith's share [begin, end) of n items split into contiguous runs.
inline void split_range(int64_t n, int ith, int nth, int64_t& begin, int64_t& end) {
  const int64_t per_thread = (n + nth - 1) / nth;
  begin = per_thread * ith;
  end = begin + per_thread;
  if (begin > n) {
    begin = n;
  }
  if (end > n) {
    end = n;
  }
}

}  // namespace ggml_core
