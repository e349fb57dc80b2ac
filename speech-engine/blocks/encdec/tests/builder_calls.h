#pragma once
// Short forms of the builder calls with a rig's weights, and the matching host-side projections.

#include "speech-engine/blocks/encdec/attention.h"
#include "speech-engine/blocks/encdec/tests/attention_reference.h"
#include "speech-engine/blocks/encdec/tests/attention_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace transcribe::encdec_test {

inline ggml_tensor* prefill(GraphRun& run, const AttentionRig& rig, ggml_tensor* hidden, ggml_tensor* mask, int layer,
                            int n_past, int T, bool flash) {
  const DeviceWeights& w = rig.weights();
  return encdec::block_prefill(run.ctx(), run.graph(), hidden, rig.cache(), mask, w.wq, w.bq, w.wk, w.bk, w.wv, w.bv,
                               w.wo, w.bo, kHeads, kDModel, layer, n_past, T, flash);
}

inline ggml_tensor* step(GraphRun& run, const AttentionRig& rig, ggml_tensor* hidden, ggml_tensor* mask,
                         ggml_tensor* kv_idx, int layer, int n_kv, bool flash) {
  const DeviceWeights& w = rig.weights();
  return encdec::block_step(run.ctx(), run.graph(), hidden, rig.cache(), mask, kv_idx, w.wq, w.bq, w.wk, w.bk, w.wv,
                            w.bv, w.wo, w.bo, kHeads, kDModel, layer, n_kv, flash);
}

inline ggml_tensor* step_batched(GraphRun& run, const AttentionRig& rig, ggml_tensor* hidden, ggml_tensor* mask,
                                 ggml_tensor* kv_idx, int layer, int n_kv, int B) {
  const DeviceWeights& w = rig.weights();
  return encdec::block_step_batched(run.ctx(), run.graph(), hidden, rig.cache(), mask, kv_idx, w.wq, w.bq, w.wk, w.bk,
                                    w.wv, w.bv, w.wo, w.bo, kHeads, kDModel, layer, n_kv, B);
}

inline ggml_tensor* cross(GraphRun& run, const AttentionRig& rig, ggml_tensor* hidden, int layer, int T_enc,
                          bool flash) {
  const DeviceWeights& w = rig.weights();
  return encdec::cross_attn(run.ctx(), hidden, rig.cache(), w.wq, w.bq, w.wo, w.bo, kHeads, kDModel, layer, T_enc,
                            flash);
}

inline ggml_tensor* cross_batched(GraphRun& run, const AttentionRig& rig, ggml_tensor* hidden, ggml_tensor* mask,
                                  int layer, int T_enc, int B) {
  const DeviceWeights& w = rig.weights();
  return transcribe_cross_attn_step_batched(run.ctx(), hidden, rig.cache(), mask, w.wq, w.bq, w.wo, w.bo, kHeads,
                                            kDModel, layer, T_enc, B);
}

struct Projected {
  std::vector<float> q, k, v;
};

inline Projected project(const HostWeights& w, const std::vector<float>& hidden, int n) {
  return {linear(w.wq, w.bq, hidden, kDModel, kDModel, n), linear(w.wk, w.bk, hidden, kDModel, kDModel, n),
          linear(w.wv, w.bv, hidden, kDModel, kDModel, n)};
}

// The sublayer output for attention values of n columns.
inline std::vector<float> output(const HostWeights& w, const std::vector<float>& attended, int n) {
  return linear(w.wo, w.bo, attended, kDModel, kDModel, n);
}

// Differences allowed against the double-precision reference: F16 caches round every stored
// key and value and the flash path then rounds the query too.
inline float output_tolerance(ggml_type cache_type) { return cache_type == GGML_TYPE_F16 ? 5e-3f : 1e-4f; }

// A run of cache elements a graph is expected to have written.
struct Written {
  std::int64_t start;
  std::vector<float> values;
};

// Checks a cache tensor after a graph ran: each written run holds its values as the cache stores
// them (one F16 step apart at most, since the graph and the reference may round on either side),
// and every other element is exactly what `before` held.
inline void expect_cache(const std::vector<float>& after, const std::vector<float>& before,
                         const std::vector<Written>& written, ggml_type cache_type, const char* what) {
  ASSERT_EQ(after.size(), before.size()) << what;
  const float relative = cache_type == GGML_TYPE_F16 ? 1.0f / 1024.0f : 1e-6f;
  std::vector<bool> inside(after.size(), false);
  for (const Written& run : written) {
    for (std::size_t j = 0; j < run.values.size(); ++j) {
      const std::size_t i = static_cast<std::size_t>(run.start) + j;
      ASSERT_LT(i, after.size()) << what;
      inside[i] = true;
      EXPECT_NEAR(after[i], run.values[j], 1e-5f + std::fabs(run.values[j]) * relative) << what << " element " << i;
    }
  }
  int changed_outside = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!inside[i] && after[i] != before[i]) {
      ++changed_outside;
    }
  }
  EXPECT_EQ(changed_outside, 0) << what << ": elements outside the written rows changed";
}

}  // namespace transcribe::encdec_test
