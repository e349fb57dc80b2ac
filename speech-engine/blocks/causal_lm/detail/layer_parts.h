#pragma once
// What the five layer builders share: argument checks, the projections with their norms
// and rotary embedding, views into the cache, the attention core and the feed-forward.

#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::causal_lm::detail {

// Logs "causal_lm <op>: invalid args (<reason>)" at error level.
void refuse(const char* op, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct LayerShape {
  std::int64_t d = 0;         // hidden width
  std::int64_t kvw = 0;       // n_head_kv x head_dim
  std::int64_t n_layers = 0;  // layers the cache holds
};

// Checks what every builder needs (graph, input, weights and their shapes, head layout, cache,
// layer index); x must be F32 of width d with the given sizes in dims 1 to 3.
bool check_layer(const char* op, ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                 const HParams& hp, const KvCache& cache, std::int32_t layer, std::int64_t ne1, std::int64_t ne2,
                 LayerShape& shape);

// A contiguous index tensor of the type with exactly these sizes in dims 0 and 1.
bool check_index(const char* op, const char* what, ggml_tensor* t, ggml_type type, std::int64_t ne0, std::int64_t ne1);

// A mask the attention can read: [keys, >= queries, heads or a divisor, batch or a divisor],
// contiguous, F16 for the flash path and F16 or F32 otherwise.
bool check_mask(const char* op, ggml_tensor* mask, std::int64_t keys, std::int64_t queries, std::int64_t batch,
                const HParams& hp, bool flash);

// A matrix product that asks for F32 accumulation when the weight is F16.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

struct HeadInputs {
  ggml_tensor* q;  // [head_dim, n_head, tokens, batch], normed and rotated
  ggml_tensor* k;  // [head_dim, n_head_kv, tokens, batch], normed and rotated
  ggml_tensor* v;  // [head_dim, n_head_kv, tokens, batch]
};

// Attention norm, the three projections, the optional per-head norms and the rotary embedding
// (positions: I32 [tokens]). With an attention scale set, the queries are pre-multiplied so that
// the core's 1 / sqrt(head_dim) gives that scale.
HeadInputs head_inputs(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const HParams& hp,
                       ggml_tensor* positions, std::int64_t tokens, std::int64_t batch);

// Rows [kvw, n_rows, batch] of a cache tensor from `first_row` (in kvw-wide rows); batch
// entries are `batch_stride` rows apart.
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* cache, std::int64_t kvw, std::int64_t first_row,
                        std::int64_t n_rows, std::int64_t batch, std::int64_t batch_stride);

// The same span seen per head: [head_dim, n_rows, n_head_kv, batch].
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const HParams& hp, std::int64_t first_row,
                         std::int64_t n_rows, std::int64_t batch, std::int64_t batch_stride);

// Attention of q [head_dim, n_head, n_q, batch] over keys and values [head_dim, n_kv,
// n_head_kv, batch]: flash, or (batch 1 only) soft-max with the key/value heads repeated over
// their query heads. Result [n_head x head_dim, n_q x batch].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HParams& hp, bool flash);

// x + output projection of the attention (times the residual scale).
ggml_tensor* attention_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attention, const LayerWeights& w,
                                const HParams& hp);

// x2 + the gated feed-forward of x2 (times the residual scale).
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x2, const LayerWeights& w, const HParams& hp);

// Expands the writes of the new keys and values into the graph, keys first.
void expand_writes(ggml_cgraph* graph, ggml_tensor* key_write, ggml_tensor* value_write);

}  // namespace transcribe::causal_lm::detail
