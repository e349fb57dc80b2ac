/*
 * Builds the ggml graphs that advance a Whisper decoder by one token, either for one utterance or
 * for each utterance of a batch. A builder creates the input tensors, embeds token and position,
 * passes the sum through every decoder layer and ends in logits over the vocabulary.
 * Self-attention stores the new key and value in the cache and reads a fixed-length stretch of it
 * back, so the cache is what carries earlier tokens into the next step. Nothing is computed here:
 * the caller fills the inputs and runs the graph afterwards.
 */
#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/encdec/attention.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/detail/graph_ops.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

namespace transcribe::whisper {

// Self-attention of one block for a single new token. x must hold one column, because key and
// value are reshaped to exactly one cache row of width d, and d has to be a multiple of n_heads
// for the heads to cover that row.
ggml_tensor* self_attn_step(ggml_context* ctx, ggml_cgraph* graph, const WhisperDecoderLayer& l, WhisperKVCache& cache,
                            ggml_tensor* x, int block, std::int32_t max_n_kv, ggml_tensor* kv_idx, std::int32_t n_heads,
                            ggml_tensor* mask, bool flash) {
  const std::int64_t d = x->ne[0];
  const std::int64_t hd = d / n_heads;
  const std::size_t es = ggml_element_size(cache.self_k);
  ggml_tensor* q = blocks::split_heads(ctx, blocks::linear(ctx, x, l.self_q_w, l.self_q_b), n_heads);
  // The key projection has no bias tensor in the catalogue, so it is a bare matrix product, unlike
  // query and value.
  ggml_tensor* k = ggml_mul_mat(ctx, l.self_k_w, x);
  ggml_tensor* v = blocks::linear(ctx, x, l.self_v_w, l.self_v_b);

  // The row index is an input, so one graph serves every position up to max_n_kv.
  const std::size_t block_offset = static_cast<std::size_t>(block) * cache.n_ctx * d * es;
  // Each block owns n_ctx consecutive rows of d elements. With d = 384, n_ctx = 448 and 2-byte
  // elements, block 2 starts at byte 2 * 448 * 384 * 2 = 688128.
  ggml_tensor* key_rows = ggml_view_2d(ctx, cache.self_k, d, cache.n_ctx, d * es, block_offset);
  ggml_tensor* value_rows = ggml_view_2d(ctx, cache.self_v, d, cache.n_ctx, d * es, block_offset);
  // The views read below point at the cache tensor, not at the result of these writes, so the
  // graph holds no dependency between them. Expanding the writes now places them earlier in the
  // node order; without that, attention could miss the current token's own key and value.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, key_rows, ggml_reshape_2d(ctx, k, d, 1), kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, value_rows, ggml_reshape_2d(ctx, v, d, 1), kv_idx));

  // Strides alone split the heads, without a copy: positions lie one row apart, heads hd elements
  // apart. With d = 384 and 6 heads, hd is 64 and head 1 begins 128 bytes into a row of 2-byte
  // elements. All max_n_kv rows are read, so the mask has to hide those not yet written.
  ggml_tensor* keys = ggml_view_3d(ctx, cache.self_k, hd, max_n_kv, n_heads, d * es, hd * es, block_offset);
  ggml_tensor* values = ggml_view_3d(ctx, cache.self_v, hd, max_n_kv, n_heads, d * es, hd * es, block_offset);
  return blocks::linear(ctx, blocks::attention_core(ctx, q, keys, values, mask, flash), l.self_out_w, l.self_out_b);
}

// The same step for n_batch utterances, one column of x each. Every utterance has its own cache
// region and its own row index, so they may stand at different positions.
ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, const WhisperDecoderLayer& l,
                                    WhisperKVCache& cache, ggml_tensor* x, int block, std::int32_t max_n_kv,
                                    ggml_tensor* kv_idx, std::int32_t n_heads, ggml_tensor* mask) {
  const std::int64_t d = x->ne[0];
  const std::int64_t n_batch = x->ne[1];
  const std::int64_t hd = d / n_heads;
  const std::size_t es = ggml_element_size(cache.self_k);
  // The columns are separate utterances here, not successive positions of one sequence, so the
  // heads are split within each column and the batch stays a dimension of its own.
  ggml_tensor* q = blocks::split_heads_per_column(ctx, blocks::linear(ctx, x, l.self_q_w, l.self_q_b), n_heads);
  ggml_tensor* k = ggml_mul_mat(ctx, l.self_k_w, x);
  ggml_tensor* v = blocks::linear(ctx, x, l.self_v_w, l.self_v_b);

  // Utterances lie one after another inside a block. With d = 384, n_ctx = 448 and 2-byte elements
  // the stride is 344064 bytes, so with 4 utterances block 1 starts at 1376256.
  const std::size_t utterance_stride = static_cast<std::size_t>(d) * es * cache.n_ctx;
  const std::size_t block_offset = static_cast<std::size_t>(block) * d * n_batch * cache.n_ctx * es;
  ggml_tensor* key_rows =
      ggml_view_3d(ctx, cache.self_k, d, cache.n_ctx, n_batch, d * es, utterance_stride, block_offset);
  ggml_tensor* value_rows =
      ggml_view_3d(ctx, cache.self_v, d, cache.n_ctx, n_batch, d * es, utterance_stride, block_offset);
  // As in the single step, the writes must enter the graph before the reads. Row i of kv_idx picks
  // the cache row for utterance i.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, key_rows, ggml_reshape_3d(ctx, k, d, 1, n_batch), kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, value_rows, ggml_reshape_3d(ctx, v, d, 1, n_batch), kv_idx));

  ggml_tensor* keys =
      ggml_view_4d(ctx, cache.self_k, hd, max_n_kv, n_heads, n_batch, d * es, hd * es, utterance_stride, block_offset);
  ggml_tensor* values =
      ggml_view_4d(ctx, cache.self_v, hd, max_n_kv, n_heads, n_batch, d * es, hd * es, utterance_stride, block_offset);
  // Flash attention is fixed on because build_step_batched refuses to build without it.
  return blocks::linear(ctx, blocks::attention_core(ctx, q, keys, values, mask, true), l.self_out_w, l.self_out_b);
}

// Builds the single-utterance step. On failure the returned record has no graph assigned, since
// that member is set last; other members may already be filled, so the graph is the one to test.
WhisperStepGraph build_step(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h, WhisperKVCache& cache,
                            std::int32_t max_n_kv, std::int32_t n_enc, bool flash) {
  WhisperStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || n_enc <= 0 || cache.self_k == nullptr || cache.cross_k == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, n_enc);
    return g;
  }
  // A longer window would make the key and value views run past this block's rows into the next
  // block.
  if (max_n_kv > cache.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.n_batch = 1;
  g.token_ids = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  g.pos_ids = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  g.kv_idx = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.self_mask = transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  for (ggml_tensor* input : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask}) {
    ggml_set_input(input);
  }
  // A padded cross cache has more rows than the encoder output fills, and those extra rows need
  // masking. With n_cross_pad = 1500 and n_enc = 1200 the mask has 1500 entries; with n_enc =
  // 1500, or with no padding, no mask input is created, so the caller must not expect one.
  const std::int32_t rows = cache.n_cross_pad < 1 ? n_enc : cache.n_cross_pad;
  if (n_enc < rows) {
    g.cross_mask = transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rows, 1), "step.cross_mask");
    ggml_set_input(g.cross_mask);
  }
  ggml_tensor* cross = detail::f16_mask(ctx, g.cross_mask);

  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* hidden =
      ggml_add(ctx, ggml_get_rows(ctx, t.dec_token_embd, g.token_ids), ggml_get_rows(ctx, t.dec_pos_emb, g.pos_ids));
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& layer = t.dec_layers[l];
    const int block = static_cast<int>(l);
    ggml_tensor* normed = transcribe_layer_norm(ctx, hidden, layer.norm_self_w, layer.norm_self_b);
    // Each sublayer normalises its input first and adds its result to the unnormalised stream.
    hidden = ggml_add(
        ctx, hidden,
        self_attn_step(ctx, graph, layer, cache, normed, block, max_n_kv, g.kv_idx, h.dec_n_heads, g.self_mask, flash));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_cross_w, layer.norm_cross_b);
    hidden =
        ggml_add(ctx, hidden, cross_attn_cached(ctx, layer, cache, normed, block, n_enc, h.dec_n_heads, cross, flash));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_ffn_w, layer.norm_ffn_b);
    hidden =
        ggml_add(ctx, hidden, detail::feed_forward(ctx, normed, layer.fc1_w, layer.fc1_b, layer.fc2_w, layer.fc2_b));
  }
  ggml_tensor* normed = transcribe_layer_norm(ctx, hidden, t.dec_final_norm_w, t.dec_final_norm_b);
  // The token embedding doubles as the output matrix, giving one score per vocabulary entry.
  g.logits = transcribe_name_tensor(ggml_mul_mat(ctx, t.dec_token_embd, normed), "step.logits_raw");
  // Marking the tensor as an output keeps the allocator from reusing its memory before the caller
  // has read it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Builds the batched step. It differs from build_step in that the cross mask is always an input,
// so utterances of different encoder lengths can share one graph.
WhisperStepGraph build_step_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                    WhisperKVCache& cache, std::int32_t max_n_kv, std::int32_t n_cross,
                                    std::int32_t n_batch, bool flash) {
  WhisperStepGraph g;
  // n_batch must equal the cache's own batch size because the block offsets are computed from it;
  // another value would address the wrong utterance's rows. This refusal is not logged.
  if (ctx == nullptr || max_n_kv <= 0 || n_cross <= 0 || n_batch <= 0 || cache.self_k == nullptr ||
      cache.cross_k == nullptr || max_n_kv > cache.n_ctx || n_cross > cache.n_cross_pad || n_batch != cache.n_batch) {
    return g;
  }
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path");
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.n_batch = n_batch;
  g.token_ids = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.token_ids");
  g.pos_ids = transcribe_name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.pos_ids");
  g.kv_idx = transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.kv_idx");
  g.self_mask =
      transcribe_name_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch), "step.self_mask");
  // This mask is created as F16 directly, whereas build_step takes F32 and converts it, so the
  // caller has to write half-precision values here.
  g.cross_mask =
      transcribe_name_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_cross, 1, 1, n_batch), "step.cross_mask");
  for (ggml_tensor* input : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.cross_mask}) {
    ggml_set_input(input);
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepBatchedGraphNodes, false);
  if (graph == nullptr) {
    return g;
  }
  // The cross half of the cache as the shared attention builders read it.
  encdec::KvCache shared_cache;
  shared_cache.kv_self_k = cache.self_k;
  shared_cache.kv_self_v = cache.self_v;
  shared_cache.kv_cross_k = cache.cross_k;
  shared_cache.kv_cross_v = cache.cross_v;
  shared_cache.n_ctx = cache.n_ctx;
  const std::int64_t d = h.dec_d_model;
  ggml_tensor* hidden =
      ggml_add(ctx, ggml_get_rows(ctx, t.dec_token_embd, g.token_ids), ggml_get_rows(ctx, t.dec_pos_emb, g.pos_ids));
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const WhisperDecoderLayer& layer = t.dec_layers[l];
    const int block = static_cast<int>(l);
    ggml_tensor* normed = transcribe_layer_norm(ctx, hidden, layer.norm_self_w, layer.norm_self_b);
    hidden = ggml_add(ctx, hidden,
                      self_attn_step_batched(ctx, graph, layer, cache, normed, block, max_n_kv, g.kv_idx, h.dec_n_heads,
                                             g.self_mask));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_cross_w, layer.norm_cross_b);
    // Only the query and output weights are passed; the keys and values come from the cross cache,
    // which must be filled before the graph runs.
    hidden = ggml_add(ctx, hidden,
                      transcribe_cross_attn_step_batched(ctx, normed, shared_cache, g.cross_mask, layer.cross_q_w,
                                                         layer.cross_q_b, layer.cross_out_w, layer.cross_out_b,
                                                         h.dec_n_heads, d, block, n_cross, n_batch));
    normed = transcribe_layer_norm(ctx, hidden, layer.norm_ffn_w, layer.norm_ffn_b);
    hidden =
        ggml_add(ctx, hidden, detail::feed_forward(ctx, normed, layer.fc1_w, layer.fc1_b, layer.fc2_w, layer.fc2_b));
  }
  ggml_tensor* normed = transcribe_layer_norm(ctx, hidden, t.dec_final_norm_w, t.dec_final_norm_b);
  g.logits = transcribe_name_tensor(ggml_mul_mat(ctx, t.dec_token_embd, normed), "step.logits_raw_b");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::whisper
