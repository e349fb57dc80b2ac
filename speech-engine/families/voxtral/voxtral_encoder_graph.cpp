/*
 * Builds the graphs that turn mel windows into rows of the decoder's width, without computing
 * them. The single-window and batched builders check their sizes, create the mel input and share
 * encoder_stack, which runs convolutions, positions, layers and projector. They differ in
 * attention choice and in taps: the single form records intermediate stages, the batched one does
 * not. Both insist on twice max_source_positions frames, because the position table and the
 * projector's reshape depend on that length. A null graph in the result means failure.
 */
#include "speech-engine/families/voxtral/voxtral_encoder_graph.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <string>

namespace transcribe::voxtral {
namespace {

// One limit serves both builders, since more windows enlarge a tensor dimension and do not add
// nodes.
constexpr std::size_t kEncoderNodes = 8192;

// [d, T, B] -> contiguous [d / heads, T, heads, B].
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads) {
  // With d = 1280 and 20 heads, each head gets 64 values: the reshape gives [64, 20, T, B] and the
  // permute [64, T, 20, B]. The permute changes strides alone, hence the copy to contiguous
  // memory. d has to divide evenly by n_heads, which the hyperparameter checks ensure.
  const std::int64_t d = x->ne[0];
  ggml_tensor* y = ggml_reshape_4d(ctx, x, d / n_heads, n_heads, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
}

// The key projection has no bias, while query, value and output do. The null mask lets every
// position attend to every other within its window.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderLayer& l, std::int32_t n_heads,
                       bool flash) {
  const std::int64_t d = x->ne[0];
  const std::int64_t T = x->ne[1];
  const std::int64_t B = x->ne[2];
  ggml_tensor* q = heads_of(ctx, blocks::linear(ctx, x, l.q_w, l.q_b), n_heads);
  ggml_tensor* k = heads_of(ctx, blocks::linear(ctx, x, l.k_w, nullptr), n_heads);
  ggml_tensor* v = heads_of(ctx, blocks::linear(ctx, x, l.v_w, l.v_b), n_heads);
  ggml_tensor* merged = blocks::attention_core(ctx, q, k, v, nullptr, flash);  // [d, T x B]
  // The core returns the windows' columns joined in one dimension: with T = 1500 and B = 4 there
  // are 6000, split here back into windows. A single window goes back to two dimensions.
  ggml_tensor* o = B == 1 ? ggml_reshape_2d(ctx, merged, d, T) : ggml_reshape_3d(ctx, merged, d, T, B);
  return blocks::linear(ctx, o, l.out_w, l.out_b);
}

// Borrowed pointers into the caller's result, used while the stack is being built. A null member
// switches that tap off.
struct StackTaps {
  std::vector<ggml_tensor*>* layer_outputs = nullptr;
  ggml_tensor** enc_out = nullptr;
};

// mel [mels, frames, W] -> projected [H, P / ds, W]; the taps name and keep the single-window
// stages for dumps.
ggml_tensor* encoder_stack(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h, ggml_tensor* mel,
                           bool flash, const StackTaps& taps) {
  const std::int64_t W = mel->ne[2];
  const std::int64_t d = h.enc_d_model;
  // The convolutions run along the first dimension, so time has to come first and the mel bins
  // become channels.
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [frames, mels, W]
  x = transcribe_conv1d(ctx, w.conv0_w, x, 1, 1, 1);
  // Channels sit in the second dimension here, so the bias is reshaped to [1, d, 1] to broadcast
  // over time and windows.
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
  // This second convolution halves the length: 3000 frames become 1500 positions.
  x = transcribe_conv1d(ctx, w.conv1_w, x, 2, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv1_b, 1, d, 1)));  // [P, d, W]
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                                // [d, P, W]
  // The same position table is added to each window, so every window counts its positions from the
  // start.
  x = ggml_add(ctx, x, w.pos_emb);
  for (std::size_t i = 0; i < w.enc_layers.size(); ++i) {
    const VoxtralEncoderLayer& l = w.enc_layers[i];
    // Only the branch input is normalized. The residual x is added back unnormalized, here and
    // again after the feed-forward part.
    ggml_tensor* a =
        attention(ctx, transcribe_layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b), l, h.enc_n_heads, flash);
    ggml_tensor* x1 = ggml_add(ctx, x, a);
    ggml_tensor* f = transcribe_layer_norm(ctx, x1, l.norm_ffn_w, l.norm_ffn_b);
    f = blocks::linear(ctx, ggml_gelu_erf(ctx, blocks::linear(ctx, f, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
    x = ggml_add(ctx, x1, f);
    if (taps.layer_outputs != nullptr) {
      transcribe_name_tensor(x, ("enc.block." + std::to_string(i) + ".out").c_str());
      transcribe_dump_keep_output(x);
      taps.layer_outputs->push_back(x);
    }
  }
  ggml_tensor* e = transcribe_layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  if (taps.enc_out != nullptr) {
    *taps.enc_out = transcribe_name_tensor(e, "enc.out");
    transcribe_dump_keep_output(e);
  }
  // Each position's d values are contiguous, so this stacks ds consecutive positions.
  const std::int64_t stacked = h.max_source_positions / h.downsample_factor;
  // With d = 1280 and a factor of 4, 1500 positions become 375 rows of 5120 values. The reshape
  // needs matching element counts, which holds because check_model requires proj_input_dim = d x
  // factor and an even division of the positions.
  ggml_tensor* p = ggml_reshape_3d(ctx, ggml_cont(ctx, e), h.proj_input_dim, stacked, W);
  p = ggml_gelu_erf(ctx, blocks::linear(ctx, p, w.proj1_w, nullptr));
  return blocks::linear(ctx, p, w.proj2_w, nullptr);
}

// A frame's mel values are contiguous, followed by the next frame, then the next window. The input
// flag marks a tensor whose data is written after allocation.
ggml_tensor* mel_input(ggml_context* ctx, const VoxtralHParams& h, std::int64_t frames, std::int64_t chunks,
                       const char* name) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, frames, chunks);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

ggml_tensor* encoder_self_attn(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderLayer& layer,
                               std::int32_t n_heads, bool use_flash) {
  return attention(ctx, x, layer, n_heads, use_flash);
}

// Shares its body with the single form; the third dimension of x decides how many windows are
// handled.
ggml_tensor* encoder_self_attn_batched(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderLayer& layer,
                                       std::int32_t n_heads) {
  return attention(ctx, x, layer, n_heads, true);
}

VoxtralEncoderGraph encoder(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                            std::int32_t n_mel_frames, bool use_flash) {
  VoxtralEncoderGraph g;
  // An odd count could not be halved exactly by the second convolution.
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
                   n_mel_frames);
    return g;
  }
  if (n_mel_frames / 2 != h.max_source_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                   n_mel_frames / 2, h.max_source_positions, 2 * h.max_source_positions);
    return g;
  }
  g.mel_in = mel_input(ctx, h, n_mel_frames, 1, "enc.mel.in");
  // The stack writes enc_out and appends the layer outputs straight into g, in layer order.
  g.proj_out = encoder_stack(ctx, w, h, g.mel_in, use_flash, StackTaps{&g.layer_outputs, &g.enc_out});
  transcribe_name_tensor(g.proj_out, "proj.out");
  transcribe_dump_keep_output(g.proj_out);
  ggml_set_output(g.proj_out);
  g.proj_dump = g.proj_out;
  // Created after the tensors, since nothing in the stack takes the graph. If this fails, g keeps
  // its tensors but has no graph.
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.proj_out);
  // The tapped stages already feed the projector, so these calls add no second copy of their
  // nodes.
  ggml_build_forward_expand(g.graph, g.enc_out);
  for (ggml_tensor* t : g.layer_outputs) ggml_build_forward_expand(g.graph, t);
  return g;
}

VoxtralEncoderBatchGraph encoder_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                         std::int32_t n_mel_frames, std::int32_t n_chunks, bool use_flash) {
  VoxtralEncoderBatchGraph g;
  // Flash is required up front, so the stack below is given a plain true. n_chunks may be 1.
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", n_mel_frames,
                   n_chunks, use_flash ? 1 : 0);
    return g;
  }
  if (n_mel_frames / 2 != h.max_source_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
                   n_mel_frames / 2, h.max_source_positions);
    return g;
  }
  g.mel_in = mel_input(ctx, h, n_mel_frames, n_chunks, "enc.mel.in.batched");
  // Empty taps leave the layer outputs unnamed and unrecorded.
  g.proj_out = encoder_stack(ctx, w, h, g.mel_in, true, StackTaps{});
  transcribe_name_tensor(g.proj_out, "proj.out.batched");
  ggml_set_output(g.proj_out);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.proj_out);
  return g;
}

}  // namespace transcribe::voxtral
