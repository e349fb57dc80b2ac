/*
 * Describes the model's forward passes as ggml graphs that callers then allocate, feed and
 * compute. The encoder's result is fed back in as the input of a cross-projection graph, which
 * writes each decoder layer's keys and values into the KvCache. The decoder graphs read that cache
 * and extend its self-attention part, so the projection must have been computed first, with the
 * same frame count and batch size. One decoder form takes any number of new tokens over a growing
 * window; the step forms take one token per utterance over a window of fixed size. Callers test
 * the graph pointer, since other fields may already be set when a builder gives up.
 */
#include "speech-engine/families/moonshine/moonshine_graphs.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/moonshine/gated_ffn.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/moonshine/moonshine_attention.h"

#include <string>

namespace transcribe::moonshine {
namespace {

// These are hard capacities: ggml asserts when a graph outgrows the size it was created with.
// Extra operations per layer, or models with more layers, use up the room, so raise the matching
// limit along with such a change.
constexpr std::size_t kEncoderNodes = 8192;
constexpr std::size_t kCrossNodes = 4096;
constexpr std::size_t kCrossBatchedNodes = 8192;
constexpr std::size_t kDecoderNodes = 8192;
constexpr std::size_t kStepNodes = 8192;
constexpr std::size_t kStepBatchedNodes = 16384;

// Sizes are in ggml order, with the fastest-varying dimension first, and at most four are
// possible. The input flag tells the allocator that the values come from outside; they can be
// written only after the graph has been allocated.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<std::int64_t> ne, const char* name) {
  const std::vector<std::int64_t> sizes(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(sizes.size()), sizes.data());
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Returns the tensor it was given, so a tap can be placed around an expression without changing
// the graph's data flow.
ggml_tensor* kept(ggml_tensor* t, const std::string& name) {
  transcribe_name_tensor(t, name.c_str());
  transcribe_dump_keep_output(t);
  return t;
}

// [C, L] -> [L_out, C_out] -> activation -> [C_out, L_out], with the bias per output channel.
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
  ggml_tensor* y = transcribe_conv1d(ctx, kernel, ggml_cont(ctx, ggml_transpose(ctx, x)), stride, 0, 1);
  // Here y is [L_out, C_out], so the bias becomes [1, C_out] to broadcast along the length. Left
  // as a plain vector, it would line up with the frames instead of the channels.
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  return ggml_cont(ctx, ggml_transpose(ctx, ggml_gelu_erf(ctx, y)));
}

// Both helpers fill AttnWeights by position, in the order query, key, value, output; swapping two
// of them would still compile.
AttnWeights self_weights(const DecoderLayerWeights& l) { return {l.self_q_w, l.self_k_w, l.self_v_w, l.self_out_w}; }
AttnWeights cross_weights(const DecoderLayerWeights& l) {
  return {l.cross_q_w, l.cross_k_w, l.cross_v_w, l.cross_out_w};
}

// b + gated_ffn(norm(b)) for one decoder layer.
ggml_tensor* decoder_ffn(ggml_context* ctx, ggml_tensor* b, const DecoderLayerWeights& l, const MoonshineHParams& h) {
  return ggml_add(ctx, b,
                  gated_ffn(ctx, transcribe_layer_norm(ctx, b, l.norm_ffn_w, nullptr), l.fc1_w, l.fc1_b, l.fc2_w,
                            l.fc2_b, h.dec_ffn_dim));
}

// Whether the cross cache holds T frames of every layer for B utterances.
bool cross_fits(const KvCache& cache, const MoonshineHParams& h, std::int64_t T, std::int64_t B) {
  // T is 64-bit, so the whole product is computed in 64 bits. For T=100, B=2, a width of 288 and 6
  // layers it needs 345600 elements. A larger cache also passes, because the projection packs its
  // layers by the T and B in use and not by the allocated size.
  const std::int64_t needed = T * B * h.dec_d_model * h.dec_n_layers;
  return cache.cross_k != nullptr && cache.cross_v != nullptr && ggml_nelements(cache.cross_k) >= needed &&
         ggml_nelements(cache.cross_v) >= needed;
}

// Measures the whole n_ctx slots per utterance rather than the window in use, so builders compare
// their window with n_ctx separately.
bool self_fits(const KvCache& cache, const MoonshineHParams& h, std::int64_t B) {
  const std::int64_t needed = std::int64_t{cache.n_ctx} * B * h.dec_d_model * h.dec_n_layers;
  return cache.self_k != nullptr && cache.self_v != nullptr && ggml_nelements(cache.self_k) >= needed &&
         ggml_nelements(cache.self_v) >= needed;
}

}  // namespace

// Applies floor((length - kernel) / stride) + 1 once per unpadded convolution. With kernels 127,
// 7, 3 and strides 64, 3, 2, for example, 16000 samples give 249, then 81, then 40 frames.
std::int32_t encoder_frames(const MoonshineHParams& h, std::int32_t n_samples) {
  const std::vector<std::int32_t>& k = h.conv_stem_kernel_sizes;
  const std::vector<std::int32_t>& s = h.conv_stem_strides;
  // The length checks must come before the divisions: C++ rounds toward zero, so 126 samples with
  // kernel 127 and stride 64 would give -1 / 64 + 1 = 1 frame instead of none. The stride checks
  // rule out division by zero.
  if (k.size() < 3 || s.size() < 3 || s[0] < 1 || s[1] < 1 || s[2] < 1 || n_samples < k[0]) return 0;
  const std::int32_t l1 = (n_samples - k[0]) / s[0] + 1;
  if (l1 < k[1]) return 0;
  const std::int32_t l2 = (l1 - k[1]) / s[1] + 1;
  return l2 < k[2] ? 0 : (l2 - k[2]) / s[2] + 1;
}

// Chains the convolution stem, the transformer layers and a final norm. The caller must fill
// audio_in with n_samples values and pos_ids with T_enc positions before computing.
MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                          std::int32_t n_samples, bool flash) {
  MoonshineEncoderGraph g;
  if (ctx == nullptr || n_samples < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
    return g;
  }
  // Worked out ahead of the convolutions because pos_ids needs its length now. It has to agree
  // with the length the stem really produces, so a change to the stem's padding or strides must be
  // made in encoder_frames too.
  g.T_enc = encoder_frames(h, n_samples);
  if (g.T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
                   n_samples);
    return g;
  }
  g.audio_in = input(ctx, GGML_TYPE_F32, {n_samples}, "enc.audio.in");
  g.tap_audio = kept(g.audio_in, "enc.audio.in");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {g.T_enc}, "enc.pos_ids");

  const std::vector<std::int32_t>& s = h.conv_stem_strides;
  // The raw audio enters as a single channel, [n_samples, 1]. Unlike the two later convolutions,
  // this one adds no bias and is followed by tanh instead of GELU.
  ggml_tensor* x = transcribe_conv1d(ctx, w.conv0_w, ggml_reshape_2d(ctx, g.audio_in, n_samples, 1), s[0], 0, 1);
  x = ggml_cont(ctx, ggml_transpose(ctx, ggml_tanh(ctx, x)));  // [c0, L1]
  g.tap_conv1 = kept(x, "enc.conv1.out");
  const std::int64_t c0 = x->ne[0];
  const std::int64_t l1 = x->ne[1];
  // One group: mean and variance over every value of the stem's first output.
  x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, c0, l1, 1, 1), h.groupnorm_num_groups, h.groupnorm_eps);
  // ggml's group norm only normalizes, so the learned scale and offset are applied here, after
  // going back to two dimensions so that they broadcast over the frames.
  x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, c0, l1), w.conv_norm_w), w.conv_norm_b);
  g.tap_groupnorm = kept(x, "enc.groupnorm.out");
  x = stem_conv(ctx, x, w.conv1_w, w.conv1_b, s[1]);
  g.tap_conv2 = kept(x, "enc.conv2.out");
  x = stem_conv(ctx, x, w.conv2_w, w.conv2_b, s[2]);
  g.tap_conv3 = kept(x, "enc.conv3.out");

  const AttnShape shape = encoder_shape(h);
  for (std::size_t i = 0; i < w.enc_layers.size(); ++i) {
    const EncoderLayerWeights& l = w.enc_layers[i];
    const AttnWeights attn{l.attn_q_w, l.attn_k_w, l.attn_v_w, l.attn_out_w};
    // The norm sits on the branch only; the sum takes x itself, so the residual path stays
    // unnormalized through all layers.
    ggml_tensor* a = ggml_add(
        ctx, x,
        encoder_self_attn(ctx, transcribe_layer_norm(ctx, x, l.norm_attn_w, nullptr), attn, shape, g.pos_ids, flash));
    ggml_tensor* f =
        ggml_add(ctx, ggml_mul_mat(ctx, l.fc1_w, transcribe_layer_norm(ctx, a, l.norm_ffn_w, nullptr)), l.fc1_b);
    // A plain two-matrix feed-forward with GELU between them, unlike the gated form in
    // decoder_ffn.
    x = ggml_add(ctx, a, ggml_add(ctx, ggml_mul_mat(ctx, l.fc2_w, ggml_gelu_erf(ctx, f)), l.fc2_b));
    g.block_outs.push_back(kept(x, "enc.block." + std::to_string(i) + ".out"));
  }
  g.out = transcribe_layer_norm(ctx, x, w.enc_final_norm_w, nullptr);
  g.tap_final = kept(g.out, "enc.final");
  // Keeps the allocator from reusing this memory for other tensors, so the result can still be
  // read after the computation.
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Collects everything g.out depends on. The taps all lie on that path, so they need no expansion
  // of their own.
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

namespace {

// Projects the encoder output e [D, T, B] into the cross cache: layer l's keys and values at
// l·T·D·B.
MoonshineDecoderGraph cross_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                               const KvCache& cache, std::int32_t T, std::int32_t B, std::size_t nodes) {
  MoonshineDecoderGraph g;
  const std::int64_t D = h.dec_d_model;
  // With one utterance the input is two-dimensional; the element count and layout are the same as
  // for [D, T, 1].
  g.encoder_out = B == 1 ? input(ctx, GGML_TYPE_F32, {D, T}, "dec.encoder_out")
                         : input(ctx, GGML_TYPE_F32, {D, T, B}, "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, nodes, false);
  if (g.graph == nullptr) return g;
  // The projections treat each frame independently, so the utterances can be laid end to end:
  // T=100 and B=2 become 200 columns handled by one multiplication per layer.
  ggml_tensor* e = ggml_reshape_2d(ctx, g.encoder_out, D, std::int64_t{T} * B);
  const std::int64_t count = D * T * B;
  for (std::size_t l = 0; l < w.dec_layers.size(); ++l) {
    // Offset in elements, turned into bytes below by the cache's element size. With D=288, T=100
    // and B=2 a layer takes 57600 elements, so layer 3 starts at 172800.
    const std::size_t at = static_cast<std::size_t>(count) * l;
    ggml_tensor* k = ggml_mul_mat(ctx, w.dec_layers[l].cross_k_w, e);
    ggml_tensor* v = ggml_mul_mat(ctx, w.dec_layers[l].cross_v_w, e);
    // Nothing in this graph consumes the copies, so each must be expanded by itself or it would
    // never run. The copy also converts to the cache's element type.
    ggml_build_forward_expand(
        g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, count, at * ggml_element_size(cache.cross_k))));
    ggml_build_forward_expand(
        g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, count, at * ggml_element_size(cache.cross_v))));
  }
  return g;
}

}  // namespace

// Single-utterance form. Its T_enc fixes where each layer lies in the cache, so the decoder graphs
// must later be given the same value.
MoonshineDecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                           const KvCache& cache, std::int32_t T_enc) {
  if (ctx == nullptr || T_enc <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
                   T_enc);
    return {};
  }
  if (!cross_fits(cache, h, T_enc, 1)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine cross_kv: cache holds fewer than %d frames", T_enc);
    return {};
  }
  MoonshineDecoderGraph g = cross_kv(ctx, w, h, cache, T_enc, 1, kCrossNodes);
  if (g.graph == nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
  return g;
}

// Projects all T_max frames of every slab, padding included; the batched step's cross mask is what
// keeps the decoder from attending to the padded ones.
MoonshineDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& h, const KvCache& cache, std::int32_t T_max,
                                                   std::int32_t B) {
  if (ctx == nullptr || T_max <= 0 || B <= 0 || !cross_fits(cache, h, T_max, B)) return {};
  return cross_kv(ctx, w, h, cache, T_max, B, kCrossBatchedNodes);
}

// Runs n_tokens new tokens on top of n_past cached ones, so the same builder serves the prompt
// (n_past 0) and later continuations. The graph's shapes depend on both counts, and a new one is
// needed when either changes.
MoonshineDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                             const KvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                             std::int32_t T_enc, bool argmax_head, bool flash) {
  MoonshineDecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, T_enc);
    return g;
  }
  // Widened before adding so that the sum cannot overflow; 5 cached and 3 new tokens make a window
  // of 8.
  const std::int64_t n_kv = std::int64_t{n_past} + n_tokens;
  if (n_kv > cache.n_ctx || !self_fits(cache, h, 1) || !cross_fits(cache, h, T_enc, 1)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: n_kv=%lld exceeds n_ctx=%d",
                   static_cast<long long>(n_kv), cache.n_ctx);
    return g;
  }
  // The embedding, block and raw-logit taps are set only for the pass that starts at position 0;
  // on later passes those fields stay null and block_outs stays empty.
  const bool first = n_past == 0;
  g.token_ids = input(ctx, GGML_TYPE_I32, {n_tokens}, "dec.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {n_tokens}, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  // A single new token may see the entire window, so it needs no mask. Several tokens must not see
  // one another's future: with 5 cached and 3 new, the first new token's row has to close slots 6
  // and 7.
  if (n_tokens > 1) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, {n_kv, n_tokens}, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);
  transcribe_name_tensor(x, "dec.token_emb");
  if (first) g.tap_token_emb = kept(x, "dec.token_emb");
  // Scaling by 1 changes no value, but it yields a separate tensor that can carry its own name
  // without renaming the token embedding.
  x = ggml_scale(ctx, x, 1.0f);
  transcribe_name_tensor(x, "dec.embed_sum");
  if (first) g.tap_embed_sum = kept(x, "dec.embed_sum");

  const AttnShape shape = decoder_shape(h);
  for (std::size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayerWeights& lw = w.dec_layers[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* a = ggml_add(ctx, x,
                              self_attn_kv(ctx, graph, transcribe_layer_norm(ctx, x, lw.norm_self_w, nullptr),
                                           self_weights(lw), shape, cache, layer, g.pos_ids, mask, n_past, flash));
    ggml_tensor* b = ggml_add(ctx, a,
                              cross_attn(ctx, transcribe_layer_norm(ctx, a, lw.norm_cross_w, nullptr),
                                         cross_weights(lw), shape, cache, layer, T_enc, flash));
    x = decoder_ffn(ctx, b, lw, h);
    const std::string name = "dec.block." + std::to_string(l) + ".out";
    if (first) {
      g.block_outs.push_back(kept(x, name));
    } else {
      transcribe_name_tensor(x, name.c_str());
    }
  }
  x = transcribe_layer_norm(ctx, x, w.dec_final_norm_w, nullptr);
  transcribe_name_tensor(x, "dec.out_before_head");
  if (first) g.tap_out_before_head = kept(x, "dec.out_before_head");
  // The token embedding matrix doubles as the output head, giving one score per vocabulary entry
  // for each token.
  ggml_tensor* raw = ggml_mul_mat(ctx, w.token_embd, x);
  transcribe_name_tensor(raw, "dec.logits_raw");
  if (first) g.tap_logits_raw = kept(raw, "dec.logits_raw");
  if (argmax_head) {
    ggml_tensor* last = raw;
    if (n_tokens > 1) {
      // Steps over the rows of the earlier tokens, two of them when n_tokens is 3, so the argmax
      // looks only at the token that predicts what comes next.
      last = ggml_cont(ctx, ggml_view_1d(ctx, raw, raw->ne[0], raw->nb[1] * static_cast<std::size_t>(n_tokens - 1)));
    }
    g.logits = raw;
    // Marked as an output as well, so the raw scores remain readable beside the argmax.
    ggml_set_output(raw);
    g.argmax = transcribe_name_tensor(ggml_argmax(ctx, last), "dec.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
  } else {
    // Covers every token in the pass, not just the last, so a caller wanting the next token must
    // read the final row.
    g.logits = transcribe_name_tensor(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits");
    g.tap_logits = g.logits;
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  }
  g.graph = graph;
  return g;
}

// Every shape depends on max_n_kv and T_enc, not on the current position. One allocated graph can
// therefore be computed again for each token by changing the inputs: kv_idx picks the cache slot
// and self_mask tells which slots count.
MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                    const KvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash) {
  MoonshineStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  if (max_n_kv > cache.n_ctx || !self_fits(cache, h, 1) || !cross_fits(cache, h, T_enc, 1)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   cache.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.token_ids = input(ctx, GGML_TYPE_I32, {1}, "step.token_id");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {1}, "step.pos_id");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // The window always spans max_n_kv slots, including those not yet written, so the mask must
  // close them. If slots fill from 0 and the window is 64, the step for slot 5 opens 0 to 5 and
  // closes 6 to 63.
  g.self_mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
    return g;
  }
  const AttnShape shape = decoder_shape(h);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);
  for (std::size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayerWeights& lw = w.dec_layers[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* a =
        ggml_add(ctx, x,
                 self_attn_step(ctx, graph, transcribe_layer_norm(ctx, x, lw.norm_self_w, nullptr), self_weights(lw),
                                shape, cache, layer, g.pos_ids, g.kv_idx, g.self_mask, max_n_kv, flash));
    ggml_tensor* b = ggml_add(ctx, a,
                              cross_attn(ctx, transcribe_layer_norm(ctx, a, lw.norm_cross_w, nullptr),
                                         cross_weights(lw), shape, cache, layer, T_enc, flash));
    x = decoder_ffn(ctx, b, lw, h);
  }
  x = transcribe_layer_norm(ctx, x, w.dec_final_norm_w, nullptr);
  // Only the winning token id is an output; the scores themselves are not kept for reading.
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, ggml_mul_mat(ctx, w.token_embd, x)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

// Advances B utterances by one token each. The cache must have been filled for the same T_max and
// B, and the caller supplies a cross mask besides the usual step inputs.
MoonshineStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                            const KvCache& cache, std::int32_t max_n_kv, std::int32_t T_max,
                                            std::int32_t B, bool flash) {
  MoonshineStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || T_max <= 0 || B <= 0) return g;
  // The batched attention helpers take no flash switch, so a request for the other form is refused
  // rather than silently ignored.
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine step(batched): requires flash path");
    return g;
  }
  if (max_n_kv > cache.n_ctx || !self_fits(cache, h, B) || !cross_fits(cache, h, T_max, B)) return g;
  g.max_n_kv = max_n_kv;
  g.n_batch = B;
  g.token_ids = input(ctx, GGML_TYPE_I32, {B}, "step.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {B}, "step.pos_ids");
  // One slot index per utterance, which lets each row write its own place in the cache.
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, B}, "step.kv_idx");
  // The last dimension selects the utterance; the two of size 1 stand for the single query token
  // and for a mask shared by all heads.
  g.self_mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, B}, "step.self_mask");
  // Needed only here: a single utterance has exactly T_enc frames, while batched ones are padded
  // to T_max.
  g.cross_mask = input(ctx, GGML_TYPE_F16, {T_max, 1, 1, B}, "step.cross_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepBatchedNodes, false);
  if (graph == nullptr) return g;
  const AttnShape shape = decoder_shape(h);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);
  for (std::size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayerWeights& lw = w.dec_layers[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* a = ggml_add(
        ctx, x,
        self_attn_step_batched(ctx, graph, transcribe_layer_norm(ctx, x, lw.norm_self_w, nullptr), self_weights(lw),
                               shape, cache, layer, g.pos_ids, g.kv_idx, g.self_mask, max_n_kv, B));
    ggml_tensor* b = ggml_add(ctx, a,
                              cross_attn_batched(ctx, transcribe_layer_norm(ctx, a, lw.norm_cross_w, nullptr),
                                                 cross_weights(lw), shape, cache, layer, g.cross_mask, T_max, B));
    x = decoder_ffn(ctx, b, lw, h);
  }
  x = transcribe_layer_norm(ctx, x, w.dec_final_norm_w, nullptr);
  // Picks the maximum within each utterance's column of scores, giving B token ids from one
  // computation.
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, ggml_mul_mat(ctx, w.token_embd, x)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::moonshine
