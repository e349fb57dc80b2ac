/*
 * Builds the graph nodes of one decoder layer in five variants that differ in how many tokens,
 * sequences and cache positions they cover. Each checks its arguments, derives query, key and
 * value heads from x, writes the new keys and values into the cache, reads the visible positions
 * back for attention and ends with the feed-forward part. No numbers are computed here; that
 * happens when the caller runs the graph. The single-sequence prefill copies into a fixed view,
 * while the others scatter rows through an index tensor, so their target rows are chosen at run
 * time.
 */
#include "speech-engine/blocks/causal_lm/layer_blocks.h"

#include "speech-engine/blocks/causal_lm/detail/layer_parts.h"
#include "speech-engine/core/log/engine_log.h"

namespace transcribe::causal_lm {

using detail::check_index;
using detail::check_layer;
using detail::check_mask;
using detail::LayerShape;
using detail::refuse;

namespace {

// The first kvw-wide row of (layer, sequence) in a cache of n_seq sequences.
std::int64_t first_row(const KvCache& cache, std::int64_t n_seq, std::int32_t layer, std::int32_t seq) {
  // With 2 sequences of 100 positions, layer 3, sequence 1 starts at row (3 x 2 + 1) x 100 = 700.
  // Widening the layer first keeps the product in 64 bits.
  return (std::int64_t{layer} * n_seq + seq) * cache.n_ctx;
}

// A view longer than n_ctx would run into the next sequence's rows, so every builder bounds its
// position counts here; what only names the count in the error line.
bool check_positions(const char* op, const KvCache& cache, std::int64_t count, const char* what) {
  if (count < 1 || count > cache.n_ctx) {
    refuse(op, "%s %lld outside [1, %d]", what, static_cast<long long>(count), cache.n_ctx);
    return false;
  }
  return true;
}

}  // namespace

// The prompt fills positions 0 to T - 1 of one sequence, so a plain copy is enough and no row
// index is needed. The layer stride comes from options.n_seq, while the step builders use
// cache.n_seq; the two must agree for later steps to find the keys written here.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                           const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t T,
                           ggml_tensor* mask, ggml_tensor* positions, const PrefillOptions& options) {
  constexpr const char* op = "block_prefill";
  const bool flash = options.flash != 0;
  LayerShape shape;
  // check_layer comes first because it fills shape, which the placement test below relies on.
  if (!check_layer(op, ctx, graph, x, w, hp, cache, layer, T, 1, shape) || !check_positions(op, cache, T, "T") ||
      !check_index(op, "positions", positions, GGML_TYPE_I32, T, 1) || !check_mask(op, mask, T, T, 1, hp, flash)) {
    return nullptr;
  }
  // The sequence placement comes from the options; it must stay inside the cache.
  if (options.n_seq < 1 || options.seq < 0 || options.seq >= options.n_seq ||
      (first_row(cache, options.n_seq, layer, options.seq) + T) * shape.kvw > ggml_nelements(cache.k)) {
    // The test compares the prompt's end with the whole tensor. For 2 layers, 1 sequence, 100
    // positions and kvw 64 the tensor has 12800 elements: layer 1 with T = 100 ends at (100 + 100)
    // x 64 = 12800 and just fits.
    refuse(op, "sequence %d of %d does not fit the cache", options.seq, options.n_seq);
    return nullptr;
  }
  const detail::HeadInputs in = detail::head_inputs(ctx, x, w, hp, positions, T, 1);
  const std::int64_t row0 = first_row(cache, options.n_seq, layer, options.seq);
  ggml_tensor* k_rows = detail::cache_rows(ctx, cache.k, shape.kvw, row0, T, 1, cache.n_ctx);
  ggml_tensor* v_rows = detail::cache_rows(ctx, cache.v, shape.kvw, row0, T, 1, cache.n_ctx);
  // The attention reads views of the cache tensor itself, which have no graph edge to these
  // copies. Only the node order makes it see the new rows, so the writes must be expanded first.
  detail::expand_writes(graph, ggml_cpy(ctx, in.k, k_rows), ggml_cpy(ctx, in.v, v_rows));

  ggml_tensor* keys = detail::cache_heads(ctx, cache.k, hp, row0, T, 1, cache.n_ctx);
  ggml_tensor* values = detail::cache_heads(ctx, cache.v, hp, row0, T, 1, cache.n_ctx);
  ggml_tensor* x2 = detail::attention_residual(ctx, x, detail::attend(ctx, in.q, keys, values, mask, hp, flash), w, hp);
  if (options.last_token_only != 0) {
    // The cut comes after attention, which needs the keys of all T positions, and before the
    // feed-forward, which then handles a single column. With T = 5 the view starts at column 4.
    x2 = ggml_cont(ctx, ggml_view_2d(ctx, x2, shape.d, 1, x2->nb[1], x2->nb[1] * static_cast<std::size_t>(T - 1)));
  }
  return detail::feed_forward(ctx, x2, w, hp);
}

// Does the work of block_prefill for B sequences at once. The new rows are packed T apart while
// the sequences lie n_ctx rows apart in the cache, so the rows are scattered by index.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                   const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t T,
                                   std::int32_t B, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                   bool flash) {
  constexpr const char* op = "block_prefill_batched";
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  LayerShape shape;
  if (!check_layer(op, ctx, graph, x, w, hp, cache, layer, T, B, shape) || !check_positions(op, cache, T, "T")) {
    return nullptr;
  }
  // B may be below the cache's sequence count; the first B sequences are then filled and the
  // others keep their contents.
  if (B < 1 || B > cache.n_seq) {
    refuse(op, "B %d outside [1, %d]", B, cache.n_seq);
    return nullptr;
  }
  if (!check_index(op, "positions", positions, GGML_TYPE_I32, T, 1) ||
      !check_index(op, "cache rows", rows, GGML_TYPE_I64, T, B) || !check_mask(op, mask, T, T, B, hp, true)) {
    return nullptr;
  }
  const detail::HeadInputs in = detail::head_inputs(ctx, x, w, hp, positions, T, B);
  const std::int64_t row0 = first_row(cache, cache.n_seq, layer, 0);
  // The target view spans all n_ctx rows of each sequence because an index counts from its own
  // sequence's start. In layer 1 of a cache with 4 sequences of 100 positions, index 5 of sequence
  // 2 is cache row 400 + 200 + 5 = 605.
  ggml_tensor* k_rows = detail::cache_rows(ctx, cache.k, shape.kvw, row0, cache.n_ctx, B, cache.n_ctx);
  ggml_tensor* v_rows = detail::cache_rows(ctx, cache.v, shape.kvw, row0, cache.n_ctx, B, cache.n_ctx);
  // Joins the heads of each token into one kvw-wide row, the unit in which the cache is indexed.
  ggml_tensor* new_k = ggml_reshape_3d(ctx, in.k, shape.kvw, T, B);
  ggml_tensor* new_v = ggml_reshape_3d(ctx, in.v, shape.kvw, T, B);
  detail::expand_writes(graph, ggml_set_rows(ctx, k_rows, new_k, rows), ggml_set_rows(ctx, v_rows, new_v, rows));

  ggml_tensor* keys = detail::cache_heads(ctx, cache.k, hp, row0, T, B, cache.n_ctx);
  ggml_tensor* values = detail::cache_heads(ctx, cache.v, hp, row0, T, B, cache.n_ctx);
  ggml_tensor* x2 = detail::attention_residual(ctx, x, detail::attend(ctx, in.q, keys, values, mask, hp, true), w, hp);
  return detail::feed_forward(ctx, x2, w, hp);
}

// n_kv fixes the length of the attention views, so the graph keeps its shape from step to step and
// the mask has to hide the positions not filled yet. The token's place arrives twice: as I32 for
// the rotary embedding and as I64 for the row to write.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w, const HParams& hp,
                        const KvCache& cache, std::int32_t layer, std::int32_t n_kv, ggml_tensor* mask,
                        ggml_tensor* position, ggml_tensor* row, bool flash) {
  constexpr const char* op = "block_step";
  LayerShape shape;
  if (!check_layer(op, ctx, graph, x, w, hp, cache, layer, 1, 1, shape) || !check_positions(op, cache, n_kv, "n_kv") ||
      !check_index(op, "position", position, GGML_TYPE_I32, 1, 1) ||
      !check_index(op, "cache row", row, GGML_TYPE_I64, 1, 1) || !check_mask(op, mask, n_kv, 1, 1, hp, flash)) {
    return nullptr;
  }
  const detail::HeadInputs in = detail::head_inputs(ctx, x, w, hp, position, 1, 1);
  // A batched cache still strides by all its sequences: with 4 of them and 100 positions, layer 2
  // starts at row 2 x 4 x 100 = 800, and this builder works on sequence 0 there.
  const std::int64_t row0 = first_row(cache, cache.n_seq, layer, 0);
  ggml_tensor* k_rows = detail::cache_rows(ctx, cache.k, shape.kvw, row0, cache.n_ctx, 1, cache.n_ctx);
  ggml_tensor* v_rows = detail::cache_rows(ctx, cache.v, shape.kvw, row0, cache.n_ctx, 1, cache.n_ctx);
  ggml_tensor* new_k = ggml_reshape_2d(ctx, in.k, shape.kvw, 1);
  ggml_tensor* new_v = ggml_reshape_2d(ctx, in.v, shape.kvw, 1);
  detail::expand_writes(graph, ggml_set_rows(ctx, k_rows, new_k, row), ggml_set_rows(ctx, v_rows, new_v, row));

  // The write view covers n_ctx rows but the reads stop at n_kv, so the written row must be below
  // n_kv for the token to attend to itself.
  ggml_tensor* keys = detail::cache_heads(ctx, cache.k, hp, row0, n_kv, 1, cache.n_ctx);
  ggml_tensor* values = detail::cache_heads(ctx, cache.v, hp, row0, n_kv, 1, cache.n_ctx);
  ggml_tensor* x2 = detail::attention_residual(ctx, x, detail::attend(ctx, in.q, keys, values, mask, hp, flash), w, hp);
  return detail::feed_forward(ctx, x2, w, hp);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t n_kv,
                                std::int32_t B, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                bool flash) {
  constexpr const char* op = "block_step_batched";
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  LayerShape shape;
  // x is checked as B tokens of one sequence, the shape in which each utterance can have its own
  // rotary position.
  if (!check_layer(op, ctx, graph, x, w, hp, cache, layer, B, 1, shape) || !check_positions(op, cache, n_kv, "n_kv")) {
    return nullptr;
  }
  if (B < 1 || B > cache.n_seq) {
    refuse(op, "B %d outside [1, %d]", B, cache.n_seq);
    return nullptr;
  }
  if (!check_index(op, "positions", positions, GGML_TYPE_I32, B, 1) ||
      !check_index(op, "cache rows", rows, GGML_TYPE_I64, 1, B) || !check_mask(op, mask, n_kv, 1, B, hp, true)) {
    return nullptr;
  }
  // Each utterance is one token at its own position: rotate as B tokens, then lay the queries
  // out per utterance.
  detail::HeadInputs in = detail::head_inputs(ctx, x, w, hp, positions, B, 1);
  // Moves B from the token dimension to the batch dimension, so that each query meets only the
  // keys of its own utterance.
  ggml_tensor* q = ggml_reshape_4d(ctx, in.q, hp.head_dim, hp.n_head, 1, B);
  const std::int64_t row0 = first_row(cache, cache.n_seq, layer, 0);
  ggml_tensor* k_rows = detail::cache_rows(ctx, cache.k, shape.kvw, row0, cache.n_ctx, B, cache.n_ctx);
  ggml_tensor* v_rows = detail::cache_rows(ctx, cache.v, shape.kvw, row0, cache.n_ctx, B, cache.n_ctx);
  // One row per utterance lets each write at its own length: row indices 7, 4 and 9 go to
  // sequences 0, 1 and 2.
  ggml_tensor* new_k = ggml_reshape_3d(ctx, in.k, shape.kvw, 1, B);
  ggml_tensor* new_v = ggml_reshape_3d(ctx, in.v, shape.kvw, 1, B);
  detail::expand_writes(graph, ggml_set_rows(ctx, k_rows, new_k, rows), ggml_set_rows(ctx, v_rows, new_v, rows));

  // All utterances read the same n_kv positions whatever their lengths, so the unfilled tail of a
  // shorter one has to be hidden by the mask.
  ggml_tensor* keys = detail::cache_heads(ctx, cache.k, hp, row0, n_kv, B, cache.n_ctx);
  ggml_tensor* values = detail::cache_heads(ctx, cache.v, hp, row0, n_kv, B, cache.n_ctx);
  ggml_tensor* x2 = detail::attention_residual(ctx, x, detail::attend(ctx, q, keys, values, mask, hp, true), w, hp);
  return detail::feed_forward(ctx, x2, w, hp);
}

// Widens block_step to T_v tokens. All their keys are written before any of them attends, so a
// token can see the earlier ones of the group, and the mask must hide the later ones.
ggml_tensor* block_verify(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                          const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t T_v,
                          std::int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  constexpr const char* op = "block_verify";
  LayerShape shape;
  // These checks run while the graph is built, before the index tensors need to hold data; keeping
  // the row values inside the cache is up to the caller.
  if (!check_layer(op, ctx, graph, x, w, hp, cache, layer, T_v, 1, shape) || !check_positions(op, cache, T_v, "T_v") ||
      !check_positions(op, cache, n_kv, "n_kv") || !check_index(op, "positions", positions, GGML_TYPE_I32, T_v, 1) ||
      !check_index(op, "cache rows", rows, GGML_TYPE_I64, T_v, 1) || !check_mask(op, mask, n_kv, T_v, 1, hp, flash)) {
    return nullptr;
  }
  const detail::HeadInputs in = detail::head_inputs(ctx, x, w, hp, positions, T_v, 1);
  const std::int64_t row0 = first_row(cache, cache.n_seq, layer, 0);
  ggml_tensor* k_rows = detail::cache_rows(ctx, cache.k, shape.kvw, row0, cache.n_ctx, 1, cache.n_ctx);
  ggml_tensor* v_rows = detail::cache_rows(ctx, cache.v, shape.kvw, row0, cache.n_ctx, 1, cache.n_ctx);
  ggml_tensor* new_k = ggml_reshape_2d(ctx, in.k, shape.kvw, T_v);
  ggml_tensor* new_v = ggml_reshape_2d(ctx, in.v, shape.kvw, T_v);
  detail::expand_writes(graph, ggml_set_rows(ctx, k_rows, new_k, rows), ggml_set_rows(ctx, v_rows, new_v, rows));

  ggml_tensor* keys = detail::cache_heads(ctx, cache.k, hp, row0, n_kv, 1, cache.n_ctx);
  ggml_tensor* values = detail::cache_heads(ctx, cache.v, hp, row0, n_kv, 1, cache.n_ctx);
  ggml_tensor* x2 = detail::attention_residual(ctx, x, detail::attend(ctx, in.q, keys, values, mask, hp, flash), w, hp);
  return detail::feed_forward(ctx, x2, w, hp);
}

}  // namespace transcribe::causal_lm
