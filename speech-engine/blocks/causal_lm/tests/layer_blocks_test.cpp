// The single-sequence layer builders against the loop reference: prompt prefill (flash and
// soft-max, F32 and F16 caches, optional norms), last-token-only, a prefill followed by steps
// or by one verification against one longer prefill, and where each writes the cache.
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using namespace causal_lm::testing;
using causal_lm::HParams;
using causal_lm::KvCache;
using causal_lm::PrefillOptions;

// Compares block_prefill, block_step and block_verify with reference_layer, which computes the
// same layer from the same host weights. Each test copies a HostLayer to the CPU back end,
// allocates a cache, runs one or more graphs and compares output columns and, in some tests, cache
// rows within a tolerance. Cache contents carry over from one graph to the next, so a prefill must
// run before the steps or the verification that continue it. A cache row belongs to one position,
// and the rows are ordered by layer, then sequence, then position.
constexpr std::int32_t kCtx = 8;
constexpr std::int32_t kLayers = 2;
constexpr std::int32_t kLayer = 1;  // the second layer, so the layer offset matters
// Width of one cache row: 2 key-value heads of width 4.
constexpr std::int64_t kKvw = 8;

// Consecutive positions, used for both masks and position inputs: iota(0, 4) gives 0, 1, 2, 3.
std::vector<std::int32_t> iota(std::int32_t from, std::int32_t n) {
  std::vector<std::int32_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Owns one CPU back end and one scheduler, which the graphs of a test use in turn.
class LayerBlocks : public ::testing::Test {
 protected:
  // cpu_ has its initialiser at its declaration, so it is ready before this body takes its
  // address.
  LayerBlocks() { sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 4096, false, true); }
  ~LayerBlocks() override {
    // The scheduler refers to the back end and must go first.
    ggml_backend_sched_free(sched_);
    ggml_backend_free(cpu_);
  }

  // Runs a prefill of `x` into (kLayer, seq) of the cache; the output columns.
  std::vector<float> prefill(const DeviceLayer& layer, const KvCache& cache, const Matrix& x, bool flash,
                             ggml_type mask_type, std::int32_t seq = 0, std::int32_t n_seq = 1,
                             bool last_only = false) {
    const auto T = static_cast<std::int32_t>(x.size());
    GraphRunner g(sched_);
    ggml_tensor* out = causal_lm::block_prefill(
        g.ctx(), g.graph(), g.hidden(x, T, 1), layer.weights, hp_, cache, kLayer, T, g.mask(mask_type, T, {iota(0, T)}),
        g.i32(iota(0, T)),
        PrefillOptions{static_cast<std::uint8_t>(flash), static_cast<std::uint8_t>(last_only), seq, n_seq});
    std::vector<float> values;
    // An ASSERT can't be used in a function that returns a value, so a null result is recorded
    // here and skipped by hand. The caller then gets an empty vector, which its size check
    // catches.
    EXPECT_NE(out, nullptr);
    if (out != nullptr) {
      EXPECT_TRUE(g.run(out, values));
    }
    return values;
  }

  ggml_backend_t cpu_ = ggml_backend_cpu_init();
  ggml_backend_sched_t sched_;
  const HParams hp_ = tiny_hparams();
};

TEST_F(LayerBlocks, PrefillMatchesTheReferenceAndFillsItsSequence) {
  struct Case {
    const char* name;
    bool flash;
    std::int32_t kv_type;
    ggml_type mask_type;
    bool head_norms;
    bool ffn_scale;
    float tolerance;
  };
  // The tolerance depends on the cache type: F16 keeps about three decimal digits, so those cases
  // allow 1e-2 instead of 1e-4.
  const Case cases[] = {
      {"flash, F32 cache", true, 0, GGML_TYPE_F16, false, false, 1e-4f},
      {"soft-max, F32 cache, F32 mask", false, 0, GGML_TYPE_F32, false, false, 1e-4f},
      {"flash, F32 cache, head norms and feed-forward scale", true, 0, GGML_TYPE_F16, true, true, 1e-4f},
      {"soft-max, F16 cache, head norms", false, 1, GGML_TYPE_F16, true, false, 1e-2f},
      {"flash, F16 cache, feed-forward scale", true, 1, GGML_TYPE_F16, false, true, 1e-2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostLayer host = random_layer(11, c.head_norms, c.ffn_scale);
    DeviceLayer layer(cpu_, host);
    KvCache cache;
    // Two layers of two sequences with eight positions each make 32 rows. The prompt goes into the
    // last block, rows 24 to 31, so a wrong layer or sequence offset lands in rows checked for
    // zeros.
    ASSERT_TRUE(causal_lm::kv_init_batched(cache, cpu_, kCtx, 2, 4, kLayers, 2, c.kv_type));
    const Matrix x = random_hidden(3, 5);
    const Reference ref = reference_layer(host, hp_, x);

    // Sequence 1 of 2: its rows start at ((1 x 2) + 1) x 8.
    const std::vector<float> out = prefill(layer, cache, x, c.flash, c.mask_type, 1, 2);
    // One column of kHidden values per prompt position, as last_only is off.
    ASSERT_EQ(out.size(), 5u * kHidden);
    for (std::int64_t t = 0; t < 5; ++t) {
      expect_close(column(out, kHidden, t), ref.out[t], c.tolerance, "output " + std::to_string(t));
    }
    const Matrix keys = read_cache_rows(cache.k, kKvw, 3 * kCtx, kCtx);
    const Matrix values = read_cache_rows(cache.v, kKvw, 3 * kCtx, kCtx);
    // Rounding to F16 affects the stored rows directly, so they too get a wider limit.
    const float cache_tolerance = c.kv_type == 0 ? 1e-5f : 5e-3f;
    for (std::size_t p = 0; p < 5; ++p) {
      expect_close(keys[p], ref.keys[p], cache_tolerance, "key row " + std::to_string(p));
      expect_close(values[p], ref.values[p], cache_tolerance, "value row " + std::to_string(p));
    }
    // Nothing else of the cache was written: the rows before (layer 0, sequence 0 of
    // layer 1) and after the prompt.
    const Matrix before = read_cache_rows(cache.k, kKvw, 0, 3 * kCtx);
    for (const auto& row : before) {
      // Compared exactly, without a tolerance: init zeroes the cache, so a single stray write
      // shows.
      ASSERT_EQ(row, std::vector<float>(kKvw, 0.0f));
    }
    for (std::size_t p = 5; p < kCtx; ++p) {
      ASSERT_EQ(keys[p], std::vector<float>(kKvw, 0.0f));
      ASSERT_EQ(values[p], std::vector<float>(kKvw, 0.0f));
    }
    causal_lm::kv_free(cache);
  }
}

TEST_F(LayerBlocks, AttentionAndResidualScalesFollowTheConfiguration) {
  const HostLayer host = random_layer(17, false, false);
  DeviceLayer layer(cpu_, host);
  // A copy, so the shared hp_ keeps its plain scales for the second reference below.
  HParams scaled = hp_;
  scaled.attn_scale = 0.9f;
  scaled.residual_scale = 0.6f;
  const Matrix x = random_hidden(5, 4);
  const Reference ref = reference_layer(host, scaled, x);
  const Reference plain = reference_layer(host, hp_, x);
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    KvCache cache;
    ASSERT_TRUE(causal_lm::kv_init(cache, cpu_, kCtx, 2, 4, kLayers, 0));
    // Built here and not through prefill(), because that helper passes hp_ and would ignore the
    // changed scales.
    GraphRunner g(sched_);
    ggml_tensor* out = causal_lm::block_prefill(g.ctx(), g.graph(), g.hidden(x, 4, 1), layer.weights, scaled, cache,
                                                kLayer, 4, g.mask(GGML_TYPE_F16, 4, {iota(0, 4)}), g.i32(iota(0, 4)),
                                                PrefillOptions{static_cast<std::uint8_t>(flash), 0, 0, 1});
    ASSERT_NE(out, nullptr);
    std::vector<float> values;
    ASSERT_TRUE(g.run(out, values));
    for (std::int64_t t = 0; t < 4; ++t) {
      expect_close(column(values, kHidden, t), ref.out[t], 1e-4f, "output " + std::to_string(t));
    }
    causal_lm::kv_free(cache);
  }
  // The scales change the result, so the comparison above can fail.
  EXPECT_GT(std::abs(ref.out[3][0] - plain.out[3][0]) + std::abs(ref.out[3][1] - plain.out[3][1]), 1e-3f);
}

TEST_F(LayerBlocks, LastTokenOnlyKeepsTheFinalPosition) {
  const HostLayer host = random_layer(12, true, false);
  DeviceLayer layer(cpu_, host);
  KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init(cache, cpu_, kCtx, 2, 4, kLayers, 0));
  const Matrix x = random_hidden(4, 6);
  const Reference ref = reference_layer(host, hp_, x);
  // Both runs share the cache: the second prefill starts at position 0 again and writes the same
  // six rows.
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    const std::vector<float> out = prefill(layer, cache, x, flash, GGML_TYPE_F16, 0, 1, true);
    // A single column remains, and it must equal the reference at position 5, the last of six.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kHidden));
    expect_close(out, ref.out[5], 1e-4f, "last position");
  }
  causal_lm::kv_free(cache);
}

TEST_F(LayerBlocks, PrefillThenStepsOrVerificationMatchOneLongerPrefill) {
  struct Case {
    const char* name;
    bool flash;
    std::int32_t kv_type;
    float tolerance;
  };
  const Case cases[] = {
      {"flash, F32 cache", true, 0, 1e-4f},
      {"soft-max, F32 cache", false, 0, 1e-4f},
      {"soft-max, F16 cache", false, 1, 1e-2f},
  };
  const HostLayer host = random_layer(13, true, true);
  DeviceLayer layer(cpu_, host);
  const Matrix x = random_hidden(5, 5);
  const Reference ref = reference_layer(host, hp_, x);
  // The first three of the five positions; the last two are fed later, by steps or by
  // verification.
  const Matrix prompt(x.begin(), x.begin() + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvCache longer;
    ASSERT_TRUE(causal_lm::kv_init(longer, cpu_, kCtx, 2, 4, kLayers, c.kv_type));
    // Prefilling all five positions at once gives the result that both split runs must reproduce.
    const std::vector<float> whole = prefill(layer, longer, x, c.flash, GGML_TYPE_F16);
    ASSERT_EQ(whole.size(), 5u * kHidden);

    // Prompt of three, then one step per token at positions 3 and 4 over all eight rows.
    KvCache stepped;
    ASSERT_TRUE(causal_lm::kv_init(stepped, cpu_, kCtx, 2, 4, kLayers, c.kv_type));
    prefill(layer, stepped, prompt, c.flash, GGML_TYPE_F16);
    for (std::int32_t p = 3; p < 5; ++p) {
      GraphRunner g(sched_);
      // Each step feeds one token and writes cache row p. The mask spans all eight rows although
      // the rows after p are still empty, so it has to keep them out of the attention. Soft-max
      // gets an F32 mask here and an F16 one in the other graphs of this test, which covers both
      // types.
      ggml_tensor* out = causal_lm::block_step(
          g.ctx(), g.graph(), g.hidden({x[p]}, 1, 1), layer.weights, hp_, stepped, kLayer, kCtx,
          g.mask(c.flash ? GGML_TYPE_F16 : GGML_TYPE_F32, kCtx, {{p}}), g.i32({p}), g.i64({p}, 1, 1), c.flash);
      ASSERT_NE(out, nullptr);
      std::vector<float> values;
      ASSERT_TRUE(g.run(out, values));
      // Ten times stricter than the comparison with the reference, because both sides use the same
      // kernels and the same cache type: 1e-5 for F32 and 1e-3 for F16.
      expect_close(values, column(whole, kHidden, p), c.tolerance / 10, "step against prefill " + std::to_string(p));
      expect_close(values, ref.out[p], c.tolerance, "step against reference " + std::to_string(p));
    }
    // The steps wrote rows 3 and 4 (n_past) of layer 1; rows 5 to 7 stay empty.
    const Matrix keys = read_cache_rows(stepped.k, kKvw, kLayer * kCtx, kCtx);
    const Matrix longer_keys = read_cache_rows(longer.k, kKvw, kLayer * kCtx, kCtx);
    for (std::size_t p = 0; p < kCtx; ++p) {
      expect_close(keys[p], longer_keys[p], 1e-5f, "key row " + std::to_string(p));
    }
    // Checked against zero itself, because the loop above would also accept the same stray row in
    // both caches.
    EXPECT_EQ(keys[5], std::vector<float>(kKvw, 0.0f));

    // Prompt of three, then positions 3 and 4 verified together over the first five rows.
    KvCache verified;
    ASSERT_TRUE(causal_lm::kv_init(verified, cpu_, kCtx, 2, 4, kLayers, c.kv_type));
    prefill(layer, verified, prompt, c.flash, GGML_TYPE_F16);
    GraphRunner g(sched_);
    // Two tokens go through one graph: the 2 is their count and the 5 is the number of cache rows
    // in view. Rows 3 and 4 are both written in this run, so position 3 must be masked from row 4,
    // or it would see its successor and differ from the prefill.
    ggml_tensor* out =
        causal_lm::block_verify(g.ctx(), g.graph(), g.hidden({x[3], x[4]}, 2, 1), layer.weights, hp_, verified, kLayer,
                                2, 5, g.mask(GGML_TYPE_F16, 5, {{3, 4}}), g.i32({3, 4}), g.i64({3, 4}, 2, 1), c.flash);
    ASSERT_NE(out, nullptr);
    std::vector<float> values;
    ASSERT_TRUE(g.run(out, values));
    for (std::int64_t j = 0; j < 2; ++j) {
      // Column j of the verification belongs to position 3 + j of the long prefill.
      expect_close(column(values, kHidden, j), column(whole, kHidden, 3 + j), c.tolerance / 10,
                   "verify against prefill " + std::to_string(j));
    }
    // Compares value rows, where the stepped run compared key rows, so the two halves together
    // cover both tensors.
    const Matrix verified_values = read_cache_rows(verified.v, kKvw, kLayer * kCtx, 5);
    const Matrix longer_values = read_cache_rows(longer.v, kKvw, kLayer * kCtx, 5);
    for (std::size_t p = 0; p < 5; ++p) {
      expect_close(verified_values[p], longer_values[p], 1e-5f, "value row " + std::to_string(p));
    }
    causal_lm::kv_free(longer);
    causal_lm::kv_free(stepped);
    causal_lm::kv_free(verified);
  }
}

TEST_F(LayerBlocks, F16WeightsStayCloseToTheReference) {
  const HostLayer host = random_layer(14, false, false);
  // Only the device copy is stored as F16. The reference keeps computing with the unrounded host
  // weights.
  DeviceLayer layer(cpu_, host, GGML_TYPE_F16);
  KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init(cache, cpu_, kCtx, 2, 4, kLayers, 1));
  const Matrix x = random_hidden(6, 4);
  const Reference ref = reference_layer(host, hp_, x);
  const std::vector<float> out = prefill(layer, cache, x, true, GGML_TYPE_F16);
  ASSERT_EQ(out.size(), 4u * kHidden);
  for (std::int64_t t = 0; t < 4; ++t) {
    // Weights and cache are both rounded here, so the limit is twice the 1e-2 used when just the
    // cache is F16.
    expect_close(column(out, kHidden, t), ref.out[t], 2e-2f, "output " + std::to_string(t));
  }
  causal_lm::kv_free(cache);
}

}  // namespace

}  // namespace transcribe
