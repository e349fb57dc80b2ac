// The shared attention core against a plain loop over heads, queries and keys, in both its paths,
// with F32 and F16 keys, a mask, key views of a wider cache and the batched query layout.
#include "speech-engine/blocks/common/attention_core.h"

#include "ggml-cpu.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace transcribe {

namespace {

// A context with real memory that computes on the CPU.
class Graph {
 public:
  // The 64 MiB pool holds tensor data as well as graph and work buffers, because the last
  // initialiser (no_alloc) is false. Leaves can therefore be filled as soon as they are created,
  // and ggml_free releases everything at once.
  Graph() : ctx_(ggml_init(ggml_init_params{64u << 20, nullptr, false})) {}
  ~Graph() { ggml_free(ctx_); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  ggml_context* ctx() const { return ctx_; }

  // Missing dimensions are filled with 1, so {12, 5} becomes [12, 5, 1, 1]. Values are given as
  // floats; F16 converts them one by one and the other branch copies the bytes, so type has to be
  // F16 or F32.
  ggml_tensor* leaf(std::vector<std::int64_t> ne, const std::vector<float>& values, ggml_type type = GGML_TYPE_F32) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
    const auto n = static_cast<std::size_t>(ggml_nelements(t));
    EXPECT_EQ(n, values.size());
    if (type == GGML_TYPE_F16) {
      auto* out = static_cast<ggml_fp16_t*>(t->data);
      for (std::size_t i = 0; i < n; ++i) out[i] = ggml_fp32_to_fp16(values[i]);
    } else {
      std::memcpy(t->data, values.data(), n * sizeof(float));
    }
    return t;
  }

  // Runs the graph that ends in out and copies the result. The memcpy reads out as packed F32,
  // which holds for attention_core because it ends in a reshape of a contiguous tensor.
  std::vector<float> compute(ggml_tensor* out) {
    ggml_cgraph* graph = ggml_new_graph(ctx_);
    ggml_build_forward_expand(graph, out);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx_, graph, 2), GGML_STATUS_SUCCESS);
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(out)));
    std::memcpy(values.data(), out->data, values.size() * sizeof(float));
    return values;
  }

 private:
  ggml_context* ctx_;
};

// The fixed seed makes a run repeatable and gives the flash and soft-max passes of one case the
// same inputs. Callers use a different seed for each tensor, so swapped queries, keys or values
// would show.
std::vector<float> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Gives the reference the very values an F16 leaf stores; otherwise the rounding of the inputs
// would count as an error of the attention core.
std::vector<float> rounded_to_f16(std::vector<float> v) {
  for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
  return v;
}

// Rows of [D, n] (row-major D wide); q and k/v hold heads side by side within a row. mask[j * n_k + i]
// is added to the score of query j against key i. Result [D, n_q].
std::vector<float> reference(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             const std::vector<float>& mask, int hd, int heads, int n_q, int n_k) {
  const int d = hd * heads;
  std::vector<float> out(static_cast<std::size_t>(d * n_q), 0.0f);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (int h = 0; h < heads; ++h) {
    for (int j = 0; j < n_q; ++j) {
      std::vector<double> scores(static_cast<std::size_t>(n_k));
      double top = -std::numeric_limits<double>::infinity();
      for (int i = 0; i < n_k; ++i) {
        double dot = 0.0;
        // Heads lie side by side in a row: with hd = 4 and d = 12, element 3 of head 2 in row 1 is
        // at 1 * 12 + 2 * 4 + 3 = 23.
        for (int e = 0; e < hd; ++e) dot += double{q[j * d + h * hd + e]} * k[i * d + h * hd + e];
        scores[i] = dot * scale + (mask.empty() ? 0.0 : mask[j * n_k + i]);
        top = std::max(top, scores[i]);
      }
      double sum = 0.0;
      // Subtracting the top score makes the largest exponential 1, so none can overflow, and a key
      // masked with minus infinity gets weight 0. Each query needs at least one open key, or top
      // itself would be minus infinity and the difference undefined.
      for (double& s : scores) sum += (s = std::exp(s - top));
      for (int e = 0; e < hd; ++e) {
        double acc = 0.0;
        for (int i = 0; i < n_k; ++i) acc += scores[i] / sum * v[i * d + h * hd + e];
        out[j * d + h * hd + e] = static_cast<float>(acc);
      }
    }
  }
  return out;
}

double worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(double{a[i]} - b[i]));
  return worst;
}

// The head width and head count differ, so a mix-up of the two axes changes shapes or values.
constexpr int kHd = 4;
constexpr int kHeads = 3;
constexpr int kD = kHd * kHeads;

// Runs each case through both paths against the same reference. The F16 cases get a wider
// tolerance than the F32 ones.
TEST(AttentionCore, BothPathsMatchTheLoopOverHeadsQueriesAndKeys) {
  struct Case {
    const char* name;
    int n_q, n_k;
    bool masked;
    ggml_type kv_type;
    blocks::Accumulation accumulation;
    double tolerance;
  };
  const Case cases[] = {
      {"one query, no mask", 1, 6, false, GGML_TYPE_F32, blocks::Accumulation::backend_default, 1e-5},
      {"causal mask over five queries", 5, 5, true, GGML_TYPE_F32, blocks::Accumulation::backend_default, 1e-5},
      {"F16 keys and values", 3, 7, true, GGML_TYPE_F16, blocks::Accumulation::backend_default, 3e-3},
      {"F16 with F32 accumulation", 3, 7, true, GGML_TYPE_F16, blocks::Accumulation::f32_for_f16, 3e-3},
  };
  for (const Case& c : cases) {
    for (const bool flash : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (flash ? ", flash" : ", soft-max"));
      Graph g;
      const std::vector<float> qv = random_values(static_cast<std::size_t>(kD * c.n_q), 1);
      std::vector<float> kv = random_values(static_cast<std::size_t>(kD * c.n_k), 2);
      std::vector<float> vv = random_values(static_cast<std::size_t>(kD * c.n_k), 3);
      if (c.kv_type == GGML_TYPE_F16) {
        kv = rounded_to_f16(kv);
        vv = rounded_to_f16(vv);
      }
      std::vector<float> mask;
      ggml_tensor* mask_t = nullptr;
      if (c.masked) {
        // Query j may see keys up to n_k - n_q + j, as in a prefill after earlier tokens.
        mask.assign(static_cast<std::size_t>(c.n_k * c.n_q), 0.0f);
        for (int j = 0; j < c.n_q; ++j) {
          // With n_q = 3 and n_k = 7, query 0 is closed from key 5 on, query 1 from key 6 on, and
          // query 2 sees all seven. With n_q = n_k = 5 this is the plain causal triangle.
          for (int i = c.n_k - c.n_q + j + 1; i < c.n_k; ++i) {
            mask[j * c.n_k + i] = -std::numeric_limits<float>::infinity();
          }
        }
        mask_t = g.leaf({c.n_k, c.n_q}, mask, GGML_TYPE_F16);
      }
      ggml_tensor* q = blocks::split_heads(g.ctx(), g.leaf({kD, c.n_q}, qv), kHeads);
      ggml_tensor* k = blocks::split_heads(g.ctx(), g.leaf({kD, c.n_k}, kv, c.kv_type), kHeads);
      ggml_tensor* v = blocks::split_heads(g.ctx(), g.leaf({kD, c.n_k}, vv, c.kv_type), kHeads);
      // Only the flash path gets a packed copy of the queries; the soft-max path reads the
      // permuted view as split_heads returns it.
      if (flash) {
        q = ggml_cont(g.ctx(), q);
      }
      ggml_tensor* out = blocks::attention_core(g.ctx(), q, k, v, mask_t, flash, c.accumulation);
      // The shape assertions stop the test before the comparison, which indexes the result as rows
      // of kD floats.
      ASSERT_EQ(out->ne[0], kD);
      ASSERT_EQ(out->ne[1], c.n_q);
      EXPECT_LE(worst_difference(g.compute(out), reference(qv, kv, vv, mask, kHd, kHeads, c.n_q, c.n_k)), c.tolerance);
    }
  }
}

TEST(AttentionCore, KeysReadAsAViewOfTheFirstPositionsOfAWiderCache) {
  constexpr int kPositions = 9;
  constexpr int kUsed = 4;
  Graph g;
  const std::vector<float> qv = random_values(kD, 4);
  const std::vector<float> cache_k = random_values(static_cast<std::size_t>(kD * kPositions), 5);
  const std::vector<float> cache_v = random_values(static_cast<std::size_t>(kD * kPositions), 6);
  ggml_tensor* kc = g.leaf({kD, kPositions}, cache_k);
  ggml_tensor* vc = g.leaf({kD, kPositions}, cache_v);
  const auto view = [&](ggml_tensor* cache) {
    // The strides alone express the head layout, with no reshape or permute. One key step is a
    // whole row of 48 bytes and one head step is 16 bytes, so key p of head h starts at byte 48p +
    // 16h.
    return ggml_view_3d(g.ctx(), cache, kHd, kUsed, kHeads, kD * sizeof(float), kHd * sizeof(float), 0);
  };
  ggml_tensor* q = blocks::split_heads(g.ctx(), g.leaf({kD, 1}, qv), kHeads);
  ggml_tensor* out = blocks::attention_core(g.ctx(), q, view(kc), view(vc), nullptr, false);
  // The reference sees only the first 4 rows, 48 floats. If the core read any of the other five
  // positions, the results would differ.
  const std::vector<float> used_k(cache_k.begin(), cache_k.begin() + kD * kUsed);
  const std::vector<float> used_v(cache_v.begin(), cache_v.begin() + kD * kUsed);
  EXPECT_LE(worst_difference(g.compute(out), reference(qv, used_k, used_v, {}, kHd, kHeads, 1, kUsed)), 1e-5);
}

// Puts utterances on the batch axis, with one query each, and checks every utterance against a
// reference run on its own slice. A leak between batch entries would show as a difference.
TEST(AttentionCore, OneQueryPerColumnAttendsOnlyToItsOwnKeys) {
  constexpr int kBatch = 3;
  constexpr int kKeys = 5;
  Graph g;
  const std::vector<float> qv = random_values(static_cast<std::size_t>(kD * kBatch), 7);
  const std::vector<float> kv = random_values(static_cast<std::size_t>(kD * kKeys * kBatch), 8);
  const std::vector<float> vv = random_values(static_cast<std::size_t>(kD * kKeys * kBatch), 9);
  // Utterance b keeps keys 0 .. b + 2 open.
  std::vector<float> mask(static_cast<std::size_t>(kKeys * kBatch), 0.0f);
  for (int b = 0; b < kBatch; ++b) {
    // Utterance 0 closes keys 3 and 4, utterance 1 closes key 4, and utterance 2 closes none, so
    // each one needs its own mask row.
    for (int i = b + 3; i < kKeys; ++i) mask[b * kKeys + i] = -std::numeric_limits<float>::infinity();
  }
  const auto heads = [&](const std::vector<float>& values) {
    ggml_tensor* t = g.leaf({kD, kKeys, kBatch}, values);
    // [12, 5, 3] is reshaped to [4, 3, 5, 3] and permuted to [4, 5, 3, 3], which is head width,
    // keys, heads, utterances.
    return ggml_permute(g.ctx(), ggml_reshape_4d(g.ctx(), t, kHd, kHeads, kKeys, kBatch), 0, 2, 1, 3);
  };
  ggml_tensor* q = blocks::split_heads_per_column(g.ctx(), g.leaf({kD, kBatch}, qv), kHeads);
  ASSERT_EQ(q->ne[0], kHd);
  ASSERT_EQ(q->ne[1], 1);
  ASSERT_EQ(q->ne[2], kHeads);
  ASSERT_EQ(q->ne[3], kBatch);
  ggml_tensor* out = blocks::attention_core(g.ctx(), q, heads(kv), heads(vv),
                                            g.leaf({kKeys, 1, 1, kBatch}, mask, GGML_TYPE_F16), true);
  ASSERT_EQ(out->ne[0], kD);
  ASSERT_EQ(out->ne[1], kBatch);
  const std::vector<float> got = g.compute(out);
  for (int b = 0; b < kBatch; ++b) {
    SCOPED_TRACE("utterance " + std::to_string(b));
    // Cuts out the b-th run of width floats: 12 per utterance for queries and results, 60 for keys
    // and values.
    const auto part = [&](const std::vector<float>& all, int width) {
      return std::vector<float>(all.begin() + b * width, all.begin() + (b + 1) * width);
    };
    const std::vector<float> own_mask(mask.begin() + b * kKeys, mask.begin() + (b + 1) * kKeys);
    const std::vector<float> expected =
        reference(part(qv, kD), part(kv, kD * kKeys), part(vv, kD * kKeys), own_mask, kHd, kHeads, 1, kKeys);
    EXPECT_LE(worst_difference(part(got, kD), expected), 3e-3);
  }
}

}  // namespace

}  // namespace transcribe
