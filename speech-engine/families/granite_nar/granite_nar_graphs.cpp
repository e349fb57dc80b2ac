/*
 * Builds the three ggml graphs of a recognition: the encoder turns features into character scores,
 * optional BPE scores and joined layer outputs; the projector condenses such joined outputs into
 * fewer audio embeddings; the decoder scores text slots placed after audio embeddings. Each
 * builder resets its graph struct, creates named inputs, chains the operations and assigns the
 * graph member last, so a build that fails on the way leaves that member at its initial value.
 * Nothing is computed here: the caller allocates the tensors, writes the inputs
 * (set_encoder_inputs does so for the encoder) and then runs the graph.
 */
#include "speech-engine/families/granite_nar/granite_nar_graphs.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/granite/granite_conformer.h"

#include "ggml-backend.h"

#include <algorithm>
#include <string>

namespace transcribe::granite_nar {
namespace {

// A ggml graph has a fixed capacity, and adding more nodes than that aborts. The number of nodes
// grows with the number of layers, so deeper models need these raised.
constexpr std::size_t kEncoderNodes = 16384;
constexpr std::size_t kProjectorNodes = 4096;
constexpr std::size_t kDecoderNodes = 16384;
constexpr float kEncoderEps = 1e-5f;

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                   const char* name) {
  ggml_tensor* t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
  ggml_set_name(t, name);
  // The input flag has the allocator give the tensor its place before the graph runs, so that the
  // caller can write to it. Unused dimensions are passed as 1.
  ggml_set_input(t);
  return t;
}

// Names a tensor and registers it for dumps. Results that the host reads are marked with
// ggml_set_output separately, so they do not depend on this call.
ggml_tensor* kept(ggml_tensor* t, const std::string& name) {
  transcribe_name_tensor(t, name.c_str());
  transcribe_dump_keep_output(t);
  return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // ggml_mul_mat takes the weight first: its first dimension must equal that of x, and its second
  // becomes the width of the result. A null bias means the layer has none.
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  // Normalises along the first dimension, then applies the learned scale and shift. Unlike in
  // linear, both weights are required.
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The block a capture entry names: k > 0 the block k - 1, k < 0 counted from the end, 0 the first.
std::int32_t capture_block(std::int32_t entry, std::int32_t n_layers) {
  // With 16 layers, entry 1 is block 0 and entry -1 is block 15. An entry out of range, such as
  // 20, gives an index that no block has, and the encoder reports it as a missing capture.
  if (entry > 0) return entry - 1;
  if (entry < 0) return entry + n_layers;
  return 0;
}

// One conformer block; null when the attention could not be built.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const granite::GraniteEncoderLayer& l,
                           const GraniteNarHParams& h, GraniteNarEncoderGraph& g, std::int32_t i, std::int32_t T) {
  const bool first = i == 0;
  // The feed-forward result replaces x, while attention and convolution return a change that is
  // added to x here.
  x = conformer::ffn_half_step(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w, l.ff1_down_b);
  if (first) g.block0_post_ff1 = kept(x, "enc.block.0.post_ff1");
  const granite_conformer::ShawAttentionWeights aw{l.norm_attn_w, l.norm_attn_b, l.attn_q_w,  l.attn_kv_w,
                                                   l.rel_pos_emb, l.attn_out_w,  l.attn_out_b};
  // Attention works in blocks of enc_context_size frames. The padding, distance and mask inputs in
  // g must therefore exist before the first block is built; zero_pad is null when the frames fill
  // the blocks exactly.
  ggml_tensor* a =
      granite_conformer::shaw_block_attn(ctx, x, g.zero_pad, g.attention_dists, g.last_block_mask, aw, h.enc_n_heads,
                                         h.enc_head_dim, h.enc_context_size, g.n_blocks, T, kEncoderEps);
  if (a == nullptr) return nullptr;
  x = ggml_add(ctx, x, a);
  if (first) g.block0_post_attn = kept(x, "enc.block.0.post_attn");
  const std::int32_t inner = h.enc_hidden * h.enc_conv_expansion;
  x = ggml_add(ctx, x, granite::conv_module(ctx, x, l, l.bn_scale, l.bn_shift, h.enc_conv_kernel_size, inner));
  if (first) g.block0_post_conv = kept(x, "enc.block.0.post_conv");
  x = conformer::ffn_half_step(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w, l.ff2_down_b);
  if (first) g.block0_post_ff2 = kept(x, "enc.block.0.post_ff2");
  x = norm(ctx, x, l.norm_post_w, l.norm_post_b, kEncoderEps);
  if (first) g.block0_out = kept(x, "enc.block.0.out");
  return x;
}

}  // namespace

GraniteNarEncoderGraph& encoder(GraniteNarEncoderGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                const GraniteNarHParams& h, std::int32_t T) {
  g = GraniteNarEncoderGraph{};
  const std::int32_t C = h.enc_context_size;
  const std::int32_t L = h.enc_n_layers;
  // The layer count is checked against the loaded weights because the loop below indexes them by
  // it.
  if (ctx == nullptr || T < 1 || C < 1 || static_cast<std::size_t>(L) != w.enc_layers.size()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", T);
    return g;
  }
  // Rounds up to whole blocks. With C = 200, T = 450 gives 3 blocks, 50 frames in the last one and
  // 150 frames of padding; T = 400 gives 2 full blocks and no zero_pad input.
  g.n_blocks = (T + C - 1) / C;
  g.last_block_len = T - C * (g.n_blocks - 1);
  const std::int64_t padded = std::int64_t{g.n_blocks} * C;
  g.mel_in = input(ctx, GGML_TYPE_F32, h.enc_input_dim, T, 1, "enc.mel_in");
  g.attention_dists = input(ctx, GGML_TYPE_I32, std::int64_t{C} * C, 1, 1, "enc.attention_dists");
  g.last_block_mask = input(ctx, GGML_TYPE_F32, C, C, g.n_blocks, "enc.last_block_mask");
  if (T < padded) g.zero_pad = input(ctx, GGML_TYPE_F32, h.enc_hidden, padded - T, 1, "enc.zero_pad");

  ggml_tensor* x = kept(linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b), "enc.input_linear.out");
  g.input_linear_out = x;
  // With 16 layers mid is 8: the feedback is added after block 7, and mid_out is the output of
  // block 8, the first to see it. With a single layer mid is 0, no block matches i + 1 == mid, and
  // the character scores are not built.
  const std::int32_t mid = L / 2;
  std::vector<ggml_tensor*> slots(h.enc_layer_indices.size(), nullptr);
  for (std::int32_t i = 0; i < L; ++i) {
    x = encoder_block(ctx, x, w.enc_layers[static_cast<std::size_t>(i)], h, g, i, T);
    if (x == nullptr) return g;
    const std::string name = "enc.block." + std::to_string(i) + ".out";
    if (i + 1 == mid) g.mid_prev_out = kept(x, name);
    if (i + 1 == L) g.last_out = kept(x, name);
    if (i + 1 == mid) {
      // Self-conditioning: the character classes of the middle layer are fed back.
      g.ctc_logits = kept(linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b), "enc.ctc_logits");
      // Marked as an output so that the allocator does not reuse its memory for later nodes before
      // the host has read it.
      ggml_set_output(g.ctc_logits);
      g.ctc_logits_tap = g.ctc_logits;
      ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
      // Takes class 0 of each frame, one value per row of p. Those values lie a whole row apart,
      // so they are copied together before the reshape, which needs contiguous data.
      ggml_tensor* blank = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0));
      g.mid_blank_probs = ggml_reshape_1d(ctx, blank, T);
      ggml_set_name(g.mid_blank_probs, "enc.mid_blank_probs");
      ggml_set_output(g.mid_blank_probs);
      x = ggml_add(ctx, x, linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    // This runs after the feedback was added, so a capture of block mid - 1 includes it, while
    // mid_prev_out was taken before. Several entries may name the same block; each gets its own
    // slot.
    for (std::size_t s = 0; s < slots.size(); ++s) {
      if (capture_block(h.enc_layer_indices[s], L) == i) slots[s] = x;
    }
    if (i == mid) g.mid_out = kept(x, name);
  }
  // The BPE head is optional. Without its weights ctc_bpe_logits is not set, and the list of graph
  // roots below skips it.
  if (w.ctc_bpe_w != nullptr) {
    g.ctc_bpe_logits = linear(ctx, x, w.ctc_bpe_w, w.ctc_bpe_b);
    ggml_set_name(g.ctc_bpe_logits, "enc.ctc_bpe_logits");
    ggml_set_output(g.ctc_bpe_logits);
  }
  ggml_tensor* cat = nullptr;
  // The captures are joined along the feature dimension in the order of enc_layer_indices, not by
  // depth. The projector normalises each part with weights chosen by position, so the order
  // matters.
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (slots[s] == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                     h.enc_layer_indices[s]);
      return g;
    }
    cat = cat == nullptr ? slots[s] : ggml_concat(ctx, cat, slots[s], 0);
  }
  if (cat == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: no layer captured for the projector");
    return g;
  }
  // A single capture is a block's output itself; the copy keeps the output name apart.
  if (slots.size() == 1) cat = ggml_cont(ctx, cat);
  ggml_set_name(cat, "enc.cat_out");
  ggml_set_output(cat);
  g.cat_out = cat;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Expanding a root adds it and all it depends on. The BPE scores and blank probabilities are
  // side branches that cat_out does not need, so they would not be computed unless listed here.
  for (ggml_tensor* t : {g.cat_out, g.ctc_logits, g.ctc_bpe_logits, g.mid_blank_probs, g.input_linear_out, g.block0_out,
                         g.block0_post_ff1, g.block0_post_attn, g.block0_post_conv, g.block0_post_ff2, g.mid_prev_out,
                         g.mid_out, g.last_out}) {
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

void set_encoder_inputs(const GraniteNarEncoderGraph& g, const GraniteNarHParams& h,
                        const std::vector<float>& features) {
  const std::int32_t C = h.enc_context_size;
  // The tensors must already be allocated. The byte count comes from the tensor, so features must
  // hold at least enc_input_dim x T floats.
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
  const std::vector<std::int32_t> dists = granite::attention_dists(C, h.enc_max_pos_emb);
  ggml_backend_tensor_set(g.attention_dists, dists.data(), 0, dists.size() * sizeof(std::int32_t));
  const std::size_t per_block = static_cast<std::size_t>(C) * static_cast<std::size_t>(C);
  std::vector<float> masks(per_block * static_cast<std::size_t>(g.n_blocks), 0.0f);
  // Masks start as zeros for every block, and only a partly filled last block gets its own,
  // written over the final C x C values. With 450 frames and C = 200 that is the third block, with
  // 50 real frames.
  if (g.last_block_len > 0 && g.last_block_len < C) {
    const std::vector<float> last = granite::last_block_mask(C, g.last_block_len);
    std::copy(last.begin(), last.end(), masks.end() - static_cast<std::ptrdiff_t>(per_block));
  }
  ggml_backend_tensor_set(g.last_block_mask, masks.data(), 0, masks.size() * sizeof(float));
  // Allocated memory has no defined content, so the padding has to be written even though it is
  // all zeros.
  if (g.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<std::size_t>(ggml_nelements(g.zero_pad)), 0.0f);
    ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
}

// Cuts the frames into windows of B and lets Q = B / R queries per window gather what the frames
// hold, so about R frames become one audio embedding.
GraniteNarProjectorGraph& projector(GraniteNarProjectorGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                    const GraniteNarHParams& h, std::int32_t T) {
  g = GraniteNarProjectorGraph{};
  const std::int32_t B = h.prj_block_size;
  const std::int32_t R = h.prj_downsample_rate;
  const std::int32_t D = h.prj_hidden;
  const std::int32_t E = h.prj_encoder_dim;
  const std::int32_t N = h.prj_num_encoder_layers;
  const std::int32_t H = h.prj_n_heads;
  const float eps = h.prj_layernorm_eps;
  // The heads split the D features evenly. Testing H < 1 first also keeps the remainder from
  // dividing by zero.
  if (H < 1 || D % H != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", D, H);
    return g;
  }
  if (ctx == nullptr || T < 1 || B < 1 || R < 1 || N < 1 || static_cast<std::size_t>(N) != w.prj_layer_norm_w.size()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: invalid arg (T=%d, block=%d, downsample=%d)", T, B, R);
    return g;
  }
  const std::int32_t NW = (T + B - 1) / B;
  // With B = 6, R = 2 and T = 50 there are 9 windows, 3 queries each, 27 in all, and 4 frames of
  // padding. B must be a multiple of R, or the reshape into R x Q frames below does not match the
  // element count. Queries made from padded frames count in n_queries too.
  const std::int32_t Q = B / R;
  g.n_windows = NW;
  g.n_queries = Q * NW;
  g.n_pad = B * NW - T;
  g.enc_in = input(ctx, GGML_TYPE_F32, std::int64_t{N} * E, T, 1, "proj.enc_in");
  ggml_tensor* joined = nullptr;
  for (std::int32_t j = 0; j < N; ++j) {
    // Part j is the slice of E features starting at j x E in each frame. The slice has gaps
    // between rows, so it is copied before its own layer norm, which evens out the parts before
    // they are joined.
    ggml_tensor* part = ggml_cont(
        ctx, ggml_view_2d(ctx, g.enc_in, E, T, g.enc_in->nb[1], static_cast<std::size_t>(j) * E * sizeof(float)));
    part = norm(ctx, part, w.prj_layer_norm_w[static_cast<std::size_t>(j)],
                w.prj_layer_norm_b[static_cast<std::size_t>(j)], eps);
    joined = joined == nullptr ? part : ggml_concat(ctx, joined, part, 0);
  }
  ggml_tensor* y = ggml_gelu(ctx, linear(ctx, joined, w.layer_projector_w, w.layer_projector_b));  // [D, T]
  // Padding comes after the projection and is therefore D wide. It is a graph input that the
  // caller must fill; it is not created when T already fills the windows.
  if (g.n_pad > 0) {
    g.pad_zero = input(ctx, GGML_TYPE_F32, D, g.n_pad, 1, "proj.t_pad_zero");
    y = ggml_concat(ctx, y, g.pad_zero, 1);
  }
  ggml_tensor* y3 = ggml_reshape_3d(ctx, y, D, B, NW);
  // The window positions go into s only, the source of the attention's keys and values. The query
  // means below are taken from y3, without positions.
  ggml_tensor* s = ggml_add(ctx, y3, as_f32(ctx, w.window_positions));
  // Each query starts as the mean of its R frames.
  ggml_tensor* by_frame = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y3, D, R, Q, NW), 1, 0, 2, 3));
  // ggml_mean averages along the first dimension, which is why the R frames were moved there. With
  // R = 2, query 0 starts as the mean of frames 0 and 1 of its window.
  ggml_tensor* u = ggml_reshape_3d(ctx, ggml_mean(ctx, by_frame), D, Q, NW);
  // v is a change still to be added to the running state u: the learned query before the first
  // layer, the feed-forward output after each one. It is added at the top of the next layer, and
  // the last one after the loop, so dropping that final add would lose a whole feed-forward step.
  ggml_tensor* v = as_f32(ctx, w.query);
  for (const GraniteNarProjectorLayer& l : w.prj_layers) {
    ggml_tensor* wq = ggml_add(ctx, u, v);
    ggml_tensor* a = norm(ctx, wq, l.norm_attn_w, l.norm_attn_b, eps);
    // The keys and values come from the same s in each layer; only the queries change from layer
    // to layer.
    ggml_tensor* o = granite::qformer_mha(ctx, linear(ctx, a, l.q_w, l.q_b), linear(ctx, s, l.k_w, l.k_b),
                                          linear(ctx, s, l.v_w, l.v_b), H, D / H);
    u = ggml_add(ctx, wq, linear(ctx, o, l.o_w, l.o_b));
    ggml_tensor* f = norm(ctx, u, l.norm_ffn_w, l.norm_ffn_b, eps);
    v = linear(ctx, ggml_silu(ctx, linear(ctx, f, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
  }
  ggml_tensor* out_w = kept(ggml_add(ctx, u, v), "proj.qformer.out");
  g.qformer_out = out_w;
  ggml_tensor* normed = norm(ctx, out_w, w.out_norm_w, w.out_norm_b, eps);
  // The reshape joins the windows into one row of n_queries embeddings in time order, before the
  // output projection.
  g.out = kept(linear(ctx, ggml_reshape_2d(ctx, normed, D, g.n_queries), w.out_linear_w, w.out_linear_b), "proj.out");
  ggml_set_output(g.out);
  g.out_tap = g.out;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, g.out);
  ggml_build_forward_expand(graph, g.qformer_out);
  g.graph = graph;
  return g;
}

ggml_tensor* decoder_block(ggml_context* ctx, ggml_tensor* x, const GraniteNarDecoderLayer& layer,
                           const GraniteNarDecoderConfig& c, std::int32_t N, ggml_tensor* positions) {
  const std::int32_t hd = c.head_dim;
  // Several query heads share one key/value head, so n_heads must be a multiple of n_kv_heads: 8
  // and 2 give groups of 4.
  const std::int32_t group = c.n_heads / c.n_kv_heads;
  ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.rms_norm_eps), layer.norm_attn);
  ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.q, a), hd, c.n_heads, N);
  ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.k, a), hd, c.n_kv_heads, N);
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, layer.v, a), hd, c.n_kv_heads, N);
  // Rotary positions apply to queries and keys, not to values. ggml_rope_ext expects the sequence
  // in the third dimension, so it has to run before the permute moves N to the second.
  const auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, c.max_position_embeddings, c.rope_theta,
                         1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  q = ggml_cont(ctx, ggml_permute(ctx, rope(q), 0, 2, 1, 3));  // [hd, N, heads]
  k = ggml_cont(ctx, ggml_permute(ctx, rope(k), 0, 2, 1, 3));  // [hd, N, kv heads]
  v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
  if (group != 1) {
    // Key/value head j serves query heads j x group .. j x group + group - 1.
    const auto repeat = [&](ggml_tensor* t) {
      // The added dimension puts the copies of a head next to each other: 2 heads in groups of 4
      // become 0 0 0 0 1 1 1 1. Repeating without it would give 0 1 0 1 and pair queries with the
      // wrong heads.
      ggml_tensor* r = ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, t, hd, N, 1, c.n_kv_heads), hd, N, group, c.n_kv_heads);
      return ggml_reshape_3d(ctx, r, hd, N, c.n_heads);
    };
    k = repeat(k);
    v = repeat(v);
  }
  // The null mask lets every position attend to every other, later ones included, so all the text
  // slots are scored in one pass. The attention multiplier stands where the usual 1 / sqrt(head
  // size) would be.
  ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, c.attention_multiplier, 0.0f);
  // ggml_mul_mat sums over the first dimension of both operands, so the values are turned to have
  // the N positions first, like the rows of probs.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [N, hd, heads]
  ggml_tensor* context = ggml_mul_mat(ctx, vt, probs);                 // [hd, N, heads]
  context =
      ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3)), std::int64_t{hd} * c.n_heads, N);
  // Both branches, attention here and feed-forward below, are scaled by the residual multiplier
  // before they are added to x.
  x = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul_mat(ctx, layer.o, context), c.residual_multiplier));
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, c.rms_norm_eps), layer.norm_ffn);
  ggml_tensor* gated = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, layer.gate, f)), ggml_mul_mat(ctx, layer.up, f));
  return ggml_add(ctx, x, ggml_scale(ctx, ggml_mul_mat(ctx, layer.down, gated), c.residual_multiplier));
}

// Audio embeddings and text slots form one sequence, audio first, with a position entry for each
// of the n_audio + n_text places. The caller fills all three inputs.
GraniteNarDecoderGraph& decoder(GraniteNarDecoderGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                const GraniteNarHParams& h, std::int32_t n_audio, std::int32_t n_text) {
  g = GraniteNarDecoderGraph{};
  if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return g;
  }
  const std::int32_t D = h.dec_hidden;
  const std::int32_t total = n_audio + n_text;
  g.n_audio = n_audio;
  g.n_text = n_text;
  g.n_total = total;
  g.audio_in = input(ctx, GGML_TYPE_F32, D, n_audio, 1, "dec.audio_in");
  g.text_ids = input(ctx, GGML_TYPE_I32, n_text, 1, 1, "dec.text_ids");
  g.positions = input(ctx, GGML_TYPE_I32, total, 1, 1, "dec.positions");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
    return g;
  }
  // The embedding rows are brought to float32 because the concatenation with the audio needs both
  // parts in the same type.
  ggml_tensor* text = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
  g.flat_embeds = kept(ggml_concat(ctx, g.audio_in, text, 1), "dec.flat_embeds");
  // The multiplier applies to audio and text alike, so audio_in is expected without it.
  ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, h.dec_embedding_multiplier);
  const GraniteNarDecoderConfig config{h.dec_n_heads,
                                       h.dec_n_kv_heads,
                                       h.dec_head_dim,
                                       h.dec_max_position_embeddings,
                                       h.dec_rms_norm_eps,
                                       h.dec_rope_theta,
                                       h.dec_attention_multiplier,
                                       h.dec_residual_multiplier};
  for (const GraniteNarDecoderLayer& layer : w.dec_layers) x = decoder_block(ctx, x, layer, config, total, g.positions);
  ggml_tensor* normed = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
  // Skips the first n_audio rows, so that the costly vocabulary product is made for the text slots
  // only. With 27 audio and 9 text places the view covers rows 27 to 35.
  ggml_tensor* slots = ggml_cont(
      ctx, ggml_view_2d(ctx, normed, D, n_text, normed->nb[1], static_cast<std::size_t>(n_audio) * normed->nb[1]));
  // The token embedding serves as the output matrix too, which gives one score per vocabulary
  // entry for each slot.
  ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, slots);
  // A scaling of zero or less is treated as absent, which avoids a division by zero. Dividing by a
  // positive number does not change which token scores best.
  if (h.dec_logits_scaling > 0.0f && h.dec_logits_scaling != 1.0f) {
    logits = ggml_scale(ctx, logits, 1.0f / h.dec_logits_scaling);
  }
  g.logits = kept(logits, "dec.text_logits");
  ggml_set_output(g.logits);
  g.logits_tap = g.logits;
  ggml_build_forward_expand(graph, g.logits);
  ggml_build_forward_expand(graph, g.flat_embeds);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite_nar
