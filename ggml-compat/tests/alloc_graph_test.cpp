// The graph allocator: INPUT tensors apart from everything, OUTPUT tensors never reused, other
// intermediates sharing memory, and the results of a computation unaffected by the sharing.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/owned_handles.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace ggml_test;

// Room for 256 tensor headers and one default-size graph. The last argument is no_alloc, so
// tensors start with null data and the allocator under test has to place them.
GgmlPtr graph_context() {
  const size_t size = 256 * ggml_tensor_overhead() + ggml_graph_overhead();
  return GgmlPtr(ggml_init(ggml_init_params{size, nullptr, true}));
}

// Half-open ranges: two tensors that merely touch, one ending at byte 448 where the other starts,
// do not overlap.
bool overlap(const ggml_tensor* a, const ggml_tensor* b) {
  const auto* a0 = static_cast<const uint8_t*>(a->data);
  const auto* b0 = static_cast<const uint8_t*>(b->data);
  return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

// x (INPUT) -> chain of scale/add steps -> out (OUTPUT), with `kept` (OUTPUT) in the middle.
struct ChainGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* x = nullptr;
  ggml_tensor* kept = nullptr;
  ggml_tensor* out = nullptr;
  std::vector<ggml_tensor*> all;  // every tensor that gets compute memory
  static constexpr int kSteps = 12;
};

// Even steps scale by 1.5 and odd steps add x, so x is read up to the last step and its memory
// must survive until then. kept is the result of step 4, out that of step 11; with x, all holds 13
// tensors.
ChainGraph build_chain(ggml_context* ctx, int64_t n) {
  ChainGraph g;
  g.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 3);
  ggml_set_name(g.x, "x");
  ggml_set_input(g.x);
  g.all.push_back(g.x);
  ggml_tensor* cur = g.x;
  for (int i = 0; i < ChainGraph::kSteps; ++i) {
    cur = (i % 2 == 0) ? ggml_scale(ctx, cur, 1.5f) : ggml_add(ctx, cur, g.x);
    g.all.push_back(cur);
    if (i == 4) {
      g.kept = cur;
      ggml_set_output(g.kept);
    }
  }
  g.out = cur;
  ggml_set_output(g.out);
  g.graph = ggml_new_graph(ctx);
  // kept goes in first with steps 0 to 4; expanding out then appends only steps 5 to 11, so the
  // nodes stand in step order.
  ggml_build_forward_expand(g.graph, g.kept);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// The chain computed with plain loops in double precision.
std::vector<double> chain_reference(const std::vector<float>& x, int upto) {
  // upto is the last step applied, not a count. From x = 1 the values run 1.5, 2.5, 3.75, 4.75,
  // 7.125, so upto = 4 gives 7.125.
  std::vector<double> cur(x.begin(), x.end());
  for (int i = 0; i <= upto; ++i) {
    for (size_t j = 0; j < cur.size(); ++j) {
      cur[j] = (i % 2 == 0) ? cur[j] * 1.5 : cur[j] + x[j];
    }
  }
  return cur;
}

class GraphAllocator : public ::testing::Test {
 protected:
  // Drops the fake devices a test registered, so the next one does not see them.
  void TearDown() override { ggml_fake_devices::reset(); }
};

TEST_F(GraphAllocator, InputsApartOutputsKeptIntermediatesShared) {
  GgmlPtr ctx = graph_context();
  ChainGraph g = build_chain(ctx.get(), 37);
  GallocPtr galloc(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc.get(), g.graph));

  size_t total = 0;
  for (ggml_tensor* t : g.all) {
    ASSERT_NE(t->data, nullptr) << t->name;
    // Each tensor is 37 * 3 floats, 444 bytes, rounded up to 448; 13 of them make 5824, and the
    // buffer must stay under 2912.
    total += (ggml_nbytes(t) + 31) / 32 * 32;
  }
  bool after_kept = false;
  for (ggml_tensor* t : g.all) {
    if (t != g.x) {
      EXPECT_FALSE(overlap(g.x, t)) << "input shares memory with " << t->name;
    }
    // Earlier tensors may have left their memory to it; later ones must not take it.
    if (after_kept) {
      EXPECT_FALSE(overlap(g.kept, t)) << "kept output shares memory with " << t->name;
    }
    // Set after the check, so kept is not compared with itself.
    after_kept = after_kept || t == g.kept;
  }
  // Intermediates reuse each other's memory: far less than one slot per tensor.
  EXPECT_LT(ggml_gallocr_get_buffer_size(galloc.get(), 0), total / 2);

  std::vector<float> x(37 * 3);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(i % 11) * 0.25f - 1.0f;
  }
  // Data goes in after allocation, since x has no memory before.
  ggml_backend_tensor_set(g.x, x.data(), 0, sizeof(float) * x.size());
  BackendPtr cpu(ggml_backend_cpu_init());
  ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), g.graph), GGML_STATUS_SUCCESS);

  struct Check {
    ggml_tensor* tensor;
    int step;
  };
  // Both are read after the whole graph has run, so a later step written over kept would show up
  // here as a wrong value.
  for (const Check& check : {Check{g.kept, 4}, Check{g.out, ChainGraph::kSteps - 1}}) {
    const std::vector<double> expected = chain_reference(x, check.step);
    std::vector<float> actual(x.size());
    ggml_backend_tensor_get(check.tensor, actual.data(), 0, sizeof(float) * actual.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      // The tolerance grows with the value: x = 1 ends at about 32.17, which allows about 0.0033.
      ASSERT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::abs(expected[i]))) << "step " << check.step << " " << i;
    }
  }
}

// The three graphs differ only in n, so their sizes compare directly: 1200 bytes a tensor for the
// reserved one, then 120 and 4800. The buffer must not shrink for the smaller graph.
TEST_F(GraphAllocator, ReservedSizeCoversLaterGraphsOfTheSameShape) {
  GgmlPtr big_ctx = graph_context();
  ChainGraph big = build_chain(big_ctx.get(), 100);
  GallocPtr galloc(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  ASSERT_TRUE(ggml_gallocr_reserve(galloc.get(), big.graph));
  const size_t reserved = ggml_gallocr_get_buffer_size(galloc.get(), 0);
  EXPECT_GT(reserved, 0u);
  EXPECT_EQ(big.out->data, nullptr);  // reserving places nothing

  GgmlPtr small_ctx = graph_context();
  ChainGraph small = build_chain(small_ctx.get(), 10);
  ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc.get(), small.graph));
  EXPECT_EQ(ggml_gallocr_get_buffer_size(galloc.get(), 0), reserved);

  GgmlPtr bigger_ctx = graph_context();
  ChainGraph bigger = build_chain(bigger_ctx.get(), 400);
  // Nothing was reserved for this size; the allocator has to grow its buffer itself.
  ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc.get(), bigger.graph));
  EXPECT_GT(ggml_gallocr_get_buffer_size(galloc.get(), 0), reserved);
}

// w gets a buffer of its own before the graph is built. The allocator must leave its address and
// buffer alone and place only x and y, both in its own buffer.
TEST_F(GraphAllocator, TensorsThatHaveMemoryStayWhereTheyAre) {
  GgmlPtr weights_ctx(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* w = ggml_new_tensor_2d(weights_ctx.get(), GGML_TYPE_F32, 8, 5);
  BufferPtr weights(ggml_backend_alloc_ctx_tensors_from_buft(weights_ctx.get(), ggml_backend_cpu_buffer_type()));
  ASSERT_NE(weights, nullptr);
  void* w_data = w->data;

  GgmlPtr ctx = graph_context();
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 2);
  ggml_set_input(x);
  ggml_tensor* y = ggml_mul_mat(ctx.get(), w, x);
  ggml_set_output(y);
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, y);
  GallocPtr galloc(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc.get(), graph));
  EXPECT_EQ(w->data, w_data);
  EXPECT_EQ(w->buffer, weights.get());
  EXPECT_NE(x->buffer, weights.get());
  EXPECT_EQ(x->buffer, y->buffer);
}

TEST_F(GraphAllocator, BufferIdsPlaceNodesAndLeavesInTheirBuffers) {
  ggml_fake_devices::DeviceConfig config;
  config.name = "AllocFake";
  config.registry_name = "AllocFake";
  ggml_backend_dev_t fake = ggml_fake_devices::register_device(config);
  ggml_backend_buffer_type_t bufts[2] = {ggml_backend_cpu_buffer_type(), ggml_backend_dev_buffer_type(fake)};

  GgmlPtr ctx = graph_context();
  ChainGraph g = build_chain(ctx.get(), 9);
  const int n_nodes = ggml_graph_n_nodes(g.graph);
  std::vector<int> node_ids(static_cast<size_t>(n_nodes));
  for (int i = 0; i < n_nodes; ++i) {
    node_ids[static_cast<size_t>(i)] = i % 2;
  }
  const int leaf_ids[1] = {1};  // x is the only leaf
  GallocPtr galloc(ggml_gallocr_new_n(bufts, 2));
  // The ids are passed only here; the alloc call after it takes none and must place the tensors by
  // the ones given now. Even nodes go to the CPU buffer, odd nodes and x to the fake device.
  ASSERT_TRUE(ggml_gallocr_reserve_n(galloc.get(), g.graph, node_ids.data(), leaf_ids));
  ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc.get(), g.graph));
  EXPECT_EQ(ggml_backend_buffer_get_type(g.x->buffer), bufts[1]);
  for (int i = 0; i < n_nodes; ++i) {
    ggml_tensor* node = ggml_graph_node(g.graph, i);
    EXPECT_EQ(ggml_backend_buffer_get_type(node->buffer), bufts[i % 2]) << node->name;
  }
  EXPECT_GT(ggml_gallocr_get_buffer_size(galloc.get(), 0), 0u);
  EXPECT_GT(ggml_gallocr_get_buffer_size(galloc.get(), 1), 0u);
}

}  // namespace
