// Cross-attention over the single cross cache, and the agreement of the flash and soft-max paths
// of every builder that has both.
#include "speech-engine/blocks/encdec/tests/builder_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using namespace encdec_test;

// Compares graph-built cross-attention with a host-side reference computed from the same weights
// and cache contents, then compares the flash and soft-max paths with each other. In both tests a
// rig supplies weights and caches, a GraphRun holds the inputs and nodes, and compute returns the
// output as floats. The reference test also reads the caches before the run, because
// cross-attention may only read them.
struct CrossCase {
  const char* name;
  int T;
  int layer;
  int T_enc;  // frames the cache was filled for; the rig holds up to 5 per layer
  bool flash;
  ggml_type cache_type;
  bool biases;
};

TEST(EncdecCrossAttn, AttendsOverEveryFrameOfTheLayerAndWritesNothing) {
  const CrossCase cases[] = {
      {"three tokens, flash f32", 3, 1, 5, true, GGML_TYPE_F32, true},
      {"three tokens, softmax f32", 3, 1, 5, false, GGML_TYPE_F32, true},
      {"three tokens, flash f16", 3, 0, 5, true, GGML_TYPE_F16, true},
      {"three tokens, softmax f16", 3, 1, 5, false, GGML_TYPE_F16, true},
      {"shorter encoder output moves the layer slice", 2, 1, 3, true, GGML_TYPE_F32, true},
      {"one token without biases", 1, 1, 4, false, GGML_TYPE_F32, false},
  };
  for (const CrossCase& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionRig rig({.cache_type = c.cache_type, .T_enc = 5, .biases = c.biases});
    ASSERT_TRUE(rig.ready());
    // The cross snapshots serve twice: as the reference's keys and values, and as the state the
    // caches must still hold afterwards.
    const std::vector<float> k_cache = rig.read(rig.cache().kv_cross_k);
    const std::vector<float> v_cache = rig.read(rig.cache().kv_cross_v);
    const std::vector<float> self_k = rig.read(rig.cache().kv_self_k);
    const std::vector<float> hidden = random_values(std::size_t{kDModel} * c.T, 1.0f, 17);

    GraphRun run(rig);
    const std::vector<float> got =
        run.compute(cross(run, rig, run.f32({kDModel, c.T}, hidden), c.layer, c.T_enc, c.flash));

    const std::vector<float> q = linear(rig.host().wq, rig.host().bq, hidden, kDModel, kDModel, c.T);
    // Layers are packed by the T_enc of the call, not by the rig's capacity of 5: layer 1 with 3
    // frames of width 8 starts at element 24, where 5 frames would put it at 40.
    const std::int64_t layer_start = std::int64_t{c.layer} * c.T_enc * kDModel;
    const std::int64_t n = std::int64_t{c.T_enc} * kDModel;
    const std::vector<float> attended =
        attention(q, slice(k_cache, layer_start, n), slice(v_cache, layer_start, n), {}, kDModel, kHeads, c.T, c.T_enc);
    EXPECT_LE(max_abs_diff(got, output(rig.host(), attended, c.T)), output_tolerance(c.cache_type));
    EXPECT_EQ(rig.read(rig.cache().kv_cross_k), k_cache);
    EXPECT_EQ(rig.read(rig.cache().kv_cross_v), v_cache);
    EXPECT_EQ(rig.read(rig.cache().kv_self_k), self_k);
  }
}

// Builds one sublayer on a fresh rig with the given path and returns its output.
using PathRun = std::function<std::vector<float>(ggml_type cache_type, bool flash)>;

TEST(EncdecAttentionPaths, FlashAndSoftmaxAgree) {
  const std::vector<float> hidden = random_values(std::size_t{kDModel} * 3, 1.0f, 23);
  // With 3 rows already cached, the three prefill tokens see 4, 5 and 6 of the 6 keys, each its
  // own row included.
  const std::vector<float> causal = prefix_mask({4, 5, 6}, 6);
  const struct {
    const char* name;
    PathRun run;
  } builders[] = {
      {"cross_attn",
       [&](ggml_type type, bool flash) {
         AttentionRig rig({.cache_type = type});
         GraphRun run(rig);
         return run.compute(cross(run, rig, run.f32({kDModel, 3}, hidden), 1, 5, flash));
       }},
      {"block_prefill",
       [&](ggml_type type, bool flash) {
         AttentionRig rig({.cache_type = type});
         GraphRun run(rig);
         ggml_tensor* mask = run.f16({6, 3}, causal);
         return run.compute(prefill(run, rig, run.f32({kDModel, 3}, hidden), mask, 1, 3, 3, flash));
       }},
      {"block_step",
       [&](ggml_type type, bool flash) {
         AttentionRig rig({.cache_type = type});
         GraphRun run(rig);
         // The new token goes to row 4, so a prefix of 5 covers it and leaves out row 5, the last
         // one.
         ggml_tensor* mask = run.f16({6, 1}, prefix_mask({5}, 6));
         return run.compute(
             step(run, rig, run.f32({kDModel, 1}, slice(hidden, 0, kDModel)), mask, run.i64({1}, {4}), 1, 6, flash));
       }},
  };
  for (const auto& builder : builders) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(std::string(builder.name) + (type == GGML_TYPE_F16 ? " f16" : " f32"));
      // Each call builds its own rig, so cache rows written by the flash run cannot feed the
      // soft-max run. The comparison relies on rigs with equal options starting out equal.
      const std::vector<float> flash = builder.run(type, true);
      const std::vector<float> softmax = builder.run(type, false);
      ASSERT_FALSE(flash.empty());
      // With F16 caches the flash path rounds the query to F16 as well.
      EXPECT_LE(max_abs_diff(flash, softmax), type == GGML_TYPE_F16 ? 5e-3f : 1e-5f);
    }
  }
}

}  // namespace

}  // namespace transcribe
