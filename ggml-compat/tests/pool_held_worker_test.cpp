// A pool one of whose workers the system holds up once it has joined a compute: the compute ends
// without it, with every part done by the others, and the worker, when it comes back, finds
// nothing left to do and writes nothing.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using namespace ggml_test;

namespace {

constexpr int kThreads = 4;
constexpr int kHeldThread = 2;
// Computes tried before the worker to hold has joined one.
constexpr int kMaxRounds = 10000;

// Decoder-like steps: two Q8_0 mat-vecs with an activation between them, so the compute has several
// steps and the products several tiles each.
struct MatVecChain {
  ContextPtr ctx = make_context(16u << 20);
  ggml_tensor* first = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;

  MatVecChain() {
    ggml_tensor* w1 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 256, 1472);
    fill_quantized(w1, 1);
    ggml_tensor* w2 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 1472, 900);
    fill_quantized(w2, 2);
    const int64_t x_ne[4] = {256, 1, 1, 1};
    ggml_tensor* x = make_input(ctx.get(), GGML_TYPE_F32, x_ne, Layout::Contiguous, 3);
    first = ggml_mul_mat(ctx.get(), w1, x);
    out = ggml_mul_mat(ctx.get(), w2, ggml_silu(ctx.get(), first));
    graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
  }

  ggml_status run(int n_threads, ggml_threadpool* pool, ggml_abort_callback abort = nullptr) {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, pool);
    work.assign(plan.work_size, 0);
    plan.work_data = work.data();
    plan.abort_callback = abort;
    return ggml_graph_compute(graph, &plan);
  }

  void poison_out() { std::memset(out->data, 0x5a, ggml_nbytes(out)); }
  bool out_poisoned() const {
    const std::vector<uint8_t> bytes = raw_bytes(out);
    for (uint8_t b : bytes) {
      if (b != 0x5a) {
        return false;
      }
    }
    return true;
  }

  std::vector<uint8_t> work;
};

// Holds thread kHeldThread in the first compute it joins until let go.
struct HeldWorker {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool let_go = false;
  bool held_once = false;

  static void hook(void* self, int ith) { static_cast<HeldWorker*>(self)->on_join(ith); }

  void on_join(int ith) {
    std::unique_lock<std::mutex> lock(mutex);
    if (ith != kHeldThread || held_once) {
      return;
    }
    held_once = true;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
    holding = false;
  }

  bool is_holding() {
    std::lock_guard<std::mutex> lock(mutex);
    return holding;
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    let_go = true;
    changed.notify_all();
  }
};

struct PoolFree {
  void operator()(ggml_threadpool* pool) const { ggml_threadpool_free(pool); }
};

// A pool of kThreads whose worker kHeldThread is held in the first compute it joins.
struct PoolWithHeldWorker {
  HeldWorker held;
  std::unique_ptr<ggml_threadpool, PoolFree> pool;

  PoolWithHeldWorker() {
    ggml_threadpool_params params = ggml_threadpool_params_default(kThreads);
    pool.reset(ggml_threadpool_new(&params));
    if (pool != nullptr) {
      ggml_compat_threadpool_set_join_hook(pool.get(), &HeldWorker::hook, &held);
    }
  }

  // Lets the worker go before the pool joins its workers, even after a failed assertion.
  ~PoolWithHeldWorker() { free_pool(); }

  void free_pool() {
    held.release();
    pool.reset();
  }
};

bool abort_at_once(void*) { return true; }

TEST(PoolHeldWorker, ComputesEndWithoutTheHeldWorkerAndItWritesNothingLate) {
  MatVecChain chain;
  ASSERT_EQ(chain.run(1, nullptr), GGML_STATUS_SUCCESS);
  const std::vector<uint8_t> expected = raw_bytes(chain.out);
  struct Case {
    const char* name;
    bool abort;
  };
  for (const Case& c : {Case{"to the end", false}, Case{"aborted after the first node", true}}) {
    SCOPED_TRACE(c.name);
    PoolWithHeldWorker p;
    ASSERT_NE(p.pool, nullptr);
    chain.poison_out();
    // The worker joins a compute only if it wakes in time, so computes go on until it is held in
    // one, then a few more while it still is: none of them waits for it.
    int rounds_held = 0;
    for (int round = 0; round < kMaxRounds && rounds_held < 3; ++round) {
      if (c.abort) {
        ASSERT_EQ(chain.run(kThreads, p.pool.get(), abort_at_once), GGML_STATUS_ABORTED) << "round " << round;
      } else {
        ASSERT_EQ(chain.run(kThreads, p.pool.get()), GGML_STATUS_SUCCESS);
        ASSERT_EQ(raw_bytes(chain.out), expected) << "round " << round;
      }
      rounds_held += p.held.is_holding() ? 1 : 0;
    }
    ASSERT_EQ(rounds_held, 3);
    chain.poison_out();
    p.free_pool();  // joins the workers, so the held one has come back and left by now
    EXPECT_TRUE(chain.out_poisoned());
  }
}

TEST(PoolHeldWorker, AWorkerLetGoJoinsTheNextComputes) {
  MatVecChain chain;
  ASSERT_EQ(chain.run(1, nullptr), GGML_STATUS_SUCCESS);
  const std::vector<uint8_t> expected = raw_bytes(chain.out);
  PoolWithHeldWorker p;
  ASSERT_NE(p.pool, nullptr);
  for (int round = 0; round < kMaxRounds && !p.held.is_holding(); ++round) {
    ASSERT_EQ(chain.run(kThreads, p.pool.get()), GGML_STATUS_SUCCESS);
  }
  ASSERT_TRUE(p.held.is_holding());
  p.held.release();
  for (int round = 0; round < 20; ++round) {
    chain.poison_out();
    ASSERT_EQ(chain.run(kThreads, p.pool.get()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(raw_bytes(chain.out), expected) << "round " << round;
  }
}

}  // namespace
