// Graph planning and computation: thread pools, abort callback, failure statuses.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ggml_test;

namespace {

// A small network: mul_mat, add, softmax, norm on shapes that split unevenly.
struct Network {
  // Owns the memory in which the tensors and the graph live; out and graph are plain pointers into
  // it and are valid only as long as it is.
  ContextPtr ctx = make_context();
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;

  // Sizes 29 and 13 are prime, so no thread count from 2 to 7 divides the rows evenly and the
  // threads get shares of unequal size.
  Network() {
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 29);
    ggml_tensor* source = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 29);
    fill_uniform(source, 1);
    // Quantizes 29 rows of 64 values straight into w. The row length has to be a multiple of the
    // Q8_0 block of 32.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, static_cast<const float*>(source->data), w->data, 0, 29, 64, nullptr);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 13);
    fill_uniform(x, 2);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 29);
    fill_uniform(bias, 3);
    // The product is 29 x 13, and the 29 bias values are broadcast over its 13 rows.
    ggml_tensor* h = ggml_add(ctx.get(), ggml_mul_mat(ctx.get(), w, x), bias);
    out = ggml_norm(ctx.get(), ggml_soft_max(ctx.get(), h), 1e-5f);
    graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
  }

  // Plans for the given thread count, lends the plan a work buffer, computes, and returns the
  // bytes of the output. The buffer must outlive the compute. A null pool means a temporary one.
  // Each call recomputes the same output tensor, so one Network must not run on two threads at
  // once.
  std::vector<uint8_t> run(int n_threads, ggml_threadpool* pool) {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    EXPECT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
    return raw_bytes(out);
  }
};

// Compares raw bytes, not values within a tolerance, so the way work is split must not change even
// the last bit of a result.
TEST(CoreCompute, PoolIsReusedAndGivesTheSameBitsForAnyThreadCount) {
  Network net;
  const std::vector<uint8_t> single = net.run(1, nullptr);
  ggml_threadpool_params params = ggml_threadpool_params_default(7);
  ggml_threadpool* pool = ggml_threadpool_new(&params);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ggml_threadpool_get_n_threads(pool), 7);
  // Goes down and up again, so threads that sat out one computation have to join a later one.
  for (int n_threads : {7, 2, 5, 7, 1}) {
    EXPECT_EQ(net.run(n_threads, pool), single) << n_threads << " threads";
  }
  ggml_threadpool_pause(pool);
  EXPECT_EQ(net.run(7, pool), single) << "a paused pool resumes for a computation";
  ggml_threadpool_resume(pool);
  EXPECT_EQ(net.run(3, nullptr), single) << "temporary pool";
  ggml_threadpool_free(pool);
  // Freeing a null pool must be accepted.
  ggml_threadpool_free(nullptr);
}

// Asks a pool of 2 for 6 threads. The compute has to succeed with the same bytes instead of
// waiting for threads that do not exist.
TEST(CoreCompute, MoreThreadsThanThePoolAreClamped) {
  Network net;
  const std::vector<uint8_t> single = net.run(1, nullptr);
  ggml_threadpool_params params = ggml_threadpool_params_default(2);
  ggml_threadpool* pool = ggml_threadpool_new(&params);
  EXPECT_EQ(net.run(6, pool), single);
  ggml_threadpool_free(pool);
}

// The networks share nothing but the pool, so a wrong byte points to the pool mixing up two
// computations. Each result vector is written by one thread and read after the join. The status is
// checked in all 20 runs, the bytes only for the last.
TEST(CoreCompute, ConcurrentComputationsOnOnePoolAreSerialised) {
  Network a, b;
  const std::vector<uint8_t> expected_a = a.run(1, nullptr);
  const std::vector<uint8_t> expected_b = b.run(1, nullptr);
  ggml_threadpool_params params = ggml_threadpool_params_default(4);
  ggml_threadpool* pool = ggml_threadpool_new(&params);
  std::vector<uint8_t> got_a, got_b;
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      got_b = b.run(4, pool);
    }
  });
  for (int i = 0; i < 20; ++i) {
    got_a = a.run(4, pool);
  }
  other.join();
  EXPECT_EQ(got_a, expected_a);
  EXPECT_EQ(got_b, expected_b);
  ggml_threadpool_free(pool);
}

TEST(CoreCompute, AbortCallbackStopsBetweenNodes) {
  Network net;
  ggml_threadpool_params params = ggml_threadpool_params_default(7);
  ggml_threadpool* pool = ggml_threadpool_new(&params);
  // repeated: a stop requested while slower threads are still finishing the previous node, or
  // already waiting for the next, must still end the compute on every thread
  for (int round = 0; round < 50; ++round) {
    // Varies both choices: even rounds ask for 7 threads and odd ones for 3, and every third round
    // uses a temporary pool. Round 1, for example, runs 3 threads on the pool of 7.
    ggml_cplan plan = ggml_graph_plan(net.graph, round % 2 == 0 ? 7 : 3, round % 3 == 0 ? nullptr : pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    std::atomic<int> calls{0};
    // Returns true from the second call on. The counter is atomic because the callback may run on
    // a pool thread. The graph has four nodes, so stopping at the second leaves work undone.
    plan.abort_callback = [](void* data) { return ++*static_cast<std::atomic<int>*>(data) >= 2; };
    plan.abort_callback_data = &calls;
    ASSERT_EQ(ggml_graph_compute(net.graph, &plan), GGML_STATUS_ABORTED);
    ASSERT_EQ(calls.load(), 2);  // asked once per computed node, stopped after the second
  }
  ggml_threadpool_free(pool);
}

// The operation can be built into a graph, but the compute must answer with a failure status and
// not abort the process.
TEST(CoreCompute, UnsupportedOperationFailsWithoutComputing) {
  ContextPtr ctx = make_context(1 << 20);
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 2);
  ggml_tensor* out = ggml_unary(ctx.get(), a, GGML_UNARY_OP_HARDSWISH);
  EXPECT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_FAILED);
}

// The no_alloc context leaves the tensor data null. The compute must notice this and return a
// status before touching the data.
TEST(CoreCompute, UnallocatedTensorsFail) {
  ContextPtr ctx = make_context(1 << 20, true);
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 2);
  ggml_tensor* out = ggml_relu(ctx.get(), a);
  ggml_cgraph* g = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(g, out);
  ggml_cplan plan = ggml_graph_plan(g, 1, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  EXPECT_EQ(ggml_graph_compute(g, &plan), GGML_STATUS_FAILED);
}

TEST(CoreCompute, PlanSizesTheWorkBufferForConvertedActivations) {
  ContextPtr ctx = make_context(1 << 20, true);
  ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q4_0, 64, 8);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 10);
  ggml_cgraph* g = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(g, ggml_mul_mat(ctx.get(), w, x));
  const ggml_cplan plan = ggml_graph_plan(g, 4, nullptr);
  // The F32 activations are converted to Q8_0 to match the Q4_0 weights, and the converted copy
  // lives in the work buffer. A row of 64 takes two blocks of 34 bytes, so ten rows need at least
  // 680 bytes. Planning needs no tensor data, which is why a no_alloc context is enough.
  EXPECT_GE(plan.work_size, 10 * ggml_row_size(GGML_TYPE_Q8_0, 64));
  EXPECT_EQ(plan.n_threads, 4);
  // Zero threads asks for the default count.
  EXPECT_EQ(ggml_graph_plan(g, 0, nullptr).n_threads, GGML_DEFAULT_N_THREADS);
}

// A tensor with a zero dimension has nothing to compute and must not make the graph fail. The
// second half reads through a reshape and a view, neither of which copies data.
TEST(CoreCompute, EmptyAndViewNodesAreSkipped) {
  ContextPtr ctx = make_context(1 << 20);
  ggml_tensor* empty = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 0, 3);
  ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 6);
  fill_uniform(a, 4);
  ggml_tensor* out = ggml_add(ctx.get(), ggml_relu(ctx.get(), empty), ggml_relu(ctx.get(), empty));
  EXPECT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
  // The offset is in bytes: 12 bytes are three floats, so the view covers elements 3..5 of a,
  // which the loop below expects.
  ggml_tensor* viewed = ggml_view_1d(ctx.get(), ggml_reshape_2d(ctx.get(), a, 3, 2), 3, 12);
  ggml_tensor* copy = ggml_cont(ctx.get(), viewed);
  ASSERT_EQ(compute(ctx.get(), copy, 2), GGML_STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ggml_get_f32_1d(copy, i), ggml_get_f32_1d(a, 3 + i));
  }
}

TEST(CoreCompute, ThreadpoolParamsDefaults) {
  const ggml_threadpool_params p = ggml_threadpool_params_default(6);
  EXPECT_EQ(p.n_threads, 6);
  EXPECT_EQ(p.prio, GGML_SCHED_PRIO_NORMAL);
  EXPECT_EQ(p.poll, 50u);
  EXPECT_FALSE(p.strict_cpu);
  EXPECT_FALSE(p.paused);
  // An all-false mask means no CPU affinity was asked for.
  for (bool bit : p.cpumask) {
    ASSERT_FALSE(bit);
  }
  ggml_threadpool_params q;
  // Both ways of making the parameters must give equal results; changing the thread count alone is
  // then enough to break the match.
  ggml_threadpool_params_init(&q, 6);
  EXPECT_TRUE(ggml_threadpool_params_match(&p, &q));
  q.n_threads = 5;
  EXPECT_FALSE(ggml_threadpool_params_match(&p, &q));
}

}  // namespace
