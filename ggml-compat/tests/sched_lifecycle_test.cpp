// The scheduler's reset / allocate / compute lifecycle, its checks, and thread-count
// independence of its results.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/owned_handles.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace ggml_test;

// Drives ggml's backend scheduler through reset, reserve, allocate and compute in various orders
// with a tiny product-and-softmax graph, and checks statuses, placement, buffer sizes and output
// bytes. The fixture owns a CPU back end and a filled weight tensor; SmallGraph adds metadata on
// top of that tensor and gets memory when a scheduler allocates it. An input can be set only after
// that allocation, and outputs are read before the next reset. Tests that need a second back end
// register a fake device, which teardown resets.
GgmlPtr small_graph_context() {
  return GgmlPtr(ggml_init(ggml_init_params{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
}

// soft_max(w · x) with x an INPUT of n columns and w fixed weights.
struct SmallGraph {
  // w is borrowed and must outlive the graph. With the fixture's 33 x 19 weights and n = 4, x is
  // 33 x 4 and the product 19 x 4.
  SmallGraph(ggml_tensor* w, int64_t n) : ctx(small_graph_context()) {
    x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, w->ne[0], n);
    ggml_set_input(x);
    ggml_tensor* mm = ggml_mul_mat(ctx.get(), w, x);
    out = ggml_soft_max_ext(ctx.get(), mm, nullptr, 0.25f, 0.0f);
    ggml_set_output(out);
    graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
  }
  // Needs x to have memory already, so call it after allocation. The inner cast to int comes
  // before the subtraction because size_t would wrap: i = 0 gives -11, which scale 0.5 turns into
  // -5.5.
  void set_input(float scale) const {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(x)));
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = scale * static_cast<float>(static_cast<int>(i % 23) - 11);
    }
    ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
  }
  // Raw bytes rather than floats, so comparisons demand identical bits; float equality would take
  // 0.0 and -0.0 as equal.
  std::vector<uint8_t> output_bytes() const {
    std::vector<uint8_t> bytes(ggml_nbytes(out));
    ggml_backend_tensor_get(out, bytes.data(), 0, bytes.size());
    return bytes;
  }

  GgmlPtr ctx;
  ggml_tensor* x;
  ggml_tensor* out;
  ggml_cgraph* graph;
};

class SchedulerLifecycle : public ::testing::Test {
 protected:
  SchedulerLifecycle()
      : cpu_(ggml_backend_cpu_init()),
        weights_ctx_(ggml_init(ggml_init_params{2 * ggml_tensor_overhead(), nullptr, true})) {
    w_ = ggml_new_tensor_2d(weights_ctx_.get(), GGML_TYPE_F32, 33, 19);
    weights_.reset(ggml_backend_alloc_ctx_tensors(weights_ctx_.get(), cpu_.get()));
    ggml_backend_buffer_set_usage(weights_.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> values(33 * 19);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = 0.01f * static_cast<float>(static_cast<int>(i % 37) - 18);
    }
    ggml_backend_tensor_set(w_, values.data(), 0, ggml_nbytes(w_));
  }
  void TearDown() override { ggml_fake_devices::reset(); }

  SchedPtr cpu_sched() {
    // The scheduler copies the handle out of this one-element list during the call, so a local is
    // enough; cpu_ still owns the back end and has to outlive the scheduler.
    ggml_backend_t backend = cpu_.get();
    return SchedPtr(ggml_backend_sched_new(&backend, nullptr, 1, 1024, false, false));
  }

  // Members are destroyed in reverse order, so the weight buffer goes before the context with w_'s
  // header and before the back end.
  BackendPtr cpu_;
  GgmlPtr weights_ctx_;
  BufferPtr weights_;
  ggml_tensor* w_ = nullptr;
};

// Compute allocates on its own here. x is never filled, so the output values mean nothing and just
// the status, the pointers and the split count are checked.
TEST_F(SchedulerLifecycle, ComputeAllocatesAGraphThatWasNotAllocated) {
  SchedPtr sched = cpu_sched();
  SmallGraph g(w_, 4);
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched.get(), g.graph), GGML_STATUS_SUCCESS);
  EXPECT_NE(g.x->data, nullptr);
  EXPECT_NE(g.out->data, nullptr);
  EXPECT_EQ(ggml_backend_sched_get_n_splits(sched.get()), 1);
}

TEST_F(SchedulerLifecycle, ResetThenAllocateRunsEachNewGraph) {
  SchedPtr sched = cpu_sched();
  std::vector<std::vector<uint8_t>> outputs;
  // The 8-column graph runs between two equal 3-column ones, so the last comparison would show
  // state left over from another graph shape.
  for (int64_t n : {3, 8, 3}) {
    SmallGraph g(w_, n);
    ggml_backend_sched_reset(sched.get());
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g.graph));
    g.set_input(0.5f);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), g.graph), GGML_STATUS_SUCCESS);
    outputs.push_back(g.output_bytes());
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.out), cpu_.get());
    // Drops the assignments while g is alive; g's tensors are freed at the end of this iteration
    // but the scheduler lives on.
    ggml_backend_sched_reset(sched.get());
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.out), nullptr);
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched.get()), 0);
  }
  EXPECT_EQ(outputs[0], outputs[2]);  // same graph shape and input, same bytes
}

TEST_F(SchedulerLifecycle, AnotherGraphWhileOneIsAllocatedFails) {
  SchedPtr sched = cpu_sched();
  SmallGraph first(w_, 2);
  SmallGraph second(w_, 2);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), first.graph));
  // first still holds the allocation, so compute returns a failure status for second instead of
  // replacing it. After the reset the same call succeeds and leaves second allocated, which is
  // what makes the alloc_graph below abort.
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched.get(), second.graph), GGML_STATUS_FAILED);
  ggml_backend_sched_reset(sched.get());
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched.get(), second.graph), GGML_STATUS_SUCCESS);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ggml_backend_sched_alloc_graph(sched.get(), first.graph), "already allocated");
}

TEST_F(SchedulerLifecycle, ReserveSizesTheBuffersForSmallerGraphs) {
  SchedPtr sched = cpu_sched();
  SmallGraph worst(w_, 64);
  // Reserving sizes the buffers for the largest graph without giving its tensors addresses, hence
  // the null data pointer afterwards.
  ASSERT_TRUE(ggml_backend_sched_reserve(sched.get(), worst.graph));
  EXPECT_EQ(worst.out->data, nullptr);
  const size_t reserved = ggml_backend_sched_get_buffer_size(sched.get(), cpu_.get());
  // Lower bound: x takes 33 * 64 * 4 = 8448 bytes and the output 19 * 64 * 4 = 4864, so at least
  // 13312.
  EXPECT_GE(reserved, ggml_nbytes(worst.x) + ggml_nbytes(worst.out));
  for (int64_t n : {1, 17, 64}) {
    SmallGraph g(w_, n);
    ggml_backend_sched_reset(sched.get());
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g.graph));
    EXPECT_EQ(ggml_backend_sched_get_buffer_size(sched.get(), cpu_.get()), reserved) << n;
  }
}

TEST_F(SchedulerLifecycle, InputMemoryIsNotSharedWithAnyNode) {
  SchedPtr sched = cpu_sched();
  SmallGraph g(w_, 6);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g.graph));
  const auto* x0 = static_cast<const uint8_t*>(g.x->data);
  for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
    const ggml_tensor* node = ggml_graph_node(g.graph, i);
    const auto* n0 = static_cast<const uint8_t*>(node->data);
    // Byte ranges are half-open: x takes 33 * 6 * 4 = 792 bytes, so a node starting at x0 + 792
    // passes and one at x0 + 788 fails.
    EXPECT_TRUE(n0 >= x0 + ggml_nbytes(g.x) || n0 + ggml_nbytes(node) <= x0) << node->name;
  }
}

TEST_F(SchedulerLifecycle, ResultsAreIdenticalForOneTwoAndSevenThreads) {
  std::vector<std::vector<uint8_t>> outputs;
  for (int n_threads : {1, 2, 7}) {
    ggml_backend_cpu_set_n_threads(cpu_.get(), n_threads);
    SchedPtr sched = cpu_sched();
    SmallGraph g(w_, 13);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g.graph));
    g.set_input(0.3f);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), g.graph), GGML_STATUS_SUCCESS);
    outputs.push_back(g.output_bytes());
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

TEST_F(SchedulerLifecycle, ComputeBufferThatCannotBeAllocatedIsReported) {
  ggml_fake_devices::DeviceConfig config;
  config.name = "TinyGPU";
  config.registry_name = "TinyGPU";
  // The 4 x 4 weights need exactly 64 bytes and fit; the 4 x 64 product needs 1024 and does not.
  config.max_buffer_size = 64;
  ggml_backend_dev_t device = ggml_fake_devices::register_device(config);
  BackendPtr gpu(ggml_backend_dev_init(device, nullptr));
  ggml_backend_t backends[2] = {gpu.get(), cpu_.get()};
  SchedPtr sched(ggml_backend_sched_new(backends, nullptr, 2, 1024, false, false));

  // Weights on the tiny device pull the product there; its result does not fit.
  GgmlPtr weights_ctx(ggml_init(ggml_init_params{ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* w = ggml_new_tensor_2d(weights_ctx.get(), GGML_TYPE_F32, 4, 4);
  BufferPtr weights(ggml_backend_alloc_ctx_tensors_from_buft(weights_ctx.get(), ggml_backend_dev_buffer_type(device)));
  ASSERT_NE(weights, nullptr);
  ggml_backend_buffer_set_usage(weights.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  GgmlPtr ctx = small_graph_context();
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 64);
  ggml_set_input(x);
  ggml_tensor* y = ggml_mul_mat(ctx.get(), w, x);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, y);

  // Allocation reports false; compute then tries again, since nothing is allocated, and returns
  // its own status for the failure.
  EXPECT_FALSE(ggml_backend_sched_alloc_graph(sched.get(), graph));
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched.get(), graph), GGML_STATUS_ALLOC_FAILED);
}

TEST_F(SchedulerLifecycle, ConstructionChecksAndAccessors) {
  ggml_fake_devices::DeviceConfig config;
  config.name = "AccessorGPU";
  config.registry_name = "AccessorGPU";
  ggml_backend_dev_t device = ggml_fake_devices::register_device(config);
  BackendPtr gpu(ggml_backend_dev_init(device, nullptr));
  // Position is priority, and the CPU has to come last; gpu_last below breaks that rule.
  ggml_backend_t backends[2] = {gpu.get(), cpu_.get()};
  SchedPtr sched(ggml_backend_sched_new(backends, nullptr, 2, 1024, false, true));
  EXPECT_EQ(ggml_backend_sched_get_n_backends(sched.get()), 2);
  EXPECT_EQ(ggml_backend_sched_get_backend(sched.get(), 0), gpu.get());
  EXPECT_EQ(ggml_backend_sched_get_backend(sched.get(), 1), cpu_.get());
  EXPECT_EQ(ggml_backend_sched_get_buffer_type(sched.get(), gpu.get()), ggml_backend_dev_buffer_type(device));
  EXPECT_EQ(ggml_backend_sched_get_buffer_type(sched.get(), cpu_.get()), ggml_backend_cpu_buffer_type());
  EXPECT_EQ(ggml_backend_sched_get_buffer_size(sched.get(), gpu.get()), 0u);
  EXPECT_EQ(ggml_backend_sched_get_n_copies(sched.get()), 1);
  ggml_backend_sched_free(nullptr);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ggml_backend_sched_get_backend(sched.get(), 2), "");
  ggml_backend_t gpu_last[2] = {cpu_.get(), gpu.get()};
  EXPECT_DEATH(ggml_backend_sched_new(gpu_last, nullptr, 2, 1024, false, false), "CPU");
  EXPECT_DEATH(ggml_backend_sched_new(backends, nullptr, 0, 1024, false, false), "");
  // The fake device cannot use CPU buffers.
  ggml_backend_buffer_type_t wrong[2] = {ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type()};
  EXPECT_DEATH(ggml_backend_sched_new(backends, wrong, 2, 1024, false, false), "");
}

}  // namespace
