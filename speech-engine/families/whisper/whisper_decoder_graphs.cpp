/*
 * Records the ggml graphs of the whisper decoder; nothing is computed until the caller allocates a
 * graph, fills its inputs and runs it. One pair of builders projects the encoder output into the
 * cross-attention cache, build_decoder_kv appends tokens to the self-attention cache and reads
 * both caches, and build_decoder handles a whole sequence without any cache. The cross cache must
 * be filled by a run before a cached decoder graph is computed, because that graph only reads it.
 * The cache tensors are flat, so writers and readers must agree on the offsets and row counts
 * worked out here. On failure the builders return early without a graph, so callers have to test
 * `graph` before using the other fields.
 */
#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/detail/graph_ops.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include <algorithm>
#include <cstdio>

namespace transcribe::whisper {

namespace {

bool cache_ready(const WhisperKVCache& cache) {
  return cache.self_k != nullptr && cache.self_v != nullptr && cache.cross_k != nullptr && cache.cross_v != nullptr;
}

// Rows per block in the cross part: padded in the single cache.
std::int32_t cross_rows(const WhisperKVCache& cache, std::int32_t n_enc) {
  // build_cross_kv picks its row count by the same rule. If the two differed, the blocks after the
  // first would be read from the wrong offset.
  return cache.n_cross_pad > 0 ? cache.n_cross_pad : n_enc;
}

// Final norm, tied output head and (unless raw) log-softmax.
void add_head(ggml_context* ctx, const WhisperTensors& t, ggml_tensor* hidden, bool raw_logits,
              WhisperDecoderGraph& g) {
  g.out_before_head = transcribe_name_tensor(transcribe_layer_norm(ctx, hidden, t.dec_final_norm_w, t.dec_final_norm_b),
                                             "dec.out_before_head");
  // The token embedding table doubles as the output head: [D, V] times [D, n] gives one row of V
  // logits per token.
  g.logits_raw = transcribe_name_tensor(ggml_mul_mat(ctx, t.dec_token_embd, g.out_before_head), "dec.logits_raw");
  // Log-softmax shifts all logits of a row by the same amount, so the largest entry stays the same
  // and a caller that needs only the ranking can skip the work.
  if (raw_logits) {
    g.logits = g.logits_raw;
  } else {
    g.logits_final = transcribe_name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    g.logits = g.logits_final;
  }
  // Marking the tensor as an output stops the allocator from reusing its memory, so it can still
  // be read after the run.
  ggml_set_output(g.logits);
}

// `pos_is_weight` says that pos_emb is the model's own table rather than a tensor of this graph.
// It is then left out, since a shared weight must not be flagged.
void keep_for_dump(const WhisperDecoderGraph& g, bool pos_is_weight) {
  for (ggml_tensor* kept :
       {g.token_emb, pos_is_weight ? nullptr : g.pos_emb, g.embed_sum, g.out_before_head, g.logits_raw}) {
    if (kept != nullptr) {
      transcribe_dump_keep_output(kept);
    }
  }
  for (ggml_tensor* block : g.block_outs) {
    transcribe_dump_keep_output(block);
  }
}

}  // namespace

// Attention without a cache: queries come from `x`, keys and values from `src`. Passing the same
// tensor twice gives self-attention, and passing the encoder output gives cross-attention. The key
// projection has no bias, which is why there is no k_b parameter.
ggml_tensor* mha(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* q_w, ggml_tensor* q_b,
                 ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b,
                 std::int32_t n_heads, ggml_tensor* mask, bool flash) {
  ggml_tensor* q = ggml_cont(ctx, blocks::split_heads(ctx, blocks::linear(ctx, x, q_w, q_b), n_heads));
  ggml_tensor* k = ggml_cont(ctx, blocks::split_heads(ctx, ggml_mul_mat(ctx, k_w, src), n_heads));
  ggml_tensor* v = ggml_cont(ctx, blocks::split_heads(ctx, blocks::linear(ctx, src, v_w, v_b), n_heads));
  return blocks::linear(ctx, blocks::attention_core(ctx, q, k, v, mask, flash), out_w, out_b);
}

// Computes keys and values for the new tokens only, stores them at rows n_past onwards of this
// block, then attends over the first n_kv_used rows of the block. Rows beyond n_past + n are not
// written here, so a wider window relies on `mask` to hide them.
ggml_tensor* self_attn_prefill(ggml_context* ctx, ggml_cgraph* graph, const WhisperDecoderLayer& l,
                               WhisperKVCache& cache, ggml_tensor* x, int block, std::int32_t n_past,
                               std::int32_t n_kv_used, std::int32_t n_heads, ggml_tensor* mask, bool flash) {
  const std::int64_t d = x->ne[0];
  const std::int64_t n = x->ne[1];
  const std::int64_t hd = d / n_heads;
  const std::size_t es = ggml_element_size(cache.self_k);
  ggml_tensor* q = blocks::split_heads(ctx, blocks::linear(ctx, x, l.self_q_w, l.self_q_b), n_heads);
  ggml_tensor* k = ggml_mul_mat(ctx, l.self_k_w, x);
  ggml_tensor* v = blocks::linear(ctx, x, l.self_v_w, l.self_v_b);

  // The new rows go in before the attention reads the block.
  const std::size_t row_offset =
      static_cast<std::size_t>(d) * (static_cast<std::size_t>(block) * cache.n_ctx + n_past) * es;
  // ggml runs nodes in the order they were added, and the views below have no graph edge to these
  // copies. Expanding the copies now is what puts them ahead of the attention. For D = 384, n_ctx
  // = 448, block 1, n_past = 4 and F16 elements, the offset is 384 * (448 + 4) * 2 = 347136 bytes.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, n * d, row_offset)));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, n * d, row_offset)));

  const std::size_t block_offset = static_cast<std::size_t>(block) * cache.n_ctx * d * es;
  // The strides split the heads without moving data: the next position is a full row of D elements
  // away, the next head only hd elements. With D = 384 and 6 heads, head 2 starts 128 elements
  // into each row.
  ggml_tensor* keys = ggml_view_3d(ctx, cache.self_k, hd, n_kv_used, n_heads, d * es, hd * es, block_offset);
  ggml_tensor* values = ggml_view_3d(ctx, cache.self_v, hd, n_kv_used, n_heads, d * es, hd * es, block_offset);
  return blocks::linear(ctx, blocks::attention_core(ctx, q, keys, values, mask, flash), l.self_out_w, l.self_out_b);
}

// Only the query is computed here; keys and values are what the cross graph left in the cache. All
// rows of the block are viewed, padding included, so a padded cache needs `mask` to hide the rows
// past n_enc.
ggml_tensor* cross_attn_cached(ggml_context* ctx, const WhisperDecoderLayer& l, WhisperKVCache& cache, ggml_tensor* x,
                               int block, std::int32_t n_enc, std::int32_t n_heads, ggml_tensor* mask, bool flash) {
  const std::int64_t d = x->ne[0];
  const std::int64_t hd = d / n_heads;
  const std::size_t es = ggml_element_size(cache.cross_k);
  const std::int64_t rows = cross_rows(cache, n_enc);
  ggml_tensor* q = blocks::split_heads(ctx, blocks::linear(ctx, x, l.cross_q_w, l.cross_q_b), n_heads);
  const std::size_t offset = static_cast<std::size_t>(rows) * block * d * es;
  ggml_tensor* keys = ggml_view_3d(ctx, cache.cross_k, hd, rows, n_heads, d * es, hd * es, offset);
  ggml_tensor* values = ggml_view_3d(ctx, cache.cross_v, hd, rows, n_heads, d * es, hd * es, offset);
  return blocks::linear(ctx, blocks::attention_core(ctx, q, keys, values, mask, flash), l.cross_out_w, l.cross_out_b);
}

// Projects one utterance's encoder output into the keys and values of each decoder block.
// `encoder_out` is an existing tensor that is viewed in place, not an input for the caller to
// fill, so it must hold its data when the graph runs.
WhisperDecoderGraph build_cross_kv(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                   WhisperKVCache& cache, ggml_tensor* encoder_out, std::int32_t n_enc) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || encoder_out == nullptr || n_enc <= 0 || !cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), n_enc);
    return g;
  }
  const std::int64_t d = h.dec_d_model;
  const std::int64_t rows = cache.n_cross_pad < 1 ? n_enc : cache.n_cross_pad;
  // More frames than `rows` would spill into the next block's part of the cache. The encoder
  // tensor may be longer than n_enc, in which case the view below takes its first n_enc frames.
  if (n_enc > rows || encoder_out->ne[1] < n_enc || encoder_out->ne[0] != d) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), n_enc);
    return g;
  }
  g.encoder_out =
      transcribe_name_tensor(ggml_view_2d(ctx, encoder_out, d, n_enc, encoder_out->nb[1], 0), "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kCrossGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  const std::size_t es = ggml_element_size(cache.cross_k);
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& layer = t.dec_layers[l];
    ggml_tensor* k = ggml_mul_mat(ctx, layer.cross_k_w, g.encoder_out);
    ggml_tensor* v = blocks::linear(ctx, g.encoder_out, layer.cross_v_w, layer.cross_v_b);
    // Blocks are spaced by the padded row count, though only n_enc rows are written in each. With
    // 1536 rows, D = 384 and F16 elements, block 2 starts at 2 * 1536 * 384 * 2 = 2359296 bytes.
    // The padding rows keep their old contents, which the decoder's cross mask hides.
    const std::size_t offset = l * static_cast<std::size_t>(rows) * d * es;
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n_enc * d, offset)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n_enc * d, offset)));
  }
  return g;
}

// Same projection for several utterances of equal frame count. Here the encoder output is a fresh
// F32 input of shape [D, n_frames, n_batch], which the caller fills after allocation.
WhisperDecoderGraph build_cross_kv_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                           WhisperKVCache& cache, std::int32_t n_frames, std::int32_t n_batch) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || n_frames <= 0 || n_batch <= 0 || !cache_ready(cache)) {
    return g;
  }
  const std::int64_t d = h.dec_d_model;
  g.encoder_out =
      transcribe_name_tensor(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, n_frames, n_batch), "dec.encoder_out");
  ggml_set_input(g.encoder_out);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossBatchedGraphNodes, false);
  if (graph == nullptr) {
    return g;
  }
  const std::size_t es = ggml_element_size(cache.cross_k);
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& layer = t.dec_layers[l];
    ggml_tensor* k = ggml_mul_mat(ctx, layer.cross_k_w, g.encoder_out);
    ggml_tensor* v = blocks::linear(ctx, g.encoder_out, layer.cross_v_w, layer.cross_v_b);
    // Each layer holds its utterances one after another. With 1500 frames and a batch of 2, layer
    // 1 starts at row 3000 and its second utterance at row 4500.
    const std::size_t offset = l * static_cast<std::size_t>(n_frames) * n_batch * d * es;
    const std::size_t utterance_stride = static_cast<std::size_t>(n_frames) * d * es;
    ggml_build_forward_expand(
        graph,
        ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.cross_k, d, n_frames, n_batch, d * es, utterance_stride, offset)));
    ggml_build_forward_expand(
        graph,
        ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.cross_v, d, n_frames, n_batch, d * es, utterance_stride, offset)));
  }
  g.graph = graph;
  return g;
}

// Decodes n_tokens new tokens on top of n_past cached ones. The caller keeps count of n_past: the
// graph writes its rows there, overwriting whatever the cache held at those positions.
WhisperDecoderGraph build_decoder_kv(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                     WhisperKVCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                     std::int32_t n_enc, std::int32_t kv_pad, bool raw_logits, bool flash) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || n_enc <= 0 || n_past < 0 || !cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, n_enc);
    return g;
  }
  const std::int32_t n_kv = n_past + n_tokens;
  if (n_kv > cache.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  const std::int32_t pad = std::max(1, kv_pad);
  std::int32_t n_kv_used = n_kv;
  if (pad > 1) {
    // Rounds the key window up to a multiple of `pad`, which must be a power of two for the mask
    // with -pad to work. With pad 32, 33 keys give (33 + 31) & -32 = 64. With pad 256, 300 keys
    // give 512, which a context of 448 cuts to 448.
    n_kv_used = std::min(cache.n_ctx, std::max(pad, (n_kv + pad - 1) & -pad));
  }
  g.token_ids = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  ggml_set_input(g.token_ids);
  // The position input has no field in the returned struct, so callers have to look it up by this
  // name.
  ggml_tensor* pos_ids = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_set_input(pos_ids);
  // A single token with an exact window may look at each cached row, so it needs no mask. Several
  // tokens must not see later ones, and a padded window contains rows that are not yet valid.
  if (n_tokens > 1 || n_kv_used > n_kv) {
    g.causal_mask =
        transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv_used, n_tokens), "dec.causal_mask");
    ggml_set_input(g.causal_mask);
  }
  // The mask exists only when the cache has padding rows to hide; otherwise the field stays unset
  // and there is nothing to fill.
  if (cache.n_cross_pad > 0 && n_enc < cache.n_cross_pad) {
    g.cross_mask =
        transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cache.n_cross_pad, n_tokens), "dec.cross_mask");
    ggml_set_input(g.cross_mask);
  }
  ggml_tensor* causal = detail::f16_mask(ctx, g.causal_mask);
  ggml_tensor* cross = detail::f16_mask(ctx, g.cross_mask);

  g.token_emb = transcribe_name_tensor(ggml_get_rows(ctx, t.dec_token_embd, g.token_ids), "dec.token_emb");
  g.pos_emb = transcribe_name_tensor(ggml_get_rows(ctx, t.dec_pos_emb, pos_ids), "dec.pos_emb");
  g.embed_sum = transcribe_name_tensor(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
  // Created before the layers, unlike in build_decoder, because self_attn_prefill adds its cache
  // writes to the graph while the layers are being built.
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
    return g;
  }

  ggml_tensor* hidden = g.embed_sum;
  char name[64];
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& layer = t.dec_layers[l];
    const int block = static_cast<int>(l);
    // Each sublayer works on a normalised copy, and its result is added to the unnormalised
    // stream. The order is self-attention, cross-attention, feed-forward.
    ggml_tensor* normed = transcribe_layer_norm(ctx, hidden, layer.norm_self_w, layer.norm_self_b);
    hidden = ggml_add(
        ctx, hidden,
        self_attn_prefill(ctx, g.graph, layer, cache, normed, block, n_past, n_kv_used, h.dec_n_heads, causal, flash));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_cross_w, layer.norm_cross_b);
    hidden =
        ggml_add(ctx, hidden, cross_attn_cached(ctx, layer, cache, normed, block, n_enc, h.dec_n_heads, cross, flash));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_ffn_w, layer.norm_ffn_b);
    hidden =
        ggml_add(ctx, hidden, detail::feed_forward(ctx, normed, layer.fc1_w, layer.fc1_b, layer.fc2_w, layer.fc2_b));
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    g.block_outs.push_back(transcribe_name_tensor(hidden, name));
  }
  add_head(ctx, t, hidden, raw_logits, g);
  ggml_build_forward_expand(g.graph, g.logits);
  // Only a pass that starts on an empty cache keeps its intermediate tensors; later steps skip
  // this.
  if (n_past == 0) {
    keep_for_dump(g, false);
  }
  return g;
}

// Runs the whole sequence from position 0 and recomputes all keys and values, so it neither needs
// nor changes a cache. Its logits are log-probabilities, never raw.
WhisperDecoderGraph build_decoder(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                  std::int32_t seq_len, std::int32_t n_enc, bool flash) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || seq_len <= 0 || n_enc <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                   static_cast<void*>(ctx), seq_len, n_enc);
    return g;
  }
  if (seq_len > h.dec_max_target_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                   h.dec_max_target_positions);
    return g;
  }
  const std::int64_t d = h.dec_d_model;
  g.token_ids = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
  ggml_set_input(g.token_ids);
  g.encoder_out = transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n_enc), "dec.encoder_out");
  ggml_set_input(g.encoder_out);
  if (seq_len > 1) {
    g.causal_mask = transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
    ggml_set_input(g.causal_mask);
  }
  ggml_tensor* causal = detail::f16_mask(ctx, g.causal_mask);

  const bool full_table = seq_len == h.dec_max_target_positions;
  g.token_emb = transcribe_name_tensor(ggml_get_rows(ctx, t.dec_token_embd, g.token_ids), "dec.token_emb");
  // Positions are the first seq_len rows of the table, so this graph has no position input. At
  // full length the weight itself is used, without renaming it, and keep_for_dump is told to leave
  // it alone.
  g.pos_emb = full_table ? t.dec_pos_emb
                         : transcribe_name_tensor(ggml_view_2d(ctx, t.dec_pos_emb, d, seq_len, t.dec_pos_emb->nb[1], 0),
                                                  "dec.pos_emb");
  g.embed_sum = transcribe_name_tensor(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");

  ggml_tensor* hidden = g.embed_sum;
  char name[64];
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& layer = t.dec_layers[l];
    ggml_tensor* normed = transcribe_layer_norm(ctx, hidden, layer.norm_self_w, layer.norm_self_b);
    hidden = ggml_add(ctx, hidden,
                      mha(ctx, normed, normed, layer.self_q_w, layer.self_q_b, layer.self_k_w, layer.self_v_w,
                          layer.self_v_b, layer.self_out_w, layer.self_out_b, h.dec_n_heads, causal, flash));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_cross_w, layer.norm_cross_b);
    // No cross mask is needed: encoder_out has exactly n_enc rows, without padding.
    hidden =
        ggml_add(ctx, hidden,
                 mha(ctx, normed, g.encoder_out, layer.cross_q_w, layer.cross_q_b, layer.cross_k_w, layer.cross_v_w,
                     layer.cross_v_b, layer.cross_out_w, layer.cross_out_b, h.dec_n_heads, nullptr, flash));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_ffn_w, layer.norm_ffn_b);
    hidden =
        ggml_add(ctx, hidden, detail::feed_forward(ctx, normed, layer.fc1_w, layer.fc1_b, layer.fc2_w, layer.fc2_b));
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    g.block_outs.push_back(transcribe_name_tensor(hidden, name));
  }
  add_head(ctx, t, hidden, false, g);
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
    return g;
  }
  // Expanding from the logits pulls in all the nodes they depend on, so the graph can be created
  // this late.
  ggml_build_forward_expand(g.graph, g.logits);
  keep_for_dump(g, full_table);
  return g;
}

}  // namespace transcribe::whisper
