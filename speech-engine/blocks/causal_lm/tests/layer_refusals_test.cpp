// Arguments the layer builders refuse: one error line naming the builder and the reason, a
// null result, and nothing handed on to the runtime that would stop the process.
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace transcribe {

namespace {

using namespace causal_lm::testing;
using causal_lm::HParams;
using causal_lm::KvCache;
using causal_lm::LayerWeights;
using causal_lm::PrefillOptions;
using transcribe::testing::LogCapture;

// The fixture gives the builders tensors that carry a type and a shape but no data, so a refusal
// has to rest on those and on the scalar arguments. Many expected messages depend on its sizes: a
// cache of 8 positions, 2 layers and 2 utterances, and a layer of hidden width 8.
class LayerRefusals : public ::testing::Test {
 protected:
  LayerRefusals() : layer_(cpu_, random_layer(1, false, false)) {
    EXPECT_TRUE(causal_lm::kv_init_batched(cache_, cpu_, 8, 2, 4, 2, 2, 0));
    // With no_alloc set, this memory holds tensor headers and one graph. It is shared by the whole
    // case table, whose own inputs add up to 77 tensors against the 128 reserved, so leave room
    // when adding cases.
    ctx_ = ggml_init(ggml_init_params{128 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    graph_ = ggml_new_graph(ctx_);
  }
  ~LayerRefusals() override {
    ggml_free(ctx_);
    causal_lm::kv_free(cache_);
    ggml_backend_free(cpu_);
  }
  // Dimensions left out count as 1, so t(f32, 8, 5) is [8, 5, 1, 1], which is also how a batch of
  // one looks.
  ggml_tensor* t(ggml_type type, std::int64_t ne0, std::int64_t ne1 = 1, std::int64_t ne2 = 1, std::int64_t ne3 = 1) {
    return ggml_new_tensor_4d(ctx_, type, ne0, ne1, ne2, ne3);
  }

  // Must stay declared before layer_: members are initialised in declaration order, and the
  // layer's constructor allocates its weights on this back end.
  ggml_backend_t cpu_ = ggml_backend_cpu_init();
  DeviceLayer layer_;
  KvCache cache_;
  ggml_context* ctx_;
  ggml_cgraph* graph_;
  const HParams hp_ = tiny_hparams();
};

TEST_F(LayerRefusals, RefusedArgumentsGiveOneLineAndNoTensor) {
  const ggml_type f32 = GGML_TYPE_F32;
  const ggml_type f16 = GGML_TYPE_F16;
  const ggml_type i32 = GGML_TYPE_I32;
  const ggml_type i64 = GGML_TYPE_I64;
  const LayerWeights& w = layer_.weights;
  // Copying the struct copies tensor pointers, so the two broken variants below leave the
  // fixture's own weights as they were.
  LayerWeights without_wo = w;
  without_wo.wo = nullptr;
  LayerWeights swapped = w;
  // wq is [8, 16] and wo is [16, 8], so after the swap both are present but have the wrong shape;
  // a check for null alone would let them through.
  std::swap(swapped.wq, swapped.wo);
  HParams odd_heads = hp_;
  // Three query heads cannot be shared out evenly over two key/value heads. They also no longer
  // fit wq, which has 16 rows and not 3 * 4 = 12, so the expected line requires the head layout to
  // be checked before the weight shapes.
  odd_heads.n_head = 3;
  const KvCache empty;
  // The last two values are the sequence index and the sequence count: index 1 of 2 is the highest
  // one this cache accepts.
  const PrefillOptions seq1{1, 0, 1, 2};
  ggml_context* ctx = ctx_;
  ggml_cgraph* g = graph_;
  const KvCache& kv = cache_;

  struct Case {
    const char* name;
    // The call is deferred so that it runs inside the loop below, while that case's own log
    // capture is active; filling the table runs no builder.
    std::function<ggml_tensor*()> build;
    // Compared as a prefix, so a text may stop before the closing bracket where the builder goes
    // on with further details.
    const char* line_start;  // the builder and the reason
  };
  // Fixes the context and the graph and leaves the rest open, so that a case shows the one
  // argument it breaks among otherwise fitting ones.
  const auto prefill = [&](ggml_tensor* x, const LayerWeights& lw, const HParams& hp, const KvCache& c,
                           std::int32_t layer, std::int32_t T, ggml_tensor* mask, ggml_tensor* positions,
                           PrefillOptions options) {
    return causal_lm::block_prefill(ctx, g, x, lw, hp, c, layer, T, mask, positions, options);
  };
  const Case cases[] = {
      {"input of a failed earlier layer",
       [&] { return prefill(nullptr, w, hp_, kv, 0, 5, t(f16, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (no input hidden state)"},
      {"hidden state of the wrong width",
       [&] { return prefill(t(f32, 4, 5), w, hp_, kv, 0, 5, t(f16, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (hidden state must be F32 [8, 5, 1]"},
      {"missing output projection",
       [&] { return prefill(t(f32, 8, 5), without_wo, hp_, kv, 0, 5, t(f16, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (layer weights incomplete)"},
      {"weights that do not fit the head layout",
       [&] { return prefill(t(f32, 8, 5), swapped, hp_, kv, 0, 5, t(f16, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (layer weight shapes do not fit"},
      {"query heads not a multiple of the key/value heads",
       [&] { return prefill(t(f32, 8, 5), w, odd_heads, kv, 0, 5, t(f16, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (head layout n_head=3 n_head_kv=2 head_dim=4)"},
      {"cache never allocated",
       [&] { return prefill(t(f32, 8, 5), w, hp_, empty, 0, 5, t(f16, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (cache not allocated)"},
      {"layer past the cache", [&] { return prefill(t(f32, 8, 5), w, hp_, kv, 2, 5, t(f16, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (layer 2 outside [0, 2))"},
      {"prompt longer than the cache",
       [&] { return prefill(t(f32, 8, 9), w, hp_, kv, 0, 9, t(f16, 9, 9), t(i32, 9), seq1); },
       "causal_lm block_prefill: invalid args (T 9 outside [1, 8])"},
      {"sequence index past the count",
       [&] {
         // Indices start at zero, so with a count of 2 the index 2 is one past the end.
         return prefill(t(f32, 8, 5), w, hp_, kv, 0, 5, t(f16, 5, 5), t(i32, 5), {1, 0, 2, 2});
       },
       "causal_lm block_prefill: invalid args (sequence 2 of 2 does not fit the cache)"},
      {"sequence layout larger than the cache",
       [&] {
         // Here the index is valid for its count of 3, but the cache has room for two sequences
         // only; the count has to be held against the cache, not just against the index.
         return prefill(t(f32, 8, 5), w, hp_, kv, 1, 5, t(f16, 5, 5), t(i32, 5), {1, 0, 2, 3});
       },
       "causal_lm block_prefill: invalid args (sequence 2 of 3 does not fit the cache)"},
      {"64-bit positions", [&] { return prefill(t(f32, 8, 5), w, hp_, kv, 0, 5, t(f16, 5, 5), t(i64, 5), seq1); },
       "causal_lm block_prefill: invalid args (positions must be i32 [5, 1])"},
      {"F32 mask on the flash path",
       [&] { return prefill(t(f32, 8, 5), w, hp_, kv, 0, 5, t(f32, 5, 5), t(i32, 5), seq1); },
       "causal_lm block_prefill: invalid args (mask must be F16 [5, >= 5, heads, 1])"},
      {"mask with too few queries",
       [&] {
         // The mask has 4 query rows for 5 tokens. With the first option at 0 the message admits
         // F32 masks as well, unlike the case before.
         return prefill(t(f32, 8, 5), w, hp_, kv, 0, 5, t(f16, 5, 4), t(i32, 5), {0, 0, 0, 1});
       },
       "causal_lm block_prefill: invalid args (mask must be F16 or F32 [5, >= 5, heads, 1])"},
      {"no graph",
       [&] {
         // Calls the builder directly because the helper above passes the fixture's graph.
         return causal_lm::block_prefill(ctx, nullptr, t(f32, 8, 5), w, hp_, kv, 0, 5, t(f16, 5, 5), t(i32, 5), seq1);
       },
       "causal_lm block_prefill: invalid args (no graph context or graph)"},
      {"step over no positions",
       [&] {
         return causal_lm::block_step(ctx, g, t(f32, 8), w, hp_, kv, 0, 0, t(f16, 8), t(i32, 1), t(i64, 1), true);
       },
       "causal_lm block_step: invalid args (n_kv 0 outside [1, 8])"},
      {"step over more positions than the cache",
       [&] {
         // The mask is 9 wide to agree with n_kv, which leaves the cache's 8 positions as the
         // limit that is broken.
         return causal_lm::block_step(ctx, g, t(f32, 8), w, hp_, kv, 0, 9, t(f16, 9), t(i32, 1), t(i64, 1), true);
       },
       "causal_lm block_step: invalid args (n_kv 9 outside [1, 8])"},
      {"step with a 32-bit cache row",
       [&] {
         return causal_lm::block_step(ctx, g, t(f32, 8), w, hp_, kv, 0, 8, t(f16, 8), t(i32, 1), t(i32, 1), false);
       },
       "causal_lm block_step: invalid args (cache row must be i64 [1, 1])"},
      {"batched step wider than the cache's utterances",
       [&] {
         // Hidden state, mask, positions and rows all agree on three utterances, so the cache's
         // limit of two is what must stop the call.
         return causal_lm::block_step_batched(ctx, g, t(f32, 8, 3), w, hp_, kv, 0, 8, 3, t(f16, 8, 1, 1, 3), t(i32, 3),
                                              t(i64, 1, 3), true);
       },
       "causal_lm block_step_batched: invalid args (B 3 outside [1, 2])"},
      {"batched step with cache rows laid out per token",
       [&] {
         // [2, 1] holds as many elements as the required [1, 2], so a check of the element count
         // would miss it.
         return causal_lm::block_step_batched(ctx, g, t(f32, 8, 2), w, hp_, kv, 0, 8, 2, t(f16, 8, 1, 1, 2), t(i32, 2),
                                              t(i64, 2, 1), true);
       },
       "causal_lm block_step_batched: invalid args (cache rows must be i64 [1, 2])"},
      {"batched prefill of a single sequence's hidden state",
       [&] {
         // The hidden state is [8, 5, 1] while B is 2; mask and cache rows already have the
         // batched shape.
         return causal_lm::block_prefill_batched(ctx, g, t(f32, 8, 5), w, hp_, kv, 0, 5, 2, t(f16, 5, 5, 1, 2),
                                                 t(i32, 5), t(i64, 5, 2), true);
       },
       "causal_lm block_prefill_batched: invalid args (hidden state must be F32 [8, 5, 2]"},
      {"batched prefill with a mask for three utterances",
       [&] {
         return causal_lm::block_prefill_batched(ctx, g, t(f32, 8, 5, 2), w, hp_, kv, 0, 5, 2, t(f16, 5, 5, 1, 3),
                                                 t(i32, 5), t(i64, 5, 2), true);
       },
       "causal_lm block_prefill_batched: invalid args (mask must be F16 [5, >= 5, heads, 2])"},
      {"verification with fewer cache rows than tokens",
       [&] {
         // Verification needs one cache row per token: three tokens, but two rows.
         return causal_lm::block_verify(ctx, g, t(f32, 8, 3), w, hp_, kv, 0, 3, 6, t(f16, 6, 3), t(i32, 3), t(i64, 2),
                                        true);
       },
       "causal_lm block_verify: invalid args (cache rows must be i64 [3, 1])"},
      {"verification of more tokens than the cache holds",
       [&] {
         // n_kv is 8 and within range, so it is the token count of 9 that gets refused.
         return causal_lm::block_verify(ctx, g, t(f32, 8, 9), w, hp_, kv, 0, 9, 8, t(f16, 8, 9), t(i32, 9), t(i64, 9),
                                        true);
       },
       "causal_lm block_verify: invalid args (T_v 9 outside [1, 8])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the line count below covers that case's call alone.
    LogCapture log;
    EXPECT_EQ(c.build(), nullptr);
    // Has to be an assertion, because the next lines index the first entry. It ends the whole test
    // at the first case with another count, while the EXPECT checks let later cases run.
    ASSERT_EQ(log.lines().size(), 1u) << log.joined();
    EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
    // rfind with start position 0 can match only at the beginning, which makes this a starts-with
    // test.
    EXPECT_EQ(log.lines()[0].text.rfind(c.line_start, 0), 0u) << log.lines()[0].text;
  }
}

}  // namespace

}  // namespace transcribe
