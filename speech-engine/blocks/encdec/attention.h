#pragma once
// Attention sublayers of the encoder-decoder families' decoders, from the query projection to the
// output projection (layer norms, residuals and the feed-forward part stay with the families).
//
// Common to every builder:
//   - head_dim = d_model / n_head, scale = 1 / sqrt(head_dim);
//   - weights are [d_model (input), d_model (output)] matrices; a null bias is skipped;
//   - the result is F32 [d_model, T] (or [d_model, B] for the batched forms);
//   - masks are additive (0 = may attend, -inf = may not) and must be F16 on the flash path.
//
// The builders that write the cache add their writes to `graph` (keys, then values) before
// returning, so a computed graph stores the new keys and values before the attention reads them.
//
// A call whose arguments do not fit together (a null input, for example the failed result of an
// earlier block; shapes that disagree with d_model, n_head, T or B; a cache too small for the
// layer and positions; a mask or index of the wrong type or shape) logs one error line that
// begins with the builder's name and returns null without adding anything to the graph.

#include "speech-engine/blocks/encdec/kv_cache.h"

#include "ggml.h"

namespace transcribe {

namespace encdec {

// T queries (T = hidden->ne[1]) over all T_enc frames of the single cross cache; no mask.
ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* hidden, const KvCache& cache, ggml_tensor* query_weight,
                        ggml_tensor* query_bias, ggml_tensor* output_weight, ggml_tensor* output_bias, int n_head,
                        int d_model, int layer, int T_enc, bool flash);

// Writes positions n_past .. n_past + T - 1 of the single self cache, then T queries over
// positions 0 .. n_past + T - 1. `mask` ([n_past + T, >= T]) may be null.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* hidden, const KvCache& cache,
                           ggml_tensor* mask, ggml_tensor* query_weight, ggml_tensor* query_bias,
                           ggml_tensor* key_weight, ggml_tensor* key_bias, ggml_tensor* value_weight,
                           ggml_tensor* value_bias, ggml_tensor* output_weight, ggml_tensor* output_bias, int n_head,
                           int d_model, int layer, int n_past, int T, bool flash);

// Writes the row named by `kv_idx` (I64, one element) of the single self cache, then one query
// over positions 0 .. n_kv - 1. `mask` ([n_kv, >= 1]) may be null.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* hidden, const KvCache& cache,
                        ggml_tensor* mask, ggml_tensor* kv_idx, ggml_tensor* query_weight, ggml_tensor* query_bias,
                        ggml_tensor* key_weight, ggml_tensor* key_bias, ggml_tensor* value_weight,
                        ggml_tensor* value_bias, ggml_tensor* output_weight, ggml_tensor* output_bias, int n_head,
                        int d_model, int layer, int n_kv, bool flash);

// One token for each of B utterances: utterance b writes row kv_idx[0, b] (I64 [1, B]) of its own
// slice of the batched self cache, then attends over its positions 0 .. n_kv - 1 under row b of
// `mask` (F16 [n_kv, 1, 1, B]). Flash attention only.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* hidden, const KvCache& cache,
                                ggml_tensor* mask, ggml_tensor* kv_idx, ggml_tensor* query_weight,
                                ggml_tensor* query_bias, ggml_tensor* key_weight, ggml_tensor* key_bias,
                                ggml_tensor* value_weight, ggml_tensor* value_bias, ggml_tensor* output_weight,
                                ggml_tensor* output_bias, int n_head, int d_model, int layer, int n_kv, int B);

}  // namespace encdec

// The cross-attention of one batched decode step: one query per utterance over that utterance's
// T_enc frames of the batched cross cache, under `cross_mask` (F16 [T_enc, 1, 1, B]) that hides
// each utterance's padding frames. Flash attention only.
ggml_tensor* transcribe_cross_attn_step_batched(ggml_context* ctx, ggml_tensor* hidden, const encdec::KvCache& cache,
                                                ggml_tensor* cross_mask, ggml_tensor* query_weight,
                                                ggml_tensor* query_bias, ggml_tensor* output_weight,
                                                ggml_tensor* output_bias, int n_head, int d_model, int layer, int T_enc,
                                                int B);

// The same operation under the name some families call it by.
inline ggml_tensor* transcribe_self_attn_step_batched(ggml_context* ctx, ggml_tensor* hidden,
                                                      const encdec::KvCache& cache, ggml_tensor* cross_mask,
                                                      ggml_tensor* query_weight, ggml_tensor* query_bias,
                                                      ggml_tensor* output_weight, ggml_tensor* output_bias, int n_head,
                                                      int d_model, int layer, int T_enc, int B) {
  return transcribe_cross_attn_step_batched(ctx, hidden, cache, cross_mask, query_weight, query_bias, output_weight,
                                            output_bias, n_head, d_model, layer, T_enc, B);
}

}  // namespace transcribe
