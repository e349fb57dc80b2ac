// Graph building order, leaves and nodes, naming, lookup and capacity.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <string>

using namespace ggml_test;

namespace {

// Builds a chain with three leaves (w, x and bias) and five operations, then checks order, names
// and lookup on one graph. Later steps expand the same graph further, so the node counts build on
// each other.
TEST(CoreGraph, ExpandAppendsSourcesFirstInIndexOrder) {
  ContextPtr ctx = make_context(8 << 20, true);
  ggml_tensor* w = ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 3), "w");
  ggml_tensor* x = ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 2), "x");
  ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3);  // unnamed leaf
  ggml_tensor* mm = ggml_mul_mat(ctx.get(), w, x);
  ggml_tensor* sum = ggml_add(ctx.get(), mm, bias);
  ggml_tensor* act = ggml_silu(ctx.get(), sum);
  ggml_tensor* reshaped = ggml_reshape_1d(ctx.get(), act, 6);
  ggml_tensor* out = ggml_scale(ctx.get(), reshaped, 2.0f);

  ggml_cgraph* g = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(g, out);
  // Only results of operations count as nodes; the three leaves are kept apart.
  ASSERT_EQ(ggml_graph_n_nodes(g), 5);
  EXPECT_EQ(ggml_graph_node(g, 0), mm);
  EXPECT_EQ(ggml_graph_node(g, 1), sum);
  EXPECT_EQ(ggml_graph_node(g, 2), act);
  EXPECT_EQ(ggml_graph_node(g, 3), reshaped);  // views are nodes too
  // Negative indexes count from the end: -1 is the last node and -5 the first of five.
  EXPECT_EQ(ggml_graph_node(g, -1), out);
  EXPECT_EQ(ggml_graph_node(g, -5), mm);
  EXPECT_EQ(ggml_graph_nodes(g)[4], out);
  EXPECT_EQ(ggml_graph_size(g), GGML_DEFAULT_GRAPH_SIZE);

  // leaves are named leaf_<i> and nodes node_<i> when still unnamed
  EXPECT_STREQ(bias->name, "leaf_2");
  // The index counts all entries, named or not. That is why bias, the third leaf after w and x, is
  // leaf_2 although it is the only one to receive a name.
  EXPECT_STREQ(mm->name, "node_0");
  EXPECT_EQ(ggml_graph_get_tensor(g, "w"), w);
  EXPECT_EQ(ggml_graph_get_tensor(g, "x"), x);
  EXPECT_EQ(ggml_graph_get_tensor(g, "node_2"), act);
  EXPECT_EQ(ggml_graph_get_tensor(g, "nothing"), nullptr);
  EXPECT_TRUE(out->flags & GGML_TENSOR_FLAG_COMPUTE);

  // expanding again, or with a node already present, changes nothing
  ggml_build_forward_expand(g, out);
  ggml_build_forward_expand(g, act);
  EXPECT_EQ(ggml_graph_n_nodes(g), 5);

  // a second output sharing the trunk adds only its own node
  ggml_tensor* other = ggml_mul(ctx.get(), act, act);
  ggml_build_forward_expand(g, other);
  EXPECT_EQ(ggml_graph_n_nodes(g), 6);
  EXPECT_EQ(ggml_graph_node(g, -1), other);
}

TEST(CoreGraph, OverheadFitsACustomGraphAndItsTensors) {
  const size_t size = 300;
  // 150 headers are exactly one leaf plus 149 relu results, so the context has no room to spare
  // beyond the advertised graph overhead. If that overhead were too small, creating the tensors
  // would abort.
  const size_t mem = ggml_graph_overhead_custom(size, false) + 150 * ggml_tensor_overhead();
  ContextPtr ctx = make_context(mem, true);
  ggml_cgraph* g = ggml_new_graph_custom(ctx.get(), size, false);
  ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
  for (int i = 0; i < 149; ++i) {
    t = ggml_relu(ctx.get(), t);
  }
  ggml_build_forward_expand(g, t);
  EXPECT_EQ(ggml_graph_n_nodes(g), 149);
  EXPECT_LE(ggml_used_mem(ctx.get()), mem);
  EXPECT_GE(ggml_graph_overhead(), ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false));
  // A graph with gradients needs extra room for them.
  EXPECT_GT(ggml_graph_overhead_custom(size, true), ggml_graph_overhead_custom(size, false));
}

// Each tensor is the source of the next, so a walk that used one call frame per source would go
// 20000 levels deep. The context is sized for the leaf, the 20000 results and one spare header.
TEST(CoreGraph, DeepChainsDoNotExhaustTheStack) {
  const int depth = 20000;
  ContextPtr ctx =
      make_context(ggml_graph_overhead_custom(depth + 8, false) + (depth + 2) * ggml_tensor_overhead(), true);
  ggml_cgraph* g = ggml_new_graph_custom(ctx.get(), depth + 8, false);
  ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
  for (int i = 0; i < depth; ++i) {
    t = ggml_neg(ctx.get(), t);
  }
  ggml_build_forward_expand(g, t);
  EXPECT_EQ(ggml_graph_n_nodes(g), depth);
}

// Three operations are expanded into a graph with capacity 2. Running out of room must stop the
// process, not write past the end of the node array. The context itself is large enough, so it is
// not what fails.
TEST(CoreGraphDeath, ExceedingCapacityAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ContextPtr ctx = make_context(1 << 20, true);
        ggml_cgraph* g = ggml_new_graph_custom(ctx.get(), 2, false);
        ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
        ggml_build_forward_expand(g, ggml_neg(ctx.get(), ggml_neg(ctx.get(), ggml_neg(ctx.get(), t))));
      },
      "GGML_ASSERT");
}

}  // namespace
