// A decoder step's graph at every thread count: products over one or a few activation rows, which
// every part converts for itself and which claim their tiles through counters the compute hands
// each step zeroed, and runs of small nodes that one part computes alone. Each gives the bits
// the nodes give computed one at a time.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace ggml_test;

namespace {

constexpr int kSmallRowMaxThreads = 8;

// Output bits of a product, element by element: the weight type's vec_dot of the weight row and
// the activation row in its activation format.
std::vector<float> row_dot_products(const ggml_tensor* a, const ggml_tensor* b) {
  const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(a->type);
  const ggml_type act_type = traits->vec_dot_type;
  const int64_t k = a->ne[0];
  std::vector<uint8_t> act(ggml_row_size(act_type, k));
  std::vector<float> out;
  for (int64_t i3 = 0; i3 < b->ne[3]; ++i3) {
    for (int64_t i2 = 0; i2 < b->ne[2]; ++i2) {
      for (int64_t j = 0; j < b->ne[1]; ++j) {
        const auto* b_row = reinterpret_cast<const float*>(static_cast<const char*>(b->data) + j * b->nb[1] +
                                                           i2 * b->nb[2] + i3 * b->nb[3]);
        if (act_type == GGML_TYPE_F32) {
          std::memcpy(act.data(), b_row, act.size());
        } else {
          ggml_get_type_traits_cpu(act_type)->from_float(b_row, act.data(), k);
        }
        const int64_t a2 = i2 / (b->ne[2] / a->ne[2]);
        const int64_t a3 = i3 / (b->ne[3] / a->ne[3]);
        for (int64_t i = 0; i < a->ne[1]; ++i) {
          const char* a_row = static_cast<const char*>(a->data) + i * a->nb[1] + a2 * a->nb[2] + a3 * a->nb[3];
          float dot;
          traits->vec_dot(static_cast<int>(k), &dot, 0, a_row, 0, act.data(), 0, 1);
          out.push_back(dot);
        }
      }
    }
  }
  return out;
}

std::vector<float> floats_of(const ggml_tensor* t) {
  std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
  std::memcpy(values.data(), t->data, values.size() * sizeof(float));
  return values;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Computes the graph with n_threads on a pool of that size; every node's output starts as NaN, so
// an element no part wrote shows.
ggml_status compute_poisoned(ggml_cgraph* graph, int n_threads, ggml_threadpool* pool) {
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    std::memset(node->data, 0xff, ggml_nbytes(node));
  }
  ggml_cplan plan = ggml_graph_plan(graph, n_threads, pool);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  return ggml_graph_compute(graph, &plan);
}

struct PoolDeleter {
  void operator()(ggml_threadpool* pool) const { ggml_threadpool_free(pool); }
};
using PoolPtr = std::unique_ptr<ggml_threadpool, PoolDeleter>;

PoolPtr make_pool(int n_threads) {
  ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
  return PoolPtr(ggml_threadpool_new(&params));
}

TEST(SmallRowSteps, FewRowProductsGiveTheRowDotBitsAtEveryThreadCount) {
  struct Case {
    const char* name;
    ggml_type type;
    int64_t k, m, n;  // reduced length, weight rows, activation rows
    int64_t batches;  // activation matrices, each against weight matrix batch / broadcast
    int64_t broadcast;
  };
  const Case cases[] = {
      {"q8_0 decoder row", GGML_TYPE_Q8_0, 384, 1536, 1, 1, 1},
      {"q8_0 two rows, as many values as one part converts", GGML_TYPE_Q8_0, 2048, 70, 2, 1, 1},
      {"q8_0 two rows, one block too many for one part", GGML_TYPE_Q8_0, 2080, 70, 2, 1, 1},
      {"q4_K decoder row", GGML_TYPE_Q4_K, 512, 301, 1, 1, 1},
      {"f16 decoder row, odd weight rows", GGML_TYPE_F16, 512, 3001, 1, 1, 1},
      {"q8_0, a whole block of activation rows", GGML_TYPE_Q8_0, 64, 40, 16, 1, 1},
      {"q8_0, one activation row past a block", GGML_TYPE_Q8_0, 64, 40, 17, 1, 1},
      {"f16 heads against shared weights", GGML_TYPE_F16, 64, 30, 1, 6, 3},
      {"f32 decoder row, used in place", GGML_TYPE_F32, 384, 777, 1, 1, 1},
      {"f32 few rows, used in place", GGML_TYPE_F32, 96, 45, 5, 1, 1},
  };
  uint32_t seed = 4100;
  for (const Case& c : cases) {
    seed += 11;
    for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
      VecLevelLimit limit(level);
      ContextPtr ctx = make_context();
      ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), c.type, c.k, c.m, c.batches / c.broadcast);
      fill_quantized(a, seed);
      ggml_tensor* b = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.k, c.n, c.batches);
      fill_uniform(b, seed + 1);
      ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
      ggml_cgraph* graph = ggml_new_graph(ctx.get());
      ggml_build_forward_expand(graph, out);
      const std::vector<float> want = row_dot_products(a, b);
      for (int n_threads = 1; n_threads <= kSmallRowMaxThreads; ++n_threads) {
        SCOPED_TRACE(std::string(c.name) + " [level " + std::to_string(level) + ", " + std::to_string(n_threads) +
                     " threads]");
        PoolPtr pool = make_pool(n_threads);
        ASSERT_EQ(compute_poisoned(graph, n_threads, pool.get()), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(same_bits(floats_of(out), want));
      }
    }
  }
}

// A node of a step graph, built on the node before it.
using StepNode = std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>;

ggml_tensor* new_weights(ggml_context* ctx, ggml_type type, int64_t k, int64_t m, uint32_t seed) {
  ggml_tensor* w = ggml_new_tensor_2d(ctx, type, k, m);
  fill_quantized(w, seed);
  return w;
}

ggml_tensor* new_values(ggml_context* ctx, int64_t n, uint32_t seed) {
  ggml_tensor* v = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
  fill_uniform(v, seed);
  return v;
}

// The nodes of a decoder layer's pieces on 64-wide rows: products one after another, each with
// counters of its own, between runs of norms, bias adds, activations, a softmax and a copy.
std::vector<StepNode> decoder_like_nodes() {
  return {
      [](ggml_context* ctx, ggml_tensor* x) { return ggml_norm(ctx, x, 1e-5f); },
      [](ggml_context* ctx, ggml_tensor* x) { return ggml_mul(ctx, x, new_values(ctx, 64, 21)); },
      [](ggml_context* ctx, ggml_tensor* x) { return ggml_add(ctx, x, new_values(ctx, 64, 22)); },
      [](ggml_context* ctx, ggml_tensor* x) {
        return ggml_mul_mat(ctx, new_weights(ctx, GGML_TYPE_Q8_0, 64, 64, 23), x);
      },
      [](ggml_context* ctx, ggml_tensor* x) {
        return ggml_mul_mat(ctx, new_weights(ctx, GGML_TYPE_F16, 64, 64, 24), x);
      },
      [](ggml_context* ctx, ggml_tensor* x) {
        return ggml_mul_mat(ctx, new_weights(ctx, GGML_TYPE_F32, 64, 64, 25), x);
      },
      [](ggml_context* ctx, ggml_tensor* x) { return ggml_add(ctx, x, new_values(ctx, 64, 26)); },
      [](ggml_context* ctx, ggml_tensor* x) { return ggml_gelu_erf(ctx, x); },
      [](ggml_context* ctx, ggml_tensor* x) { return ggml_scale(ctx, x, 0.125f); },
      [](ggml_context* ctx, ggml_tensor* x) { return ggml_soft_max(ctx, x); },
      [](ggml_context* ctx, ggml_tensor* x) {
        return ggml_cpy(ctx, x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1]));
      },
      [](ggml_context* ctx, ggml_tensor* x) {
        return ggml_mul_mat(ctx, new_weights(ctx, GGML_TYPE_Q8_0, 64, 96, 27), x);
      },
  };
}

TEST(SmallRowSteps, AStepGraphGivesTheBitsOfItsNodesComputedOneAtATime) {
  const std::vector<StepNode> nodes = decoder_like_nodes();
  for (int64_t rows : {1, 3, 9}) {
    ContextPtr ctx = make_context();
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, rows);
    // Each node alone, in a graph of its own on a copy of the node before's output.
    std::vector<std::vector<float>> want;
    ggml_tensor* input = x;
    std::vector<ggml_tensor*> chain;
    ggml_tensor* chained = x;
    for (size_t i = 0; i < nodes.size(); ++i) {
      chained = nodes[i](ctx.get(), chained);
      chain.push_back(chained);
    }
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, chained);

    for (int round = 0; round < 2; ++round) {
      // a second round on new inputs: counters and results come fresh with every compute
      fill_uniform(x, static_cast<uint32_t>(300 + round));
      want.clear();
      input = x;
      for (const StepNode& node : nodes) {
        ggml_tensor* copy = ggml_dup_tensor(ctx.get(), input);
        std::memcpy(copy->data, input->data, ggml_nbytes(input));
        ggml_tensor* alone = node(ctx.get(), copy);
        ASSERT_EQ(compute(ctx.get(), alone, 1), GGML_STATUS_SUCCESS);
        want.push_back(floats_of(alone));
        input = alone;
      }
      for (int n_threads = 1; n_threads <= kSmallRowMaxThreads; ++n_threads) {
        SCOPED_TRACE(std::to_string(rows) + " rows, round " + std::to_string(round) + ", " + std::to_string(n_threads) +
                     " threads");
        PoolPtr pool = make_pool(n_threads);
        ASSERT_EQ(compute_poisoned(graph, n_threads, pool.get()), GGML_STATUS_SUCCESS);
        for (size_t i = 0; i < chain.size(); ++i) {
          EXPECT_TRUE(same_bits(floats_of(chain[i]), want[i])) << "node " << i << " (" << ggml_op_desc(chain[i]) << ")";
        }
      }
    }
  }
}

}  // namespace
