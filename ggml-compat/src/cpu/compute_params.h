// What a kernel gets: its thread index, the work buffer and a barrier over the computing threads.
#pragma once

#include "ggml.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ggml_core {

// Barrier for a fixed set of threads that spins briefly and then sleeps on the atomic.
class SpinBarrier {
 public:
  void arrive_and_wait(int n_threads);

 private:
  std::atomic<int> arrived_{0};
  std::atomic<uint32_t> phase_{0};
};

struct ComputeParams {
  int ith;  // this thread
  int nth;  // threads computing the node (all of them call the kernel)

  void* wdata;  // buffer shared by the threads of this node
  size_t wsize;

  void* scratch;  // this thread's private area
  size_t scratch_size;

  SpinBarrier* sync;

  int vec_level = 0;  // vector kernel family for this computation (VecLevel); 0 = portable

  // Every thread of the node must call it the same number of times.
  void barrier() const { sync->arrive_and_wait(nth); }
};

// Work-buffer needs of one node: one shared area plus one private area per thread.
struct WorkNeeds {
  size_t shared = 0;
  size_t per_thread = 0;
};

inline constexpr size_t kWorkAlign = 64;

WorkNeeds op_work_needs(const ggml_tensor* node);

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
