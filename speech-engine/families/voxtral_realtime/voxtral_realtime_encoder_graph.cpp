/*
 * Builds the encoder graphs that turn mel frames into audio tokens for the decoder, and prepares
 * their host-side inputs. The mel passes two causal convolutions, the attention layers and a final
 * norm; then each group of downsample_factor frames is joined and projected into one token. The
 * single-clip graph also keeps the intermediate tensors for dumps, while the batched one keeps
 * only the projection. frame_major and sliding_window_mask produce data in the layouts that mel_in
 * and mask expect. A builder that fails returns its record with `graph` null.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_encoder_graph.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <limits>
#include <string>

namespace transcribe::voxtral_realtime {
namespace {

// Upper limit on the nodes of either encoder graph; ggml aborts beyond it.
constexpr std::size_t kEncoderNodes = 8192;

ggml_tensor* new_input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                       const char* name) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// [E x H, T, B] -> rotated [E, T, H, B] (a permuted view).
ggml_tensor* rotated_heads(ggml_context* ctx, ggml_tensor* x, const HParams& h, ggml_tensor* positions) {
  // ggml_rope_ext matches the positions against the third dimension, so the rotation has to come
  // before the permute, while that dimension is still time.
  ggml_tensor* y = ggml_reshape_4d(ctx, x, h.enc_head_dim, h.enc_n_heads, x->ne[1], x->ne[2]);
  // NEOX mode pairs element i of a head with element i + E / 2. A frequency scale of 1 and an
  // extension factor of 0 leave plain rotary embedding, in which the last two numbers have no
  // effect.
  y = ggml_rope_ext(ctx, y, positions, nullptr, h.enc_head_dim, GGML_ROPE_TYPE_NEOX, h.enc_max_positions,
                    h.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  return ggml_permute(ctx, y, 0, 2, 1, 3);
}

// Same layout as rotated_heads without the rotation, for the values: position enters attention
// through queries and keys only.
ggml_tensor* plain_heads(ggml_context* ctx, ggml_tensor* x, const HParams& h) {
  return ggml_permute(ctx, ggml_reshape_4d(ctx, x, h.enc_head_dim, h.enc_n_heads, x->ne[1], x->ne[2]), 0, 2, 1, 3);
}

// One pre-norm layer over x [D, T, B].
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const HParams& h,
                           ggml_tensor* positions, ggml_tensor* mask, bool flash) {
  const std::int64_t T = x->ne[1];
  const std::int64_t B = x->ne[2];
  ggml_tensor* n = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.enc_rms_norm_eps), l.attn_norm);
  ggml_tensor* q = rotated_heads(ctx, blocks::linear(ctx, n, l.q_w, l.q_b), h, positions);
  ggml_tensor* k = rotated_heads(ctx, blocks::linear(ctx, n, l.k_w, nullptr), h, positions);
  ggml_tensor* v = plain_heads(ctx, blocks::linear(ctx, n, l.v_w, l.v_b), h);
  // Permuting changes only the strides; these copies make the three tensors contiguous before
  // attention.
  q = ggml_cont(ctx, q);
  k = ggml_cont(ctx, k);
  v = ggml_cont(ctx, v);
  ggml_tensor* merged = blocks::attention_core(ctx, q, k, v, mask, flash);  // [E x H, T x B]
  // Attention folds time and batch into one dimension, so T and B are restored here. The width is
  // E x H, which out_w maps back to D for the residual sum.
  ggml_tensor* o = ggml_reshape_3d(ctx, merged, merged->ne[0], T, B);
  x = ggml_add(ctx, x, blocks::linear(ctx, o, l.out_w, l.out_b));
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.enc_rms_norm_eps), l.ffn_norm);
  // Gated feed-forward: the SiLU of one projection scales the other element by element, and only
  // the projection back down has a bias.
  ggml_tensor* gated =
      ggml_mul(ctx, ggml_silu(ctx, blocks::linear(ctx, f, l.gate, nullptr)), blocks::linear(ctx, f, l.up, nullptr));
  return ggml_add(ctx, x, blocks::linear(ctx, gated, l.down, l.down_b));
}

// mel [M, T_mel, B] -> [D, T_enc, B].
ggml_tensor* stem(ggml_context* ctx, const Weights& w, const HParams& h, ggml_tensor* mel) {
  const std::int64_t d = h.enc_d_model;
  // The convolution runs along the first dimension, so time is moved there and moved back at the
  // end.
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [T_mel, M, B]
  // With kernels of width 3, padding 2 at stride 1 keeps the length and padding 1 at stride 2
  // halves it: 10 frames stay 10, then become 5.
  x = causal_conv(ctx, w.conv0_w, x, 1, 2);
  // The bias is shaped [1, d, 1] to broadcast over time and batch. The erf form is the exact GELU,
  // not ggml's tanh approximation.
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
  x = causal_conv(ctx, w.conv1_w, x, 2, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv1_b, 1, d, 1)));
  return ggml_cont(ctx, ggml_transpose(ctx, x));
}

// e [D, T_enc, B] -> [hidden, tokens, B]: S consecutive frames side by side, two linear layers.
ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& h, ggml_tensor* e, std::int32_t tokens) {
  const std::int64_t B = e->ne[2];
  const std::int64_t frames = std::int64_t{tokens} * h.downsample_factor;
  // Drops trailing frames that do not fill a token: 10 frames at a factor of 4 give 2 tokens from
  // the first 8 frames.
  if (frames != e->ne[1]) e = ggml_view_3d(ctx, e, e->ne[0], frames, B, e->nb[1], e->nb[2], 0);
  // The shortened view has gaps between clips, and a reshape needs contiguous data, hence the
  // copy. proj_input_dim must equal D times the downsample factor.
  ggml_tensor* z = ggml_reshape_3d(ctx, ggml_cont(ctx, e), h.proj_input_dim, tokens, B);
  z = ggml_gelu_erf(ctx, blocks::linear(ctx, z, w.proj1_w, nullptr));
  return blocks::linear(ctx, z, w.proj2_w, nullptr);
}

void keep(ggml_tensor* t, const std::string& name) {
  transcribe_name_tensor(t, name.c_str());
  transcribe_dump_keep_output(t);
}

}  // namespace

// Pads zeros before the first frame only, so no output depends on later input. A left_pad of 0
// leaves x as it is, which suits input that already carries its left context.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad) {
  ggml_tensor* padded = left_pad > 0 ? ggml_pad_ext(ctx, x, left_pad, 0, 0, 0, 0, 0, 0, 0) : x;
  return transcribe_conv1d(ctx, kernel, padded, stride, 0, 1);
}

EncoderGraph encoder(ggml_context* ctx, const Weights& w, const HParams& h, std::int32_t n_mel_frames, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 4) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  g.n_enc = encoder_frames(n_mel_frames);
  // Integer division: a partial last group yields no token, and project cuts the same frames off.
  g.n_tokens = g.n_enc / h.downsample_factor;
  if (g.n_tokens < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", g.n_enc);
    return g;
  }
  g.mel_in = new_input(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, n_mel_frames, 1, "enc.mel.in");
  g.positions = new_input(ctx, GGML_TYPE_I32, g.n_enc, 1, 1, "enc.positions");
  g.mask = new_input(ctx, GGML_TYPE_F16, g.n_enc, g.n_enc, 1, "enc.attn_mask");
  ggml_tensor* x = stem(ctx, w, h, g.mel_in);
  keep(x, "enc.embedder.out");
  g.embed_out = x;
  for (std::size_t i = 0; i < w.enc_layers.size(); ++i) {
    x = encoder_layer(ctx, x, w.enc_layers[i], h, g.positions, g.mask, flash);
    keep(x, "enc.block." + std::to_string(i) + ".out");
    g.layer_outputs.push_back(x);
  }
  g.enc_out = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.enc_rms_norm_eps), w.final_norm);
  keep(g.enc_out, "enc.out");
  g.proj_out = project(ctx, w, h, g.enc_out, g.n_tokens);
  // Drops the batch dimension of 1, leaving [hidden, tokens]. The name and output flag go on the
  // reshaped tensor, the one callers read.
  g.proj_out = ggml_reshape_2d(ctx, g.proj_out, g.proj_out->ne[0], g.n_tokens);
  keep(g.proj_out, "proj.out");
  ggml_set_output(g.proj_out);
  g.proj_dump = g.proj_out;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, g.proj_out);
  ggml_build_forward_expand(graph, g.embed_out);
  ggml_build_forward_expand(graph, g.enc_out);
  for (ggml_tensor* t : g.layer_outputs) ggml_build_forward_expand(graph, t);
  g.graph = graph;
  return g;
}

// Encodes n_batch clips of the same frame count, with shared positions and mask. Nothing here
// marks where a shorter, padded clip ends, so its surplus tokens are for the caller to ignore.
// proj_out stays [hidden, tokens, n_batch].
EncoderBatchGraph encoder_batched(ggml_context* ctx, const Weights& w, const HParams& h, std::int32_t n_mel_frames,
                                  std::int32_t n_batch, bool flash) {
  EncoderBatchGraph g;
  g.n_batch = n_batch;
  if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                   n_mel_frames, n_batch);
    return g;
  }
  g.n_enc = encoder_frames(n_mel_frames);
  g.n_tokens = g.n_enc / h.downsample_factor;
  if (g.n_tokens < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", g.n_enc);
    return g;
  }
  g.mel_in = new_input(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, n_mel_frames, n_batch, "enc.mel.in.batched");
  g.positions = new_input(ctx, GGML_TYPE_I32, g.n_enc, 1, 1, "enc.positions.batched");
  g.mask = new_input(ctx, GGML_TYPE_F16, g.n_enc, g.n_enc, 1, "enc.attn_mask.batched");
  ggml_tensor* x = stem(ctx, w, h, g.mel_in);
  for (const EncoderLayer& l : w.enc_layers) x = encoder_layer(ctx, x, l, h, g.positions, g.mask, flash);
  ggml_tensor* e = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.enc_rms_norm_eps), w.final_norm);
  g.proj_out = transcribe_name_tensor(project(ctx, w, h, e, g.n_tokens), "proj.out.batched");
  ggml_set_output(g.proj_out);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, g.proj_out);
  g.graph = graph;
  return g;
}

// The mask is added to the attention scores: 0 keeps a pair and minus infinity removes it. Row i
// is the querying frame and column j the frame looked at. The window must be at least 1, or a row
// would have nothing open and its softmax no valid result.
std::vector<ggml_fp16_t> sliding_window_mask(std::int32_t T, std::int32_t window) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(T) * static_cast<std::size_t>(T), closed);
  for (std::int32_t i = 0; i < T; ++i) {
    // Frame i sees itself and the window - 1 frames before it. With window 2, row 0 opens column 0
    // and row 3 opens columns 2 and 3.
    for (std::int32_t j = i - window + 1 > 0 ? i - window + 1 : 0; j <= i; ++j) {
      mask[static_cast<std::size_t>(i) * static_cast<std::size_t>(T) + static_cast<std::size_t>(j)] = open;
    }
  }
  return mask;
}

// Copies `count` frames starting at `first` from a mel stored bin by bin into frame-by-frame
// order. The caller must keep first + count within `frames` and give `out` room for count * bins
// values.
void frame_major(const std::vector<float>& mel, std::int32_t bins, std::int32_t frames, std::int32_t first,
                 std::int32_t count, float* out) {
  const std::size_t n_bins = static_cast<std::size_t>(bins);
  const std::size_t stride = static_cast<std::size_t>(frames);
  for (std::size_t j = 0; j < static_cast<std::size_t>(count); ++j) {
    for (std::size_t b = 0; b < n_bins; ++b) {
      // With 128 bins, 100 frames and first = 10, bin 1 of output frame 2 is out[257], read from
      // mel[112].
      out[j * n_bins + b] = mel[b * stride + static_cast<std::size_t>(first) + j];
    }
  }
}

}  // namespace transcribe::voxtral_realtime
