#pragma once
// The moonshine attention sublayers, from the query projection to the output projection. The
// self-attention forms rotate the first n_rot values of every query and key head; keys enter the
// cache rotated. Heads may be zero-padded to a multiple the file names, which changes the memory
// layout only, never the result.

#include "speech-engine/blocks/moonshine/kv_cache.h"
#include "speech-engine/families/moonshine/moonshine_hparams.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::moonshine {

// One side's attention geometry.
struct AttnShape {
  std::int32_t d_model = 0;
  std::int32_t n_heads = 0;
  std::int32_t head_dim = 0;    // d_model / n_heads
  std::int32_t n_rot = 0;       // rotated values per head
  std::int32_t padded_dim = 0;  // head_dim, or the padded size when padding applies
  float rope_theta = 10000.0f;
};

AttnShape encoder_shape(const MoonshineHParams& h);
AttnShape decoder_shape(const MoonshineHParams& h);

// Projection weights of one attention sublayer (no biases in this family).
struct AttnWeights {
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* out = nullptr;
};

// x [D, T] over itself, positions `pos` (I32 [T]), no mask.
ggml_tensor* encoder_self_attn(ggml_context* ctx, ggml_tensor* x, const AttnWeights& w, const AttnShape& s,
                               ggml_tensor* pos, bool flash);

// n new tokens x [D, n] at n_past … : their rotated keys and values are written to layer
// `layer` of the single self cache (added to `graph` first), then they attend over n_past + n
// positions under `mask` (F16 [n_past + n, n], or null for one token).
ggml_tensor* self_attn_kv(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                          const AttnShape& s, const KvCache& cache, int layer, ggml_tensor* pos, ggml_tensor* mask,
                          int n_past, bool flash);

// One token x [D, 1]: its key and value go to row kv_idx (I64 [1]) of the layer's cache, then
// it attends over max_n_kv positions under `mask` (F16 [max_n_kv, 1]).
ggml_tensor* self_attn_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                            const AttnShape& s, const KvCache& cache, int layer, ggml_tensor* pos, ggml_tensor* kv_idx,
                            ggml_tensor* mask, int max_n_kv, bool flash);

// One token for each of B utterances x [D, B] over the batched cache: rows kv_idx (I64 [1, B]),
// positions pos (I32 [B]), mask F16 [max_n_kv, 1, 1, B]. Flash attention only.
ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                                    const AttnShape& s, const KvCache& cache, int layer, ggml_tensor* pos,
                                    ggml_tensor* kv_idx, ggml_tensor* mask, int max_n_kv, int B);

// Tokens x [D, n] over the T_enc frames of the single cross cache.
ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* x, const AttnWeights& w, const AttnShape& s,
                        const KvCache& cache, int layer, int T_enc, bool flash);

// One token per utterance x [D, B] over T_max frames of the batched cross cache, padding hidden
// by `mask` (F16 [T_max, 1, 1, B]). Flash attention only.
ggml_tensor* cross_attn_batched(ggml_context* ctx, ggml_tensor* x, const AttnWeights& w, const AttnShape& s,
                                const KvCache& cache, int layer, ggml_tensor* mask, int T_max, int B);

}  // namespace transcribe::moonshine
