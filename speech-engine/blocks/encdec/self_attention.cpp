// Masked self-attention of the decoder: a run of prompt tokens, one token, and one token for each
// utterance of a batch. Each writes its new keys and values into the self cache first.
#include "speech-engine/blocks/encdec/attention.h"
#include "speech-engine/blocks/encdec/detail/arg_check.h"
#include "speech-engine/blocks/encdec/detail/attention_core.h"

#include "speech-engine/blocks/common/attention_core.h"

#include <cstdint>

namespace transcribe::encdec {

namespace {

using detail::ArgCheck;
using detail::checked_product;
using detail::Projection;

// Groups the flat weight and bias arguments so that the three builders share one validation
// routine and hand each projection on as a unit.
struct SelfWeights {
  Projection query;
  Projection key;
  Projection value;
  Projection output;
};

// One width, d_model, serves all four projections. The quoted names go into the checker so that a
// failure can say which argument was wrong.
void check_weights(ArgCheck& check, const SelfWeights& w, int d_model) {
  check.weight("query weight", w.query.weight, d_model);
  check.bias("query bias", w.query.bias, d_model);
  check.weight("key weight", w.key.weight, d_model);
  check.bias("key bias", w.key.bias, d_model);
  check.weight("value weight", w.value.weight, d_model);
  check.bias("value bias", w.value.bias, d_model);
  check.weight("output weight", w.output.weight, d_model);
  check.bias("output bias", w.output.bias, d_model);
}

// The self cache must hold every position of layers 0 .. layer for n_batch utterances.
void check_self_cache(ArgCheck& check, const KvCache& cache, int layer, int d_model, std::int64_t n_batch) {
  check.expect(layer >= 0, "layer %d is negative", layer);
  check.expect(cache.n_ctx >= 1, "cache context length %d is not positive", cache.n_ctx);
  // A negative layer or an empty context would make the size below meaningless, so the tensors are
  // not examined then. The test covers earlier failures on the same checker too.
  if (!check.ok()) {
    return;
  }
  // The cache does not record its layer count, so only the extent up to the end of this layer can
  // be demanded. Layer 1 with 3 utterances, n_ctx 8 and d_model 8 needs 2 * 3 * 8 * 8 = 384
  // elements.
  const std::int64_t needed = checked_product(std::int64_t{layer} + 1, n_batch, cache.n_ctx, d_model);
  check.cache("kv_self_k", cache.kv_self_k, needed);
  check.cache("kv_self_v", cache.kv_self_v, needed);
}

}  // namespace

// Projects T new columns, copies their keys and values to positions n_past .. n_past + T - 1 of
// the layer, then attends from those T queries over every position from 0. The write position is
// baked into the view offsets, so a graph built here fits one n_past only, unlike block_step,
// which takes its row from an input tensor.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* hidden, const KvCache& cache,
                           ggml_tensor* mask, ggml_tensor* query_weight, ggml_tensor* query_bias,
                           ggml_tensor* key_weight, ggml_tensor* key_bias, ggml_tensor* value_weight,
                           ggml_tensor* value_bias, ggml_tensor* output_weight, ggml_tensor* output_bias, int n_head,
                           int d_model, int layer, int n_past, int T, bool flash) {
  const SelfWeights w{
      {query_weight, query_bias}, {key_weight, key_bias}, {value_weight, value_bias}, {output_weight, output_bias}};
  // Widened before the addition so that the sum cannot overflow int and slip past the context
  // check.
  const std::int64_t n_keys = std::int64_t{n_past} + T;
  ArgCheck check("encdec::block_prefill");
  check.expect(ctx != nullptr, "ctx is null");
  check.graph(graph);
  check.heads(n_head, d_model);
  check.expect(T >= 1 && n_past >= 0, "n_past (%d) must not be negative and T (%d) must be positive", n_past, T);
  check_self_cache(check, cache, layer, d_model, 1);
  // The message names the last position, hence n_keys - 1. With n_past 5 and T 3 there are 8 keys
  // at positions 5 to 7, which just fits an n_ctx of 8.
  check.expect(n_keys <= cache.n_ctx, "positions %d to %lld exceed the cache context length %d", n_past,
               static_cast<long long>(n_keys - 1), cache.n_ctx);
  check.activation("hidden", hidden, d_model, T);
  check_weights(check, w, d_model);
  check.mask("mask", mask, false, flash, n_keys, T, n_head, 1);
  // Checks come before any tensor is made, so a rejected call returns null and leaves the graph as
  // it was.
  if (!check.ok()) {
    return nullptr;
  }

  const int head_dim = d_model / n_head;
  ggml_tensor* q = detail::project(ctx, w.query, hidden);
  ggml_tensor* k = detail::project(ctx, w.key, hidden);
  ggml_tensor* v = detail::project(ctx, w.value, hidden);

  // Offsets count elements and become bytes only in the views. With n_ctx 8, d_model 8, layer 1,
  // n_past 5 and T 2, the layer starts at 64, writing starts at 104 and 16 elements are written.
  const std::int64_t layer_start = std::int64_t{layer} * cache.n_ctx * d_model;
  const std::int64_t write_start = layer_start + std::int64_t{n_past} * d_model;
  const std::int64_t n_written = std::int64_t{T} * d_model;
  // Positions of a single utterance are adjacent, so a flat view covers all T of them. ggml_cpy
  // needs equal element counts, not equal shapes, and converts to the cache's type.
  ggml_tensor* k_rows =
      ggml_view_1d(ctx, cache.kv_self_k, n_written, detail::byte_offset(cache.kv_self_k, write_start));
  ggml_tensor* v_rows =
      ggml_view_1d(ctx, cache.kv_self_v, n_written, detail::byte_offset(cache.kv_self_v, write_start));
  // Both copies must enter the graph before the attention. The key and value views below are taken
  // from the cache tensor, not from the copy's result, so no graph edge links them to the write;
  // only the order of expansion makes the new rows visible.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, k, k_rows));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, v, v_rows));

  ggml_tensor* queries = blocks::split_heads(ctx, q, n_head);
  // Reading starts at the layer, not at write_start, so the queries reach the earlier positions as
  // well as the new ones.
  ggml_tensor* keys = detail::head_view(ctx, cache.kv_self_k, head_dim, n_head, d_model, n_keys, 1, 0, layer_start);
  ggml_tensor* values = detail::head_view(ctx, cache.kv_self_v, head_dim, n_head, d_model, n_keys, 1, 0, layer_start);
  return detail::attend(ctx, queries, keys, values, mask, flash, w.output);
}

// Handles one token whose cache row comes from kv_idx when the graph is computed. No position is
// fixed in the graph, only the number of keys n_kv, so rows not yet filled below n_kv have to be
// hidden by the mask.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* hidden, const KvCache& cache,
                        ggml_tensor* mask, ggml_tensor* kv_idx, ggml_tensor* query_weight, ggml_tensor* query_bias,
                        ggml_tensor* key_weight, ggml_tensor* key_bias, ggml_tensor* value_weight,
                        ggml_tensor* value_bias, ggml_tensor* output_weight, ggml_tensor* output_bias, int n_head,
                        int d_model, int layer, int n_kv, bool flash) {
  const SelfWeights w{
      {query_weight, query_bias}, {key_weight, key_bias}, {value_weight, value_bias}, {output_weight, output_bias}};
  ArgCheck check("encdec::block_step");
  check.expect(ctx != nullptr, "ctx is null");
  check.graph(graph);
  check.heads(n_head, d_model);
  check_self_cache(check, cache, layer, d_model, 1);
  check.expect(n_kv >= 1 && n_kv <= cache.n_ctx, "n_kv %d is outside 1 to the cache context length %d", n_kv,
               cache.n_ctx);
  check.activation("hidden", hidden, d_model, 1);
  check.row_index(kv_idx, 1, 1);
  check_weights(check, w, d_model);
  check.mask("mask", mask, false, flash, n_kv, 1, n_head, 1);
  if (!check.ok()) {
    return nullptr;
  }

  const int head_dim = d_model / n_head;
  ggml_tensor* q = detail::project(ctx, w.query, hidden);
  ggml_tensor* k = detail::project(ctx, w.key, hidden);
  ggml_tensor* v = detail::project(ctx, w.value, hidden);

  const std::int64_t layer_start = std::int64_t{layer} * cache.n_ctx * d_model;
  // The view spans all n_ctx rows of this layer, so kv_idx counts positions within the layer and
  // not rows of the whole cache.
  ggml_tensor* k_rows =
      ggml_view_2d(ctx, cache.kv_self_k, d_model, cache.n_ctx, detail::byte_offset(cache.kv_self_k, d_model),
                   detail::byte_offset(cache.kv_self_k, layer_start));
  ggml_tensor* v_rows =
      ggml_view_2d(ctx, cache.kv_self_v, d_model, cache.n_ctx, detail::byte_offset(cache.kv_self_v, d_model),
                   detail::byte_offset(cache.kv_self_v, layer_start));
  // Expanded ahead of the attention for the same reason as the copies in block_prefill: the reads
  // below do not depend on the write through any edge.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, k_rows, ggml_reshape_2d(ctx, k, d_model, 1), kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, v_rows, ggml_reshape_2d(ctx, v, d_model, 1), kv_idx));

  ggml_tensor* queries = blocks::split_heads(ctx, q, n_head);
  // Covers rows 0 .. n_kv - 1. The token attends to its own key only if its row in kv_idx is below
  // n_kv.
  ggml_tensor* keys = detail::head_view(ctx, cache.kv_self_k, head_dim, n_head, d_model, n_kv, 1, 0, layer_start);
  ggml_tensor* values = detail::head_view(ctx, cache.kv_self_v, head_dim, n_head, d_model, n_kv, 1, 0, layer_start);
  return detail::attend(ctx, queries, keys, values, mask, flash, w.output);
}

// Runs one token for each of B utterances, each with its own cache slice, row and mask. There is
// no flash argument: the mask is checked for the flash path and attend is always called with it.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* hidden, const KvCache& cache,
                                ggml_tensor* mask, ggml_tensor* kv_idx, ggml_tensor* query_weight,
                                ggml_tensor* query_bias, ggml_tensor* key_weight, ggml_tensor* key_bias,
                                ggml_tensor* value_weight, ggml_tensor* value_bias, ggml_tensor* output_weight,
                                ggml_tensor* output_bias, int n_head, int d_model, int layer, int n_kv, int B) {
  const SelfWeights w{
      {query_weight, query_bias}, {key_weight, key_bias}, {value_weight, value_bias}, {output_weight, output_bias}};
  ArgCheck check("encdec::block_step_batched");
  check.expect(ctx != nullptr, "ctx is null");
  check.graph(graph);
  check.heads(n_head, d_model);
  check.expect(B >= 1, "B (%d) must be positive", B);
  check_self_cache(check, cache, layer, d_model, B);
  check.expect(n_kv >= 1 && n_kv <= cache.n_ctx, "n_kv %d is outside 1 to the cache context length %d", n_kv,
               cache.n_ctx);
  check.activation("hidden", hidden, d_model, B);
  check.row_index(kv_idx, 1, B);
  check_weights(check, w, d_model);
  check.mask("mask", mask, true, true, n_kv, 1, n_head, B);
  if (!check.ok()) {
    return nullptr;
  }

  const int head_dim = d_model / n_head;
  ggml_tensor* q = detail::project(ctx, w.query, hidden);
  ggml_tensor* k = detail::project(ctx, w.key, hidden);
  ggml_tensor* v = detail::project(ctx, w.value, hidden);

  // With B 3, n_ctx 8 and d_model 8, utterances lie 64 elements apart and layer 1 starts at 1 * 3
  // * 64 = 192, so its utterance 2 starts at 320.
  const std::int64_t utterance_stride = std::int64_t{cache.n_ctx} * d_model;
  const std::int64_t layer_start = std::int64_t{layer} * B * utterance_stride;
  // The third dimension is the utterance, which lets ggml_set_rows apply each column of kv_idx to
  // that utterance's rows alone.
  ggml_tensor* k_rows = ggml_view_3d(
      ctx, cache.kv_self_k, d_model, cache.n_ctx, B, detail::byte_offset(cache.kv_self_k, d_model),
      detail::byte_offset(cache.kv_self_k, utterance_stride), detail::byte_offset(cache.kv_self_k, layer_start));
  ggml_tensor* v_rows = ggml_view_3d(
      ctx, cache.kv_self_v, d_model, cache.n_ctx, B, detail::byte_offset(cache.kv_self_v, d_model),
      detail::byte_offset(cache.kv_self_v, utterance_stride), detail::byte_offset(cache.kv_self_v, layer_start));
  // The reshape moves the utterance from the second dimension to the third. Left as [d_model, B],
  // the columns would count as B rows of one utterance.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, k_rows, ggml_reshape_3d(ctx, k, d_model, 1, B), kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, v_rows, ggml_reshape_3d(ctx, v, d_model, 1, B), kv_idx));

  // Each column is the single query of a different utterance, so the columns must stay in separate
  // batches instead of becoming B queries over the same keys.
  ggml_tensor* queries = blocks::split_heads_per_column(ctx, q, n_head);
  ggml_tensor* keys =
      detail::head_view(ctx, cache.kv_self_k, head_dim, n_head, d_model, n_kv, B, utterance_stride, layer_start);
  ggml_tensor* values =
      detail::head_view(ctx, cache.kv_self_v, head_dim, n_head, d_model, n_kv, B, utterance_stride, layer_start);
  return detail::attend(ctx, queries, keys, values, mask, true, w.output);
}

}  // namespace transcribe::encdec
