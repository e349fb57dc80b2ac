/*
 * Builds the two ggml graphs of the audio side and uploads the encoder's inputs. encoder() creates
 * named input tensors, projects the features to the hidden width, runs the conformer layers and
 * joins the chosen layer outputs. projector() cuts such frames into fixed windows and lets a small
 * set of queries attend to each one, giving a fixed number of audio tokens per window. Both set
 * graph as their last step, so a null graph in the returned struct is the failure signal.
 * set_encoder_inputs() may run only once the tensors of encoder() have backend memory.
 */
#include "speech-engine/families/granite/granite_encoder_graph.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/granite/granite_conformer.h"
#include "speech-engine/families/granite/granite_frames.h"

#include "ggml-backend.h"

#include <algorithm>
#include <string>

namespace transcribe::granite {
namespace {

constexpr std::size_t kEncoderNodes = 16384;
constexpr std::size_t kProjectorNodes = 4096;
constexpr float kEncoderEps = 1e-5f;

ggml_tensor* encoder_input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                           const char* name) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
  ggml_set_name(t, name);
  // The input flag makes the graph allocator place the tensor up front, so its data can be written
  // before the graph is computed.
  ggml_set_input(t);
  return t;
}

// ggml_mul_mat takes the weight first: w [in, out] and x [in, n] give [out, n]. A null bias is
// skipped.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// ggml_norm only centres and scales along dimension 0, so the learned weight and optional bias are
// applied here.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

}  // namespace

transcribe_status mel_stack(const MelFrontend& frontend, const float* pcm, std::int32_t n_samples,
                            std::int32_t n_threads, std::vector<float>& out, std::int32_t& n_frames) {
  return stack_frame_pairs(frontend, pcm, n_samples, n_threads, out, n_frames, "granite");
}

GraniteEncoderGraph encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, std::int32_t T) {
  GraniteEncoderGraph g;
  const std::int32_t C = h.enc_context_size;
  const std::int32_t H = h.enc_hidden;
  const std::int32_t L = h.enc_n_layers;
  // C is the divisor of the block count below, so it has to be checked first.
  if (ctx == nullptr || T < 1 || C < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
    return g;
  }
  // Rounds up, so the last block may be partly filled. T = 450 and C = 200 give 649 / 200 = 3
  // blocks with 50 valid frames in the last; T = 400 gives 2 blocks with all 200 valid.
  const std::int32_t NB = (T + C - 1) / C;
  g.n_blocks = NB;
  g.last_valid = T - C * (NB - 1);
  g.mel_in = encoder_input(ctx, GGML_TYPE_F32, h.enc_input_dim, T, 1, "enc.mel_in");
  g.dists = encoder_input(ctx, GGML_TYPE_I32, std::int64_t{C} * C, 1, 1, "enc.attention_dists");
  g.block_mask = encoder_input(ctx, GGML_TYPE_F32, C, C, NB, "enc.last_block_mask");
  // Exists only when the blocks hold more than T frames, 150 in the example above. A null pointer
  // tells set_encoder_inputs() that there is nothing to fill.
  if (std::int64_t{NB} * C > T)
    g.zero_pad = encoder_input(ctx, GGML_TYPE_F32, H, std::int64_t{NB} * C - T, 1, "enc.zero_pad");

  ggml_tensor* x = linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b);
  g.input_linear = transcribe_dump_tap(x, "enc.input_linear.out");
  std::vector<ggml_tensor*> captures;
  const std::int32_t I = h.enc_conv_expansion * H;
  for (std::int32_t j = 0; j < L; ++j) {
    const GraniteEncoderLayer& l = w.enc_layers[static_cast<std::size_t>(j)];
    ggml_tensor* y = conformer::ffn_half_step(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w,
                                              l.ff1_down_b);
    const granite_conformer::ShawAttentionWeights aw{l.norm_attn_w, l.norm_attn_b, l.attn_q_w,  l.attn_kv_w,
                                                     l.rel_pos_emb, l.attn_out_w,  l.attn_out_b};
    ggml_tensor* attn = granite_conformer::shaw_block_attn(ctx, y, g.zero_pad, g.dists, g.block_mask, aw, h.enc_n_heads,
                                                           h.enc_head_dim, C, NB, T, kEncoderEps);
    // Leaves graph null, which the caller sees as a failed build.
    if (attn == nullptr) return g;
    y = ggml_add(ctx, y, attn);
    // Takes the batch-norm pair folded at load, not the raw mean and variance tensors of the
    // layer.
    y = ggml_add(ctx, y, conv_module(ctx, y, l, l.bn_scale, l.bn_shift, h.enc_conv_kernel, I));
    y = conformer::ffn_half_step(ctx, y, l.norm_ff2_w, l.norm_ff2_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w,
                                 l.ff2_down_b);
    x = norm(ctx, y, l.norm_post_w, l.norm_post_b, kEncoderEps);
    // Entries count layers from 1, so entry 4 captures the output of j = 3. The capture comes
    // before the CTC feedback below, so a captured middle layer doesn't contain it.
    if (std::find(h.cat_hidden_layers.begin(), h.cat_hidden_layers.end(), j + 1) != h.cat_hidden_layers.end()) {
      captures.push_back(x);
    }
    // With L = 16 this runs once, after j = 7: the class probabilities are projected back to the
    // hidden width and added, so layer 8 onwards sees them. With L = 1 the condition is never met
    // and the feedback is left out.
    if (j + 1 == L / 2) {
      ggml_tensor* classes = ggml_soft_max(ctx, linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b));
      x = ggml_add(ctx, x, linear(ctx, classes, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    const std::string name = "enc.block." + std::to_string(j) + ".out";
    if (j == 0) {
      g.block0 = transcribe_dump_tap(x, name);
    } else if (j == L / 2) {
      g.block_mid = transcribe_dump_tap(x, name);
    } else if (j == L - 1) {
      g.block_last = transcribe_dump_tap(x, name);
    }
  }
  ggml_tensor* out = x;
  // Walking backwards and prepending leaves the captures in layer order with the final layer last:
  // c1, c2 and x become [c1, c2, x] along dimension 0, of width 3H.
  for (auto capture = captures.rbegin(); capture != captures.rend(); ++capture) {
    out = ggml_concat(ctx, *capture, out, 0);
  }
  g.out = transcribe_dump_tap(out, "enc.out");
  g.out_tap = g.out;
  ggml_set_output(g.out);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
    return g;
  }
  for (ggml_tensor* t : {g.out, g.input_linear, g.block0, g.block_mid, g.block_last}) {
    // Expanding a tensor that is already in the graph adds nothing, so the taps can follow the
    // output freely.
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// The copy size comes from mel_in, so features must hold at least input_dim * T floats, and h must
// be the one encoder() was given.
void set_encoder_inputs(const GraniteEncoderGraph& g, const GraniteHParams& h, const std::vector<float>& features) {
  const std::int32_t C = h.enc_context_size;
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
  const std::vector<std::int32_t> dists = attention_dists(C, h.enc_max_pos_emb);
  ggml_backend_tensor_set(g.dists, dists.data(), 0, dists.size() * sizeof(std::int32_t));
  const std::size_t per_block = static_cast<std::size_t>(C) * static_cast<std::size_t>(C);
  std::vector<float> masks(per_block * static_cast<std::size_t>(g.n_blocks), 0.0f);
  // A full last block keeps its zero mask. With 3 blocks of C = 200 and 50 valid frames, the 40000
  // values from index 80000 on are replaced.
  if (g.last_valid > 0 && g.last_valid < C) {
    const std::vector<float> last = last_block_mask(C, g.last_valid);
    std::copy(last.begin(), last.end(), masks.begin() + static_cast<std::ptrdiff_t>(per_block * (g.n_blocks - 1)));
  }
  ggml_backend_tensor_set(g.block_mask, masks.data(), 0, masks.size() * sizeof(float));
  if (g.zero_pad != nullptr) {
    // Backend memory isn't guaranteed to start cleared, so the padding is written out explicitly.
    const std::vector<float> zeros(static_cast<std::size_t>(ggml_nelements(g.zero_pad)), 0.0f);
    ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
}

ggml_tensor* qformer_block(ggml_context* ctx, ggml_tensor* queries, ggml_tensor* windows, const GraniteQFormerLayer& l,
                           std::int32_t heads, std::int32_t head_dim, float eps) {
  ggml_tensor* a = qformer_mha(ctx, linear(ctx, queries, l.sa_q_w, l.sa_q_b), linear(ctx, queries, l.sa_k_w, l.sa_k_b),
                               linear(ctx, queries, l.sa_v_w, l.sa_v_b), heads, head_dim);
  ggml_tensor* x1 =
      norm(ctx, ggml_add(ctx, linear(ctx, a, l.sa_out_w, l.sa_out_b), queries), l.norm_sa_w, l.norm_sa_b, eps);
  // Keys and values come from the windows, so these weights map the encoder width E to the
  // projector width P.
  ggml_tensor* a2 = qformer_mha(ctx, linear(ctx, x1, l.ca_q_w, l.ca_q_b), linear(ctx, windows, l.ca_k_w, l.ca_k_b),
                                linear(ctx, windows, l.ca_v_w, l.ca_v_b), heads, head_dim);
  ggml_tensor* x2 =
      norm(ctx, ggml_add(ctx, linear(ctx, a2, l.ca_out_w, l.ca_out_b), x1), l.norm_ca_w, l.norm_ca_b, eps);
  ggml_tensor* f = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, x2, l.ffn_up_w, l.ffn_up_b)), l.ffn_down_w, l.ffn_down_b);
  return norm(ctx, ggml_add(ctx, f, x2), l.norm_ffn_w, l.norm_ffn_b, eps);
}

GraniteProjectorGraph projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, std::int32_t T) {
  GraniteProjectorGraph g;
  const std::int32_t P = h.prj_hidden;
  const std::int32_t heads = h.prj_n_heads;
  // Testing heads first keeps the modulo from dividing by zero.
  if (heads < 1 || P % heads != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", P, heads);
    return g;
  }
  const std::int32_t W = h.window_size;
  const std::int32_t ds = h.downsample_rate;
  if (ctx == nullptr || T < 1 || W < 1 || ds < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite projector: invalid arg (T=%d, window=%d, downsample=%d)", T, W, ds);
    return g;
  }
  // T = 100, W = 15 and ds = 5 give 7 windows, 5 padding frames, 3 queries per window and 21 audio
  // tokens.
  const std::int32_t NW = (T + W - 1) / W;
  const std::int32_t pad = W * NW - T;
  const std::int32_t q = W / ds;
  const std::int32_t E = h.prj_encoder_hidden;
  g.n_windows = NW;
  g.n_padded = pad;
  g.n_audio = q * NW;
  g.enc_in = encoder_input(ctx, GGML_TYPE_F32, E, T, 1, "proj.enc_in");
  ggml_tensor* frames = g.enc_in;
  if (pad > 0) {
    // set_encoder_inputs() doesn't cover this graph; whoever computes it writes enc_in and, when
    // present, enc_pad.
    g.enc_pad = encoder_input(ctx, GGML_TYPE_F32, E, pad, 1, "proj.enc_pad");
    frames = ggml_concat(ctx, frames, g.enc_pad, 1);
  }
  // Needs exactly W * NW frames, which the padding ensures. Frame i lands in window i / W.
  ggml_tensor* windows = ggml_reshape_3d(ctx, frames, E, W, NW);
  ggml_tensor* queries = ggml_cast(ctx, w.query, GGML_TYPE_F32);
  queries = norm(ctx, queries, w.qformer_norm_w, w.qformer_norm_b, h.prj_layer_norm_eps);
  // ggml can repeat only whole copies, so q must be a multiple of the stored query count: three
  // queries fill q = 6 twice. check_uses() enforces this at load.
  queries = ggml_repeat_4d(ctx, queries, P, q, NW, 1);
  for (const GraniteQFormerLayer& l : w.qformer_layers) {
    queries = qformer_block(ctx, queries, windows, l, heads, P / heads, h.prj_layer_norm_eps);
  }
  g.qformer_out = transcribe_dump_tap(queries, "proj.qformer.out");
  // Joins the windows end to end, so the audio tokens stay in time order.
  ggml_tensor* flat = ggml_reshape_2d(ctx, queries, P, std::int64_t{q} * NW);
  g.out = transcribe_dump_tap(linear(ctx, flat, w.proj_linear_w, w.proj_linear_b), "proj.out");
  g.out_tap = g.out;
  ggml_set_output(g.out);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, g.out);
  ggml_build_forward_expand(graph, g.qformer_out);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite
