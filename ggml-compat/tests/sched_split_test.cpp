// The scheduler over a fake GPU and the CPU: where nodes run, how the graph splits, the copies
// between back ends, and results identical to the CPU alone.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/owned_handles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace ggml_test;

using ggml_fake_devices::DeviceConfig;

// Checks how the backend scheduler spreads a small network over a fake device and the CPU: which
// back end each node gets, where the graph splits, what is copied, and that the numbers stay
// right. Weights places the fixed tensors in a chosen buffer type, which steers the placement;
// Graph builds the unallocated network over them; the fixture's run resets, allocates, fills x,
// computes and reads the output. reference recomputes the network from the same pattern arguments,
// so Weights, Graph and reference must change together. The order of the add_fake and add_cpu
// calls sets the priorities, with the CPU last.
constexpr int64_t kIn = 24;
constexpr int64_t kHidden = 16;
constexpr int64_t kOut = 10;
constexpr int64_t kBatch = 5;

// Deterministic values in scale * [-8, 8] that repeat every 17 elements, since 7 and 17 share no
// factor. With scale 0.05 and salt 1, element 0 is 13 - 8 = 5, giving 0.25, and element 1 is 20 %
// 17 - 8 = -5, giving -0.25. The cast to int before subtracting keeps the unsigned index from
// wrapping.
std::vector<float> pattern(size_t n, float scale, int salt) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = scale * static_cast<float>(static_cast<int>((i * 7 + static_cast<size_t>(salt) * 13) % 17) - 8);
  }
  return v;
}

// Two weight matrices and a bias in one buffer of the given type, marked as weights.
struct Weights {
  // The no_alloc context holds headers only and buft supplies the memory, so the caller's choice
  // of buft decides where the weights live. The data comes last because it cannot be written until
  // the buffer exists.
  Weights(ggml_backend_buffer_type_t buft, enum ggml_backend_buffer_usage usage = GGML_BACKEND_BUFFER_USAGE_WEIGHTS)
      : ctx(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true})) {
    w1 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kIn, kHidden);
    w2 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kHidden, kOut);
    bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, kHidden);
    ggml_set_name(w1, "w1");
    ggml_set_name(w2, "w2");
    ggml_set_name(bias, "bias");
    buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
    ggml_backend_buffer_set_usage(buffer.get(), usage);
    set(w1, pattern(kIn * kHidden, 0.05f, 1));
    set(w2, pattern(kHidden * kOut, 0.07f, 2));
    set(bias, pattern(kHidden, 0.1f, 3));
  }
  // Goes through the back-end call because the buffer may be device memory that the host must not
  // write directly. values must not be larger than t.
  static void set(ggml_tensor* t, const std::vector<float>& values) {
    ggml_backend_tensor_set(t, values.data(), 0, sizeof(float) * values.size());
  }

  GgmlPtr ctx;
  BufferPtr buffer;
  ggml_tensor* w1;
  ggml_tensor* w2;
  ggml_tensor* bias;
};

// x -> mul_mat(w1) -> + bias -> soft_max_ext -> mul_mat(w2) -> scale = out
struct Graph {
  // Nodes point straight at w's tensors, so w must outlive the graph. Shapes in ggml order, row
  // length first: x is 24 x 5, mm1, h and soft are 16 x 5, mm2 and out are 10 x 5. No node has
  // memory until an allocator assigns it.
  explicit Graph(const Weights& w)
      : ctx(ggml_init(ggml_init_params{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true})) {
    x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kIn, kBatch);
    ggml_set_name(x, "x");
    ggml_set_input(x);
    mm1 = ggml_mul_mat(ctx.get(), w.w1, x);
    ggml_set_name(mm1, "mm1");
    ggml_tensor* h = ggml_add(ctx.get(), mm1, w.bias);
    ggml_set_name(h, "h");
    // Softmax runs along each row of 16 with h multiplied by 0.5 first; reference applies the same
    // factor after adding the bias.
    soft = ggml_soft_max_ext(ctx.get(), h, nullptr, 0.5f, 0.0f);
    ggml_set_name(soft, "soft");
    ggml_tensor* mm2 = ggml_mul_mat(ctx.get(), w.w2, soft);
    ggml_set_name(mm2, "mm2");
    out = ggml_scale(ctx.get(), mm2, 2.0f);
    ggml_set_name(out, "out");
    ggml_set_output(out);
    graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
  }

  std::vector<float> output() const {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, values.data(), 0, ggml_nbytes(out));
    return values;
  }

  GgmlPtr ctx;
  ggml_tensor* x;
  ggml_tensor* mm1;
  ggml_tensor* soft;
  ggml_tensor* out;
  ggml_cgraph* graph;
};

// The same network in double precision with plain loops.
std::vector<double> reference(const std::vector<float>& x) {
  // Sizes, scales and salts must equal those in the Weights constructor, or the reference
  // describes another network.
  const std::vector<float> w1 = pattern(kIn * kHidden, 0.05f, 1);
  const std::vector<float> w2 = pattern(kHidden * kOut, 0.07f, 2);
  const std::vector<float> bias = pattern(kHidden, 0.1f, 3);
  std::vector<double> out(kOut * kBatch);
  for (int64_t t = 0; t < kBatch; ++t) {
    std::vector<double> h(kHidden);
    double max = -INFINITY;
    for (int64_t i = 0; i < kHidden; ++i) {
      double sum = 0;
      for (int64_t k = 0; k < kIn; ++k) {
        sum += static_cast<double>(w1[i * kIn + k]) * x[t * kIn + k];
      }
      h[i] = 0.5 * (sum + bias[i]);
      max = std::max(max, h[i]);
    }
    double total = 0;
    for (double& v : h) {
      // Subtracting the maximum makes the largest exponential 1, so nothing overflows and total is
      // at least 1; the quotient below is unchanged by it.
      v = std::exp(v - max);
      total += v;
    }
    for (int64_t o = 0; o < kOut; ++o) {
      double sum = 0;
      for (int64_t i = 0; i < kHidden; ++i) {
        sum += static_cast<double>(w2[o * kHidden + i]) * (h[i] / total);
      }
      out[t * kOut + o] = 2.0 * sum;
    }
  }
  return out;
}

class Scheduler : public ::testing::Test {
 protected:
  void TearDown() override {
    // Back ends were created from the registered devices, so they are freed before the devices are
    // reset.
    backends_.clear();
    ggml_fake_devices::reset();
  }

  // fake_ keeps the latest device for reading its stats. The returned handle is borrowed from
  // backends_ and dies when that vector is cleared.
  ggml_backend_t add_fake(DeviceConfig config) {
    fake_ = ggml_fake_devices::register_device(config);
    backends_.emplace_back(ggml_backend_dev_init(fake_, nullptr));
    return backends_.back().get();
  }

  ggml_backend_t add_cpu() {
    backends_.emplace_back(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    return backends_.back().get();
  }

  // List order is the order of the add calls and gives the priority, earlier first. The scheduler
  // must be destroyed before backends_ is cleared, since it uses these handles without owning
  // them.
  SchedPtr make_sched(bool op_offload = false) {
    std::vector<ggml_backend_t> list;
    for (auto& backend : backends_) {
      list.push_back(backend.get());
    }
    return SchedPtr(
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 2048, false, op_offload));
  }

  static DeviceConfig gpu_config() {
    DeviceConfig config;
    config.name = "SchedGPU";
    config.registry_name = "SchedGPU";
    return config;
  }

  // Allocates, fills x and computes; returns the output.
  static std::vector<float> run(ggml_backend_sched_t sched, Graph& g, const std::vector<float>& x) {
    // Lets one scheduler take a new graph, but also drops pins, so a test that pins a node cannot
    // call run.
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    ggml_backend_tensor_set(g.x, x.data(), 0, sizeof(float) * x.size());
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    return g.output();
  }

  static void expect_near_reference(const std::vector<float>& actual, const std::vector<float>& x) {
    const std::vector<double> expected = reference(x);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      // Absolute plus relative tolerance: an expected 2.0 allows 0.00021 of error, and an expected
      // 0 still allows 0.00001.
      EXPECT_NEAR(actual[i], expected[i], 1e-5 + 1e-4 * std::abs(expected[i])) << "element " << i;
    }
  }

  std::vector<BackendPtr> backends_;
  ggml_backend_dev_t fake_ = nullptr;
};

TEST_F(Scheduler, SplitGraphOverFakeGpuAndCpuMatchesTheCpuAlone) {
  const std::vector<float> x = pattern(kIn * kBatch, 0.3f, 5);

  ggml_backend_t cpu_only = add_cpu();
  std::vector<float> cpu_result;
  {
    // The block frees this scheduler and its weights before backends_.clear() below destroys the
    // CPU back end they rely on.
    Weights weights(ggml_backend_cpu_buffer_type());
    Graph g(weights);
    SchedPtr sched(ggml_backend_sched_new(&cpu_only, nullptr, 1, 2048, false, false));
    cpu_result = run(sched.get(), g, x);
    EXPECT_EQ(ggml_backend_sched_get_n_splits(sched.get()), 1);
  }
  expect_near_reference(cpu_result, x);
  backends_.clear();

  DeviceConfig config = gpu_config();
  config.unsupported_ops = {GGML_OP_SOFT_MAX};  // forces a round trip through the CPU
  ggml_backend_t gpu = add_fake(config);
  ggml_backend_t cpu = add_cpu();
  Weights weights(ggml_backend_get_default_buffer_type(gpu));
  Graph g(weights);
  SchedPtr sched = make_sched();
  // Read after the weights were uploaded, so the later difference counts just what run sends: 24 *
  // 5 floats of x and 16 * 5 of soft, 200 floats or 800 bytes.
  const size_t written_before = ggml_fake_devices::stats(fake_).bytes_written;
  EXPECT_EQ(run(sched.get(), g, x), cpu_result);

  // [mm1, h] on the GPU, [soft] on the CPU, [mm2, out] on the GPU.
  EXPECT_EQ(ggml_backend_sched_get_n_splits(sched.get()), 3);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.mm1), gpu);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.soft), cpu);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.out), gpu);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.x), cpu);  // inputs live on the CPU
  // A snapshot taken before the second compute below, which would raise the counters. Two of the
  // three splits are on the device, hence two graph computes.
  const ggml_fake_devices::DeviceStats stats = ggml_fake_devices::stats(fake_);
  EXPECT_EQ(stats.refused_graphs, 0);
  EXPECT_EQ(stats.graph_computes, 2);
  // x and soft went to the GPU, h came back.
  EXPECT_EQ(stats.bytes_written - written_before, sizeof(float) * (kIn * kBatch + kHidden * kBatch));
  EXPECT_GT(ggml_backend_sched_get_buffer_size(sched.get(), gpu), 0u);
  EXPECT_GT(ggml_backend_sched_get_buffer_size(sched.get(), cpu), 0u);

  // Computing the allocated graph again with new inputs copies them again.
  const std::vector<float> x2 = pattern(kIn * kBatch, -0.2f, 9);
  // No reset or new allocation: x keeps its memory, and the device's stale copy of it has to be
  // refreshed by compute.
  ggml_backend_tensor_set(g.x, x2.data(), 0, sizeof(float) * x2.size());
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), g.graph), GGML_STATUS_SUCCESS);
  expect_near_reference(g.output(), x2);
}

TEST_F(Scheduler, FakeBackEndRefusesMemoryItCannotRead) {
  ggml_backend_t gpu = add_fake(gpu_config());
  Weights weights(ggml_backend_cpu_buffer_type());
  Graph g(weights);
  // The graph allocator puts the graph's tensors in CPU memory, and the weights are there too, so
  // the device is handed nothing it can read.
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g.graph));
  // Without the scheduler nothing is copied to the device: the fake must notice.
  EXPECT_EQ(ggml_backend_graph_compute(gpu, g.graph), GGML_STATUS_FAILED);
  EXPECT_EQ(ggml_fake_devices::stats(fake_).refused_graphs, 1);
  ggml_gallocr_free(galloc);
}

TEST_F(Scheduler, OpOffloadMovesOpsWithHostWeightsToTheDeviceThatAsks) {
  const std::vector<float> x = pattern(kIn * kBatch, 0.25f, 4);
  DeviceConfig config = gpu_config();
  // The products have exactly 5 rows, so the threshold is met at its lower edge.
  config.offload_min_rows = kBatch;
  ggml_backend_t gpu = add_fake(config);
  ggml_backend_t cpu = add_cpu();
  Weights weights(ggml_backend_cpu_buffer_type());

  struct Case {
    bool op_offload;
    ggml_backend_t expected;
  };
  // The weights stay in CPU memory for both cases, so the op_offload flag alone decides where mm1
  // runs.
  for (const Case& c : {Case{false, cpu}, Case{true, gpu}}) {
    Graph g(weights);
    SchedPtr sched = make_sched(c.op_offload);
    const int computes_before = ggml_fake_devices::stats(fake_).graph_computes;
    expect_near_reference(run(sched.get(), g, x), x);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.mm1), c.expected) << c.op_offload;
    EXPECT_EQ(ggml_fake_devices::stats(fake_).graph_computes > computes_before, c.op_offload);
  }
  EXPECT_EQ(ggml_fake_devices::stats(fake_).refused_graphs, 0);
}

TEST_F(Scheduler, HostMemoryDeviceReadsCpuTensorsWithoutCopies) {
  DeviceConfig config = gpu_config();
  config.type = GGML_BACKEND_DEVICE_TYPE_IGPU;
  config.host_memory = true;
  ggml_backend_t igpu = add_fake(config);
  add_cpu();
  Weights weights(ggml_backend_get_default_buffer_type(igpu));
  Graph g(weights);
  SchedPtr sched = make_sched();
  const std::vector<float> x = pattern(kIn * kBatch, 0.1f, 7);
  const size_t written_before = ggml_fake_devices::stats(fake_).bytes_written;
  // The steps of run are spelled out because the counter has to be read between setting x and
  // computing.
  ggml_backend_sched_reset(sched.get());
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g.graph));
  ggml_backend_tensor_set(g.x, x.data(), 0, sizeof(float) * x.size());  // x is in CPU memory
  // Whatever setting x adds to the counter is measured apart, so the final check shows that
  // computing itself wrote nothing more to the device.
  const size_t written_by_input = ggml_fake_devices::stats(fake_).bytes_written - written_before;
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), g.graph), GGML_STATUS_SUCCESS);
  expect_near_reference(g.output(), x);
  EXPECT_EQ(ggml_backend_sched_get_n_splits(sched.get()), 1);
  EXPECT_EQ(ggml_fake_devices::stats(fake_).bytes_written - written_before, written_by_input);
}

TEST_F(Scheduler, NodeWritingIntoADeviceTensorRunsOnThatDevice) {
  ggml_backend_t gpu = add_fake(gpu_config());
  ggml_backend_t cpu = add_cpu();
  GgmlPtr cache_ctx(ggml_init(ggml_init_params{2 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* cache = ggml_new_tensor_1d(cache_ctx.get(), GGML_TYPE_F32, 8);
  BufferPtr cache_buffer(
      ggml_backend_alloc_ctx_tensors_from_buft(cache_ctx.get(), ggml_backend_get_default_buffer_type(gpu)));
  ASSERT_NE(cache_buffer, nullptr);

  GgmlPtr ctx(ggml_init(ggml_init_params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
  ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
  ggml_set_input(x);
  ggml_tensor* doubled = ggml_add(ctx.get(), x, x);
  // ggml_cpy returns a view of cache, so the result already has device memory and the node must
  // run there; doubled depends on x alone and stays on the CPU.
  ggml_tensor* write = ggml_cpy(ctx.get(), doubled, cache);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, write);

  SchedPtr sched = make_sched();
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), graph));
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), write), gpu);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), doubled), cpu);
  const std::vector<float> values = {1, 2, 3, 4, -1, -2, -3, -4};
  ggml_backend_tensor_set(x, values.data(), 0, sizeof(float) * 8);
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), graph), GGML_STATUS_SUCCESS);
  std::vector<float> back(8);
  // Read from cache, not from write, to show that the values reached the tensor outside the graph.
  ggml_backend_tensor_get(cache, back.data(), 0, sizeof(float) * 8);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(back[i], 2 * values[i]);
  }
  EXPECT_EQ(ggml_fake_devices::stats(fake_).refused_graphs, 0);
}

TEST_F(Scheduler, RopeAndFlashAttentionAreNotPulledByTheirWeights) {
  ggml_backend_t gpu = add_fake(gpu_config());
  ggml_backend_t cpu = add_cpu();
  Weights weights(ggml_backend_get_default_buffer_type(gpu));

  GgmlPtr ctx(ggml_init(ggml_init_params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
  ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, kHidden);
  ggml_set_input(x);
  ggml_tensor* h = ggml_add(ctx.get(), x, x);  // CPU: its only source is an input

  // Nodes are only allocated here, never computed, so their op fields can be set by hand.
  struct Case {
    enum ggml_op op;
    ggml_backend_t expected;
  };
  // Each node reads h from the CPU and bias from the device. MUL follows its weight; ROPE and
  // FLASH_ATTN_EXT have the same sources and must stay with h.
  const Case cases[] = {{GGML_OP_ROPE, cpu}, {GGML_OP_FLASH_ATTN_EXT, cpu}, {GGML_OP_MUL, gpu}};
  std::vector<ggml_tensor*> nodes;
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  for (const Case& c : cases) {
    ggml_tensor* node = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, kHidden);
    node->op = c.op;
    node->src[0] = h;
    node->src[1] = weights.bias;
    ggml_build_forward_expand(graph, node);
    nodes.push_back(node);
  }
  SchedPtr sched = make_sched();
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), graph));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), nodes[i]), cases[i].expected)
        << ggml_op_name(cases[i].op);
  }
}

TEST_F(Scheduler, PinnedNodeRunsWhereItWasPinned) {
  ggml_backend_t gpu = add_fake(gpu_config());
  ggml_backend_t cpu = add_cpu();
  Weights weights(ggml_backend_get_default_buffer_type(gpu));
  Graph g(weights);
  SchedPtr sched = make_sched();
  ggml_backend_sched_reset(sched.get());
  ggml_backend_sched_set_tensor_backend(sched.get(), g.soft, cpu);  // after the reset, which forgets pins
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g.graph));
  const std::vector<float> x = pattern(kIn * kBatch, 0.2f, 3);
  ggml_backend_tensor_set(g.x, x.data(), 0, sizeof(float) * x.size());
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), g.graph), GGML_STATUS_SUCCESS);
  expect_near_reference(g.output(), x);
  // With the weights on the device just soft is on the CPU, which gives device, CPU, device.
  EXPECT_EQ(ggml_backend_sched_get_n_splits(sched.get()), 3);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.soft), cpu);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), g.mm1), gpu);
}

TEST_F(Scheduler, TensorInContextMemoryIsCopiedToTheDevice) {
  ggml_backend_t gpu = add_fake(gpu_config());
  add_cpu();
  // A context that allocates its own tensors: w has data but no buffer.
  GgmlPtr host_ctx(ggml_init(ggml_init_params{1 << 16, nullptr, false}));
  ggml_tensor* w = ggml_new_tensor_2d(host_ctx.get(), GGML_TYPE_F32, 3, 2);
  const float w_values[6] = {1, 2, 3, -1, -2, -3};
  std::memcpy(w->data, w_values, sizeof w_values);

  GgmlPtr ctx(ggml_init(ggml_init_params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 1);
  ggml_set_input(x);
  ggml_tensor* y = ggml_mul_mat(ctx.get(), w, x);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, y);
  SchedPtr sched = make_sched();
  // The pin sends y to the device, which cannot read the context's memory, so the scheduler has to
  // copy w as well as x.
  ggml_backend_sched_set_tensor_backend(sched.get(), y, gpu);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), graph));
  const float x_values[3] = {0.5f, 1.0f, 2.0f};
  ggml_backend_tensor_set(x, x_values, 0, sizeof x_values);
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), graph), GGML_STATUS_SUCCESS);
  float out[2] = {};
  ggml_backend_tensor_get(y, out, 0, sizeof out);
  // Row 0 is 1 * 0.5 + 2 * 1 + 3 * 2 = 8.5, and row 1 is its negation.
  EXPECT_FLOAT_EQ(out[0], 0.5f + 2.0f + 6.0f);
  EXPECT_FLOAT_EQ(out[1], -0.5f - 2.0f - 6.0f);
  EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched.get(), y), gpu);
  EXPECT_EQ(ggml_fake_devices::stats(fake_).refused_graphs, 0);
}

}  // namespace
