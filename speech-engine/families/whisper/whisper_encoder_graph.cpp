/*
 * Records the ggml graph that turns one window of log-mel frames into encoder states. Two
 * convolutions, the second of which halves the frame count, lead into position embeddings, a stack
 * of pre-norm attention and feed-forward blocks, and a final norm. The caller allocates the graph,
 * writes `mel_in`, runs it and reads `out`. Intermediate tensors are kept for dumping, except a
 * position table that is the shared weight itself.
 */
#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/detail/graph_ops.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include <cstdio>

namespace transcribe::whisper {

// The mask is null, so each frame attends to the whole window, later frames included. As in the
// decoder, the key projection has no bias.
ggml_tensor* encoder_self_attn(ggml_context* ctx, const WhisperEncoderLayer& l, ggml_tensor* x, std::int32_t n_heads,
                               bool flash) {
  ggml_tensor* q = ggml_cont(ctx, blocks::split_heads(ctx, blocks::linear(ctx, x, l.attn_q_w, l.attn_q_b), n_heads));
  ggml_tensor* k = ggml_cont(ctx, blocks::split_heads(ctx, ggml_mul_mat(ctx, l.attn_k_w, x), n_heads));
  ggml_tensor* v = ggml_cont(ctx, blocks::split_heads(ctx, blocks::linear(ctx, x, l.attn_v_w, l.attn_v_b), n_heads));
  ggml_tensor* attended = blocks::attention_core(ctx, q, k, v, nullptr, flash);
  return blocks::linear(ctx, attended, l.attn_out_w, l.attn_out_b);
}

WhisperEncoderGraph build_encoder(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& h,
                                  std::int32_t n_mel_frames, bool flash) {
  WhisperEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  if (n_mel_frames % 2 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   n_mel_frames);
    return g;
  }
  // 3000 mel frames give 1500 encoder positions. The limit is the number of rows in the position
  // table, so a longer window would have no embedding for its last frames.
  const std::int32_t n_enc = n_mel_frames / 2;
  if (n_enc > h.enc_max_source_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", n_enc,
                   h.enc_max_source_positions);
    return g;
  }
  const std::int64_t d = h.enc_d_model;

  g.mel_in =
      transcribe_name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, n_mel_frames), "enc.mel.in");
  ggml_set_input(g.mel_in);

  // The convolutions run over time, so time goes innermost: [frames, M].
  g.mel = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));
  ggml_tensor* x = transcribe_conv1d(ctx, t.enc_conv0_w, g.mel, 1, 1, 1);
  // The bias is reshaped to [1, D, 1, 1] so that it broadcasts over time, the innermost dimension
  // here.
  x = ggml_add(ctx, x, ggml_reshape_4d(ctx, t.enc_conv0_b, 1, d, 1, 1));
  x = ggml_gelu_erf(ctx, x);
  g.conv1_out = transcribe_name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");

  // conv1_out was turned to [D, frames] for naming and dumping, so it is turned back before the
  // second convolution.
  x = ggml_cont(ctx, ggml_transpose(ctx, g.conv1_out));
  x = transcribe_conv1d(ctx, t.enc_conv1_w, x, 2, 1, 1);
  x = ggml_add(ctx, x, ggml_reshape_4d(ctx, t.enc_conv1_b, 1, d, 1, 1));
  x = ggml_gelu_erf(ctx, x);
  // Back to [D, n_enc], the layout of the position table that is added next.
  g.conv2_out = transcribe_name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out");

  // The full table is used as it is; the weight itself is never renamed or flagged, since
  // every session of the model shares it.
  const bool full_table = n_enc == h.enc_max_source_positions;
  g.pos_emb = full_table ? t.enc_pos_emb
                         : transcribe_name_tensor(ggml_view_2d(ctx, t.enc_pos_emb, d, n_enc, t.enc_pos_emb->nb[1], 0),
                                                  "enc.pos_emb");
  g.embed_out = transcribe_name_tensor(ggml_add(ctx, g.conv2_out, g.pos_emb), "enc.embed.out");

  ggml_tensor* hidden = g.embed_out;
  char name[64];
  for (std::size_t i = 0; i < t.enc_layers.size(); ++i) {
    const WhisperEncoderLayer& l = t.enc_layers[i];
    ggml_tensor* normed = transcribe_layer_norm(ctx, hidden, l.norm_attn_w, l.norm_attn_b);
    hidden = ggml_add(ctx, hidden, encoder_self_attn(ctx, l, normed, h.enc_n_heads, flash));
    normed = transcribe_layer_norm(ctx, hidden, l.norm_ffn_w, l.norm_ffn_b);
    hidden = ggml_add(ctx, hidden, detail::feed_forward(ctx, normed, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    g.block_outs.push_back(transcribe_name_tensor(hidden, name));
  }
  // A model without encoder layers leaves both fields unset; front() and back() on an empty vector
  // would be undefined.
  if (!g.block_outs.empty()) {
    g.first_block_out = g.block_outs.front();
    g.last_block_out = g.block_outs.back();
  }
  g.final =
      transcribe_name_tensor(transcribe_layer_norm(ctx, hidden, t.enc_final_norm_w, t.enc_final_norm_b), "enc.final");
  // Keeps the final states from being overwritten by later allocations, so they can be read after
  // the run.
  ggml_set_output(g.final);
  g.out = g.final;

  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.final);

  // The null entry stands in for the position table when it is the weight itself, and the loop
  // skips it.
  for (ggml_tensor* kept : {g.mel, g.conv1_out, g.conv2_out, full_table ? nullptr : g.pos_emb, g.embed_out}) {
    if (kept != nullptr) {
      transcribe_dump_keep_output(kept);
    }
  }
  for (ggml_tensor* block : g.block_outs) {
    transcribe_dump_keep_output(block);
  }
  return g;
}

}  // namespace transcribe::whisper
