// What a kernel gets: its thread index, the work buffer and a barrier over the computing threads.
#pragma once

#include "ggml.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ggml_core {

// Waiting for other threads: a short spin for hand-overs that come within microseconds, then
// yielding the processor (on a loaded machine the thread waited for may need this very core),
// then sleeping on `word` until `done()` holds. Whoever changes what done() looks at changes
// `word` and then calls wake_waiters.
inline constexpr int kWaitSpins = 256;
inline constexpr int kWaitYields = 8;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void yield_processor();

// Nanoseconds this thread has spent in wait_on, so a compute can tell how much of the caller's
// time went to waiting for other threads.
int64_t& thread_wait_ns();
int64_t wait_clock_ns();

template <class Done>
void wait_on(std::atomic<uint32_t>& word, std::atomic<int>& sleepers, Done done) {
  if (done()) {
    return;
  }
  const int64_t start = wait_clock_ns();
  for (int i = 0; i < kWaitSpins && !done(); ++i) {
    cpu_relax();
  }
  for (int i = 0; i < kWaitYields && !done(); ++i) {
    yield_processor();
  }
  for (;;) {
    const uint32_t seen = word.load(std::memory_order_seq_cst);
    if (done()) {
      break;
    }
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    // Either this load sees the waker's change or the waker sees this sleeper.
    if (word.load(std::memory_order_seq_cst) == seen && !done()) {
      word.wait(seen, std::memory_order_seq_cst);
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
  thread_wait_ns() += wait_clock_ns() - start;
}

inline void wake_waiters(std::atomic<uint32_t>& word, const std::atomic<int>& sleepers) {
  if (sleepers.load(std::memory_order_seq_cst) > 0) {
    word.notify_all();
  }
}

// Barrier for a fixed set of threads.
class SpinBarrier {
 public:
  void arrive_and_wait(int n_threads);

 private:
  std::atomic<int> arrived_{0};
  std::atomic<uint32_t> phase_{0};
  std::atomic<int> sleepers_{0};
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
