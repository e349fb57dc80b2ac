// Thread pools from the caller's side: computes without a pool reuse the threads of earlier ones,
// thread-count changes, computes running side by side, an abort in the middle, and pools started
// and stopped in every state.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace ggml_test;

namespace {

// Several nodes of different kinds on shapes that split unevenly over the threads.
struct ReuseNetwork {
  // Owns the memory of the tensors and the graph. The raw pointers below point into it and are
  // valid only as long as the network lives.
  ContextPtr ctx = make_context(16u << 20);
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;

  // Inputs come from seed and seed + 1, so networks built with seeds ten apart share no input
  // data. The graph is built once here, and later runs overwrite the same output.
  explicit ReuseNetwork(uint32_t seed) {
    const int64_t x_ne[4] = {48, 67, 3, 1};
    ggml_tensor* x = make_input(ctx.get(), GGML_TYPE_F32, x_ne, Layout::Contiguous, seed);
    const int64_t b_ne[4] = {48, 1, 1, 1};
    ggml_tensor* bias = make_input(ctx.get(), GGML_TYPE_F32, b_ne, Layout::Contiguous, seed + 1);
    ggml_tensor* h = ggml_norm(ctx.get(), ggml_add(ctx.get(), x, bias), 1e-5f);
    h = ggml_soft_max_ext(ctx.get(), ggml_silu(ctx.get(), h), nullptr, 0.5f, 0.0f);
    ggml_tensor* k = ggml_cast(ctx.get(), h, GGML_TYPE_F16);
    out = ggml_flash_attn_ext(ctx.get(), h, k, k, nullptr, 0.125f, 0.0f, 0.0f);
    graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
  }

  // Plans anew on each call because the work size can depend on the thread count. The work buffer
  // is local, which is enough as the compute has returned before it goes away.
  ggml_status run(int n_threads, ggml_threadpool* pool, ggml_abort_callback abort = nullptr,
                  void* abort_data = nullptr) {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    plan.abort_callback = abort;
    plan.abort_callback_data = abort_data;
    return ggml_graph_compute(graph, &plan);
  }

  std::vector<uint8_t> result(int n_threads, ggml_threadpool* pool) {
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(run(n_threads, pool), GGML_STATUS_SUCCESS);
    return raw_bytes(out);
  }
};

TEST(ThreadpoolReuse, ComputesWithoutAPoolStartNoThreadsAfterTheFirst) {
  ReuseNetwork net(10);
  // The single-threaded bytes are the reference; other thread counts must match them bit for bit.
  const std::vector<uint8_t> single = net.result(1, nullptr);
  ASSERT_EQ(net.result(5, nullptr), single);
  // Read after the first compute with five threads, which may have to start them. Comparing with
  // this count, not a fixed number, keeps threads started by earlier tests out of the result.
  const uint64_t started = ggml_compat_threads_started();
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(net.result(5, nullptr), single) << "compute " << i;
  }
  EXPECT_EQ(ggml_compat_threads_started(), started);
}

TEST(ThreadpoolReuse, ChangingThreadCountsKeepsOnePoolPerCount) {
  ReuseNetwork net(20);
  const std::vector<uint8_t> single = net.result(1, nullptr);
  const int counts[] = {3, 6, 2, 8};
  // The first pass lets each count start its threads. The rounds below then switch counts on every
  // compute, so a pool rebuilt at a change would raise the counter.
  for (int n : counts) {
    ASSERT_EQ(net.result(n, nullptr), single) << n;
  }
  const uint64_t started = ggml_compat_threads_started();
  for (int round = 0; round < 10; ++round) {
    for (int n : counts) {
      ASSERT_EQ(net.result(n, nullptr), single) << "round " << round << ", " << n << " threads";
    }
  }
  EXPECT_EQ(ggml_compat_threads_started(), started);
}

TEST(ThreadpoolReuse, ComputesSideBySideWithoutAPoolAreIndependent) {
  ReuseNetwork a(30), b(40);
  const std::vector<uint8_t> expected_a = a.result(1, nullptr);
  const std::vector<uint8_t> expected_b = b.result(1, nullptr);
  // Both threads may add to this, so it is atomic; it is read only after the join.
  std::atomic<int> wrong{0};
  auto loop = [&wrong](ReuseNetwork& net, const std::vector<uint8_t>& expected, int n_threads) {
    for (int i = 0; i < 25; ++i) {
      if (net.result(n_threads, nullptr) != expected) {
        ++wrong;
      }
    }
  };
  std::thread other([&] { loop(b, expected_b, 4); });
  loop(a, expected_a, 4);
  other.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Stops after the given number of nodes.
struct StopAfter {
  // Atomic because the callback may be called from a pool thread while the test reads the count
  // from its own.
  std::atomic<int> calls{0};
  int limit;

  static bool check(void* self) {
    auto* s = static_cast<StopAfter*>(self);
    // Returns true from the call numbered limit onwards: with a limit of 3, two calls let the
    // compute go on and the third stops it.
    return ++s->calls >= s->limit;
  }
};

TEST(ThreadpoolReuse, AbortInTheMiddleLeavesThePoolsUsable) {
  ReuseNetwork net(50);
  const std::vector<uint8_t> single = net.result(1, nullptr);
  ggml_threadpool_params params = ggml_threadpool_params_default(6);
  ggml_threadpool* own = ggml_threadpool_new(&params);
  ASSERT_NE(own, nullptr);
  struct Case {
    const char* name;
    ggml_threadpool* pool;
    int n_threads;
  };
  // The last case uses fewer threads than the pool holds, so the three idle ones must also come
  // through the aborts.
  for (const Case& c : {Case{"shared pool", nullptr, 6}, Case{"own pool", own, 6}, Case{"own pool, 3 of 6", own, 3}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      StopAfter stop;
      // Limits run from 1 to 4. The graph has six computing nodes, so the abort comes before the
      // end.
      stop.limit = 1 + round % 4;
      ASSERT_EQ(net.run(c.n_threads, c.pool, &StopAfter::check, &stop), GGML_STATUS_ABORTED);
      // An exact match means that the callback was not asked again once it had said stop.
      ASSERT_EQ(stop.calls.load(), stop.limit);
    }
    // A full compute on the same pool shows whether the aborted ones left anything behind.
    EXPECT_EQ(net.result(c.n_threads, c.pool), single);
  }
  ggml_threadpool_free(own);
}

TEST(ThreadpoolReuse, PoolsStartAndStopInEveryState) {
  ReuseNetwork net(60);
  const std::vector<uint8_t> single = net.result(1, nullptr);
  for (int i = 0; i < 24; ++i) {
    // Sizes run from 2 to 8 threads. Polling goes by i % 3 and the use by i % 4, so 24 rounds meet
    // each pair of them twice.
    ggml_threadpool_params params = ggml_threadpool_params_default(2 + i % 7);
    // Odd rounds start paused, and these are the ones that reach case 1 and the default below.
    params.paused = i % 2 == 1;
    params.poll = i % 3 == 0 ? 0 : 50;
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    ASSERT_NE(pool, nullptr);
    switch (i % 4) {
      case 0:  // freed untouched
        break;
      case 1:
        ggml_threadpool_resume(pool);
        EXPECT_EQ(net.result(params.n_threads, pool), single) << i;
        break;
      case 2:
        EXPECT_EQ(net.result(params.n_threads, pool), single) << i;
        ggml_threadpool_pause(pool);
        EXPECT_EQ(net.result(params.n_threads, pool), single) << i << ", after a pause";
        break;
      // The pool starts paused here and is not resumed by the test, so the compute itself has to
      // get the threads going.
      default:
        for (int k = 0; k < 5; ++k) {
          EXPECT_EQ(net.result(params.n_threads, pool), single) << i << ", compute " << k;
        }
        break;
    }
    ggml_threadpool_free(pool);
  }
}

}  // namespace
