/*
 * Builds the ggml graphs of the decoder: one that projects the encoder output into the cross
 * cache, one that runs a run of tokens, and one that runs a single step, with batched forms of the
 * first and last. The cross graph must be computed before the others, because they read the
 * encoder only through that cache. Decoder graphs embed the tokens, pass them through the layers
 * and finish in the output head, while the attention blocks write the self cache along the way.
 * Nothing is computed here: the caller fills the input tensors and runs the graph.
 */
#include "speech-engine/blocks/encdec/decoder_graphs.h"

#include "speech-engine/blocks/encdec/attention.h"
#include "speech-engine/core/log/engine_log.h"

#include <cstdio>

namespace transcribe::encdec {
namespace {

// Added to the variance inside ggml_norm, so a column of equal values does not divide by zero.
constexpr float kNormEps = 0.00001f;
// Node capacities of the graphs. ggml asserts when a graph outgrows its capacity, so extra
// operations per layer count against these numbers, and the caller's ctx must have room for a
// graph of the chosen size.
constexpr std::size_t kCrossNodes = 4096;
constexpr std::size_t kBatchedCrossNodes = 8192;
constexpr std::size_t kDecoderNodes = 8192;
constexpr std::size_t kBatchedStepNodes = 16384;

// Normalises each column over its first dimension, then scales and shifts it; `weight` and `bias`
// broadcast over the columns.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  x = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), weight);
  return bias != nullptr ? ggml_add(ctx, x, bias) : x;
}

// The weight is the first operand and is stored [input, output]: [512, 2048] times an x of [512,
// 7] gives [2048, 7].
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  x = ggml_mul_mat(ctx, weight, x);
  return bias != nullptr ? ggml_add(ctx, x, bias) : x;
}

ggml_tensor* named_input(ggml_context* ctx, ggml_type type, const char* name, std::int64_t ne0, std::int64_t ne1 = 1,
                         std::int64_t ne2 = 1, std::int64_t ne3 = 1) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  // Flags the tensor for the graph allocator as one the caller fills before computing.
  ggml_set_input(t);
  return t;
}

void mark(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  // The output flag keeps the allocator from reusing this memory for later nodes, so the value can
  // still be read after the graph has run.
  ggml_set_output(t);
}

// Returns only the change to x; the caller adds the residual. That is why the "ffn" tap shows the
// sublayer without its input.
ggml_tensor* feed_forward_delta(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& l, const DecoderSpec& spec) {
  ggml_tensor* y = layer_norm(ctx, x, l[kNormFfWeight], l[kNormFfBias]);
  y = linear(ctx, y, l[kFfInWeight], l[kFfInBias]);
  y = spec.relu ? ggml_relu(ctx, y) : ggml_silu(ctx, y);
  return linear(ctx, y, l[kFfOutWeight], l[kFfOutBias]);
}

// Ids pick rows, so each must be below the row count of its table. The two raw embeddings are
// handed back so that the caller can expose them.
ggml_tensor* embed(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* token_ids, ggml_tensor* pos_ids,
                   ggml_tensor** token_emb, ggml_tensor** pos_emb) {
  *token_emb = ggml_get_rows(ctx, w.token_embedding, token_ids);
  *pos_emb = ggml_get_rows(ctx, w.pos_enc, pos_ids);
  return layer_norm(ctx, ggml_add(ctx, *token_emb, *pos_emb), w.embed_norm_weight, w.embed_norm_bias);
}

ggml_tensor* head(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* x, ggml_tensor** out_before_head) {
  ggml_tensor* out = layer_norm(ctx, x, w.final_norm_weight, w.final_norm_bias);
  if (out_before_head != nullptr) *out_before_head = out;
  return linear(ctx, out, w.head_weight, w.head_bias);
}

// A missing layer list counts as zero layers, and the loops over it then do nothing.
std::size_t n_layers(const DecoderWeights& w) { return w.layers != nullptr ? w.layers->size() : 0; }

// Layer 0, the middle one and the last, when they fit the tap tables.
bool sublayer_tapped(std::size_t layer, std::size_t count) {
  // Also the bounds check for tap_sublayer, which indexes its table without one. Of 12 layers, 0,
  // 6 and 11 qualify if the table has that many slots; a single layer qualifies once, as layer 0.
  if (layer >= kDecoderTapSlots) return false;
  return layer == 0 || layer == count / 2 || layer + 1 == count;
}

void tap_sublayer(std::array<ggml_tensor*, kDecoderTapSlots>& table, ggml_tensor* t, int layer, const char* what) {
  char name[GGML_MAX_NAME];
  std::snprintf(name, sizeof(name), "dec.layer.%d.%s.out", layer, what);
  mark(t, name);
  table[static_cast<std::size_t>(layer)] = t;
}

// Self-attention variants of the three single-stream graphs.
struct SelfAttention {
  // kPrefill reads n_past and n_tokens, kStep reads kv_idx and n_kv; the mask serves both.
  enum Kind { kPrefill, kStep } kind = kPrefill;
  ggml_tensor* mask = nullptr;
  ggml_tensor* kv_idx = nullptr;
  int n_past = 0;
  int n_tokens = 0;
  int n_kv = 0;
};

// The layers over x; null when a block refuses its arguments.
ggml_tensor* layers(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const DecoderWeights& w,
                    const DecoderSpec& spec, const KvCache& cache, const SelfAttention& self, int T_enc, bool flash,
                    DecoderGraph* taps) {
  const std::size_t count = n_layers(w);
  for (std::size_t l = 0; l < count; ++l) {
    const DecoderLayer& p = (*w.layers)[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* y = layer_norm(ctx, x, p[kNormSelfWeight], p[kNormSelfBias]);
    if (self.kind == SelfAttention::kPrefill) {
      y = block_prefill(ctx, graph, y, cache, self.mask, p[kSelfQWeight], p[kSelfQBias], p[kSelfKWeight], p[kSelfKBias],
                        p[kSelfVWeight], p[kSelfVBias], p[kSelfOutWeight], p[kSelfOutBias], spec.n_heads, spec.d_model,
                        layer, self.n_past, self.n_tokens, flash);
    } else {
      y = block_step(ctx, graph, y, cache, self.mask, self.kv_idx, p[kSelfQWeight], p[kSelfQBias], p[kSelfKWeight],
                     p[kSelfKBias], p[kSelfVWeight], p[kSelfVBias], p[kSelfOutWeight], p[kSelfOutBias], spec.n_heads,
                     spec.d_model, layer, self.n_kv, flash);
    }
    // The block has logged the reason. Nodes of earlier layers and sublayers may already be in the
    // graph, so callers must drop it and not compute it.
    if (y == nullptr) return nullptr;
    // Step graphs pass null taps, so they expose no intermediate values whatever spec.taps says.
    const bool sublayers = taps != nullptr && spec.taps == DecoderTaps::kSublayerOutputs && sublayer_tapped(l, count);
    if (sublayers) tap_sublayer(taps->self_attn_out, y, layer, "self_attn");
    // The residual adds the x from before the norm, since the normalised copy went into y. The tap
    // above therefore holds the attention output alone.
    x = ggml_add(ctx, x, y);
    y = layer_norm(ctx, x, p[kNormCrossWeight], p[kNormCrossBias]);
    y = cross_attn(ctx, y, cache, p[kCrossQWeight], p[kCrossQBias], p[kCrossOutWeight], p[kCrossOutBias], spec.n_heads,
                   spec.d_model, layer, T_enc, flash);
    if (y == nullptr) return nullptr;
    if (sublayers) tap_sublayer(taps->cross_attn_out, y, layer, "cross_attn");
    x = ggml_add(ctx, x, y);
    y = feed_forward_delta(ctx, x, p, spec);
    if (sublayers) tap_sublayer(taps->ffn_out, y, layer, "ffn");
    x = ggml_add(ctx, x, y);
    if (taps != nullptr && spec.taps == DecoderTaps::kBlockOutputs) {
      char name[GGML_MAX_NAME];
      std::snprintf(name, sizeof(name), "dec.block.%d.out", layer);
      mark(x, name);
      // Layers past the table are still named and kept as outputs, but can be reached only by
      // name.
      if (l < kDecoderTapSlots) taps->block_out[l] = x;
    }
  }
  return x;
}

}  // namespace

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                  const KvCache& cache, std::int32_t T_enc) {
  if (ctx == nullptr || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", spec.label,
                   static_cast<void*>(ctx), T_enc);
    return {};
  }
  DecoderGraph g;
  g.encoder_out = named_input(ctx, GGML_TYPE_F32, "dec.encoder_out", spec.d_model, T_enc);
  // The `false` asks for no gradients.
  g.graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", spec.label);
    return g;
  }
  // Elements of one layer. The decoder graphs must be built with the same T_enc, because they find
  // a layer's rows by the same product.
  const std::int64_t slice = static_cast<std::int64_t>(T_enc) * spec.d_model;
  for (std::size_t l = 0; l < n_layers(w); ++l) {
    const DecoderLayer& layer = (*w.layers)[l];
    ggml_tensor* k = linear(ctx, g.encoder_out, layer[kCrossKWeight], layer[kCrossKBias]);
    ggml_tensor* v = linear(ctx, g.encoder_out, layer[kCrossVWeight], layer[kCrossVBias]);
    // In elements; the views below turn it into bytes. Layer 2 with T_enc 100 and d_model 512
    // starts at element 102400, which is byte 204800 in an F16 cache.
    const std::size_t offset = l * static_cast<std::size_t>(slice);
    ggml_tensor* k_dst = ggml_view_1d(ctx, cache.kv_cross_k, slice, offset * ggml_element_size(cache.kv_cross_k));
    ggml_tensor* v_dst = ggml_view_1d(ctx, cache.kv_cross_v, slice, offset * ggml_element_size(cache.kv_cross_v));
    // Flattened to match the 1-D destination, and made contiguous first because ggml_reshape_1d
    // requires it. ggml_cpy converts to the cache's element type. Nothing consumes the copy's
    // result, so it has to be added to the graph explicitly or it would not run.
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, k), slice), k_dst));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, v), slice), v_dst));
  }
  return g;
}

DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, std::int32_t T_enc_max, std::int32_t B) {
  // Failures in this builder are silent, unlike in the single-utterance one; the caller sees only
  // the empty result.
  if (ctx == nullptr || T_enc_max < 1 || B < 1) {
    return {};
  }
  DecoderGraph g;
  g.encoder_out = named_input(ctx, GGML_TYPE_F32, "dec.encoder_out", spec.d_model, T_enc_max, B);
  g.graph = ggml_new_graph_custom(ctx, kBatchedCrossNodes, false);
  if (g.graph == nullptr) {
    return DecoderGraph{};
  }
  const std::int64_t d = spec.d_model;
  const std::size_t per_utterance = static_cast<std::size_t>(T_enc_max) * static_cast<std::size_t>(d);
  for (std::size_t l = 0; l < n_layers(w); ++l) {
    const DecoderLayer& layer = (*w.layers)[l];
    const std::array<std::array<ggml_tensor*, 3>, 2> projections = {
        {{layer[kCrossKWeight], layer[kCrossKBias], cache.kv_cross_k},
         {layer[kCrossVWeight], layer[kCrossVBias], cache.kv_cross_v}}};
    // Keys and values differ only in weights and destination. Padding frames are projected and
    // stored too; the step's cross mask is what hides them.
    for (const auto& [weight, bias, cache_tensor] : projections) {
      ggml_tensor* projected = linear(ctx, g.encoder_out, weight, bias);
      const std::size_t element = ggml_element_size(cache_tensor);
      const std::size_t offset = l * per_utterance * static_cast<std::size_t>(B) * element;
      // The view has the shape of `projected`, [d, T_enc_max, B], so no reshape is needed. Strides
      // and offset are bytes: with d 512, T_enc_max 100, B 4 and F16, a row is 1024, an utterance
      // 102400, and layer 1 starts at 409600.
      ggml_tensor* dst = ggml_view_3d(ctx, cache_tensor, d, T_enc_max, B, static_cast<std::size_t>(d) * element,
                                      per_utterance * element, offset);
      ggml_build_forward_expand(g.graph, ggml_cpy(ctx, projected, dst));
    }
  }
  return g;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                    const KvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                    std::int32_t T_enc, bool want_argmax, bool flash) {
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", spec.label,
                   static_cast<void*>(ctx), n_tokens, T_enc);
    return {};
  }
  DecoderGraph g;
  g.token_ids = named_input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
  g.pos_ids = named_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g.token_emb, &g.pos_emb);
  mark(g.token_emb, "dec.token_emb");
  mark(g.pos_emb, "dec.pos_emb");
  mark(x, "dec.embed_norm");
  g.embed_norm = x;
  SelfAttention self;
  self.n_past = n_past;
  self.n_tokens = n_tokens;
  // A single token may attend to itself and to everything before it, so it needs no mask.
  // g.causal_mask is then left unset, and the caller must not try to fill it.
  if (n_tokens > 1) {
    // One row per query over all cached and new positions. With n_past 3 and two tokens it is 5
    // wide: row 0 must hide position 4, and row 1 hides nothing. The caller writes F32; the cast
    // supplies the F16 that flash attention requires.
    g.causal_mask = named_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_past + n_tokens, n_tokens);
    self.mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  // Created before layers() runs, because the self-attention blocks add their cache writes to it
  // ahead of the nodes that read the cache.
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", spec.label);
    return DecoderGraph{};
  }
  x = layers(ctx, g.graph, x, w, spec, cache, self, T_enc, flash, &g);
  if (x == nullptr) return DecoderGraph{};
  g.logits_raw = head(ctx, w, x, &g.out_before_head);
  mark(g.out_before_head, "dec.out_before_head");
  mark(g.logits_raw, "dec.logits_raw");
  g.logits = g.logits_raw;
  // Left out for argmax, since log-softmax does not change which entry is largest.
  if (spec.log_softmax && !want_argmax) {
    g.logits = ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw));
  }
  // Without log-softmax this is the same tensor as logits_raw, and its name becomes "dec.logits";
  // the logits_raw field still points to it.
  mark(g.logits, "dec.logits");
  if (want_argmax) {
    const std::int64_t vocab = g.logits->ne[0];
    // Only the last token's scores decide the next one. With 4 tokens and an F32 vocabulary of
    // 50000, the offset is 3 * 200000 = 600000 bytes.
    ggml_tensor* last = ggml_view_1d(ctx, g.logits, vocab, static_cast<std::size_t>(n_tokens - 1) * g.logits->nb[1]);
    if (n_tokens > 1) last = ggml_cont(ctx, last);
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, last, vocab, 1));
    mark(g.argmax, "dec.argmax");
    ggml_build_forward_expand(g.graph, g.argmax);
  } else {
    // The marked intermediates feed the logits, so expanding from here brings them into the graph
    // as well.
    ggml_build_forward_expand(g.graph, g.logits);
  }
  return g;
}

// The write position and the mask are inputs, not part of the graph's structure, so one graph can
// serve successive tokens. The width stays at max_n_kv, so the mask must hide rows not yet
// written: with width 8 and a token at position 3, kv_idx is 3, columns 0 to 3 are 0 and columns 4
// to 7 are -inf.
StepGraph build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec, const KvCache& cache,
                           std::int32_t max_n_kv, std::int32_t T_enc, bool flash) {
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", spec.label, max_n_kv, T_enc);
    return {};
  }
  // A layer has only n_ctx self-attention rows, so a wider view would reach beyond them.
  if (max_n_kv > cache.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", spec.label, max_n_kv,
                   cache.n_ctx);
    return {};
  }
  StepGraph g;
  g.n_kv = max_n_kv;
  g.token_id = named_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
  g.pos_id = named_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
  g.kv_idx = named_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  // Already F16, with no cast in between, so the caller must write half floats here, unlike for
  // dec.causal_mask.
  g.mask = named_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", spec.label);
    return StepGraph{};
  }
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, &token_emb, &pos_emb);
  SelfAttention self;
  self.kind = SelfAttention::kStep;
  self.mask = g.mask;
  self.kv_idx = g.kv_idx;
  self.n_kv = max_n_kv;
  x = layers(ctx, g.graph, x, w, spec, cache, self, T_enc, flash, nullptr);
  if (x == nullptr) return StepGraph{};
  g.argmax = ggml_argmax(ctx, head(ctx, w, x, nullptr));
  mark(g.argmax, "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderSpec& spec,
                                          const KvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                          std::int32_t B, bool flash) {
  if (ctx == nullptr || n_kv < 1 || T_enc_max < 1 || B < 1) {
    return {};
  }
  // The batched attention blocks exist only in a flash form, so the request is refused rather than
  // switched over quietly.
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", spec.label);
    return {};
  }
  BatchedStepGraph g;
  g.n_kv = n_kv;
  g.n_batch = B;
  g.token_ids = named_input(ctx, GGML_TYPE_I32, "step.token_ids", B);
  g.pos_ids = named_input(ctx, GGML_TYPE_I32, "step.pos_ids", B);
  // Row and position are given per utterance, so the utterances of a batch may be at different
  // lengths.
  g.kv_idx = named_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, B);
  g.self_mask = named_input(ctx, GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, B);
  // For an utterance with 80 real frames out of T_enc_max 100, columns 0 to 79 are 0 and 80 to 99
  // are -inf.
  g.cross_mask = named_input(ctx, GGML_TYPE_F16, "step.cross_mask", T_enc_max, 1, 1, B);
  g.graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
  if (g.graph == nullptr) {
    return BatchedStepGraph{};
  }
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &token_emb, &pos_emb);
  // Same sublayer order as layers(), written out again because the batched blocks take other
  // arguments; a change to the order has to be made in both places.
  for (std::size_t l = 0; l < n_layers(w); ++l) {
    const DecoderLayer& p = (*w.layers)[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* y = layer_norm(ctx, x, p[kNormSelfWeight], p[kNormSelfBias]);
    y = block_step_batched(ctx, g.graph, y, cache, g.self_mask, g.kv_idx, p[kSelfQWeight], p[kSelfQBias],
                           p[kSelfKWeight], p[kSelfKBias], p[kSelfVWeight], p[kSelfVBias], p[kSelfOutWeight],
                           p[kSelfOutBias], spec.n_heads, spec.d_model, layer, n_kv, B);
    if (y == nullptr) return BatchedStepGraph{};
    x = ggml_add(ctx, x, y);
    y = layer_norm(ctx, x, p[kNormCrossWeight], p[kNormCrossBias]);
    y = transcribe_cross_attn_step_batched(ctx, y, cache, g.cross_mask, p[kCrossQWeight], p[kCrossQBias],
                                           p[kCrossOutWeight], p[kCrossOutBias], spec.n_heads, spec.d_model, layer,
                                           T_enc_max, B);
    if (y == nullptr) return BatchedStepGraph{};
    x = ggml_add(ctx, x, y);
    x = ggml_add(ctx, x, feed_forward_delta(ctx, x, p, spec));
  }
  // The head yields one column of scores per utterance, so the argmax holds B token ids in batch
  // order.
  g.argmax = ggml_argmax(ctx, head(ctx, w, x, nullptr));
  mark(g.argmax, "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace transcribe::encdec
