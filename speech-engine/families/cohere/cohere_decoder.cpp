#include "speech-engine/families/cohere/cohere_decoder.h"

#include "speech-engine/blocks/encdec/attention.h"
#include "speech-engine/core/log/engine_log.h"

#include <cstdio>

namespace transcribe::cohere {
namespace {

constexpr float kNormEps = 0.00001f;

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  x = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), weight);
  return bias != nullptr ? ggml_add(ctx, x, bias) : x;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  x = ggml_mul_mat(ctx, weight, x);
  return bias != nullptr ? ggml_add(ctx, x, bias) : x;
}

ggml_tensor* named_input(ggml_context* ctx, ggml_type type, const char* name, std::int64_t ne0, std::int64_t ne1 = 1,
                         std::int64_t ne2 = 1, std::int64_t ne3 = 1) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Only the exact text "relu" selects ReLU; "silu" and "swish" are the same function.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const CohereDecoderLayer& l, const CohereHParams& h) {
  ggml_tensor* y = layer_norm(ctx, x, l[kNormFfWeight], l[kNormFfBias]);
  y = linear(ctx, y, l[kFfInWeight], l[kFfInBias]);
  y = h.activation == "relu" ? ggml_relu(ctx, y) : ggml_silu(ctx, y);
  return ggml_add(ctx, x, linear(ctx, y, l[kFfOutWeight], l[kFfOutBias]));
}

ggml_tensor* embed(ggml_context* ctx, const CohereTensors& t, ggml_tensor* token_ids, ggml_tensor* pos_ids,
                   ggml_tensor** token_emb, ggml_tensor** pos_emb) {
  *token_emb = ggml_get_rows(ctx, t.token_embedding, token_ids);
  *pos_emb = ggml_get_rows(ctx, t.pos_enc, pos_ids);
  return layer_norm(ctx, ggml_add(ctx, *token_emb, *pos_emb), t.embed_norm_weight, t.embed_norm_bias);
}

ggml_tensor* head(ggml_context* ctx, const CohereTensors& t, ggml_tensor* x, ggml_tensor** out_before_head) {
  ggml_tensor* out = layer_norm(ctx, x, t.final_norm_weight, t.final_norm_bias);
  if (out_before_head != nullptr) *out_before_head = out;
  return ggml_add(ctx, ggml_mul_mat(ctx, t.token_embedding, out), t.head_bias);
}

void mark(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
}

}  // namespace

CohereDecoderGraph build_cross_kv_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                        const CohereKvCache& cache, std::int32_t T_enc) {
  if (ctx == nullptr || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
                   T_enc);
    return {};
  }
  CohereDecoderGraph g;
  g.encoder_out = named_input(ctx, GGML_TYPE_F32, "dec.encoder_out", h.hidden, T_enc);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  const std::int64_t slice = static_cast<std::int64_t>(T_enc) * h.hidden;
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const CohereDecoderLayer& layer = t.dec_layers[l];
    ggml_tensor* k = linear(ctx, g.encoder_out, layer[kCrossKWeight], layer[kCrossKBias]);
    ggml_tensor* v = linear(ctx, g.encoder_out, layer[kCrossVWeight], layer[kCrossVBias]);
    const std::size_t offset = static_cast<std::size_t>(l) * static_cast<std::size_t>(slice);
    ggml_tensor* k_dst =
        ggml_view_1d(ctx, cache.view.kv_cross_k, slice, offset * ggml_element_size(cache.view.kv_cross_k));
    ggml_tensor* v_dst =
        ggml_view_1d(ctx, cache.view.kv_cross_v, slice, offset * ggml_element_size(cache.view.kv_cross_v));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, k), slice), k_dst));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, v), slice), v_dst));
  }
  return g;
}

CohereDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t T_enc_max, std::int32_t n) {
  if (ctx == nullptr || T_enc_max < 1 || n < 1) {
    return {};
  }
  CohereDecoderGraph g;
  g.encoder_out = named_input(ctx, GGML_TYPE_F32, "dec.encoder_out", h.hidden, T_enc_max, n);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    return g;
  }
  const std::int64_t per_utterance = static_cast<std::int64_t>(T_enc_max) * h.hidden;
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const CohereDecoderLayer& layer = t.dec_layers[l];
    const std::array<std::array<ggml_tensor*, 3>, 2> projections = {
        {{layer[kCrossKWeight], layer[kCrossKBias], cache.view.kv_cross_k},
         {layer[kCrossVWeight], layer[kCrossVBias], cache.view.kv_cross_v}}};
    for (const auto& [weight, bias, cache_tensor] : projections) {
      ggml_tensor* projected = linear(ctx, g.encoder_out, weight, bias);
      const std::size_t element = ggml_element_size(cache_tensor);
      const std::size_t offset = l * static_cast<std::size_t>(per_utterance) * static_cast<std::size_t>(n) * element;
      ggml_tensor* dst = ggml_view_3d(ctx, cache_tensor, h.hidden, T_enc_max, n, h.hidden * element,
                                      static_cast<std::size_t>(per_utterance) * element, offset);
      ggml_build_forward_expand(g.graph, ggml_cpy(ctx, projected, dst));
    }
  }
  return g;
}

CohereDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                          const CohereKvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                          std::int32_t T_enc, bool want_argmax, bool flash) {
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, T_enc);
    return {};
  }
  CohereDecoderGraph g;
  g.token_ids = named_input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
  g.pos_ids = named_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
  ggml_tensor* x = embed(ctx, t, g.token_ids, g.pos_ids, &g.token_emb, &g.pos_emb);
  mark(g.token_emb, "dec.token_emb");
  mark(g.pos_emb, "dec.pos_emb");
  mark(x, "dec.embed_norm");
  g.embed_norm = x;
  ggml_tensor* mask = nullptr;
  if (n_tokens > 1) {
    g.causal_mask = named_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_past + n_tokens, n_tokens);
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
    return CohereDecoderGraph{};
  }
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const CohereDecoderLayer& w = t.dec_layers[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* y = layer_norm(ctx, x, w[kNormSelfWeight], w[kNormSelfBias]);
    y = encdec::block_prefill(ctx, g.graph, y, cache.view, mask, w[kSelfQWeight], w[kSelfQBias], w[kSelfKWeight],
                              w[kSelfKBias], w[kSelfVWeight], w[kSelfVBias], w[kSelfOutWeight], w[kSelfOutBias],
                              h.dec_heads, h.hidden, layer, n_past, n_tokens, flash);
    if (y == nullptr) return CohereDecoderGraph{};
    x = ggml_add(ctx, x, y);
    y = layer_norm(ctx, x, w[kNormCrossWeight], w[kNormCrossBias]);
    y = encdec::cross_attn(ctx, y, cache.view, w[kCrossQWeight], w[kCrossQBias], w[kCrossOutWeight], w[kCrossOutBias],
                           h.dec_heads, h.hidden, layer, T_enc, flash);
    if (y == nullptr) return CohereDecoderGraph{};
    x = feed_forward(ctx, ggml_add(ctx, x, y), w, h);
    char name[32];
    std::snprintf(name, sizeof(name), "dec.block.%d.out", layer);
    mark(x, name);
    if (l < kDecoderTapSlots) g.block_out[l] = x;
  }
  g.logits_raw = head(ctx, t, x, &g.out_before_head);
  ggml_set_name(g.out_before_head, "dec.out_before_head");
  mark(g.logits_raw, "dec.logits_raw");
  g.logits = g.logits_raw;
  if (h.log_softmax && !want_argmax) {
    g.logits = ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw));
  }
  mark(g.logits, "dec.logits");
  if (want_argmax) {
    const std::int64_t vocab = g.logits->ne[0];
    ggml_tensor* last = ggml_view_1d(ctx, g.logits, vocab, static_cast<std::size_t>(n_tokens - 1) * g.logits->nb[1]);
    if (n_tokens > 1) last = ggml_cont(ctx, last);
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, last, vocab, 1));
    mark(g.argmax, "dec.argmax");
    ggml_build_forward_expand(g.graph, g.argmax);
  } else {
    ggml_build_forward_expand(g.graph, g.logits);
  }
  return g;
}

CohereStepGraph build_step_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                 const CohereKvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash) {
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return {};
  }
  if (max_n_kv > cache.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return {};
  }
  CohereStepGraph g;
  g.n_kv = max_n_kv;
  g.token_id = named_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
  g.pos_id = named_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
  g.kv_idx = named_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  g.mask = named_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere step: ggml_new_graph_custom failed");
    return CohereStepGraph{};
  }
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* x = embed(ctx, t, g.token_id, g.pos_id, &token_emb, &pos_emb);
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const CohereDecoderLayer& w = t.dec_layers[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* y = layer_norm(ctx, x, w[kNormSelfWeight], w[kNormSelfBias]);
    y = encdec::block_step(ctx, g.graph, y, cache.view, g.mask, g.kv_idx, w[kSelfQWeight], w[kSelfQBias],
                           w[kSelfKWeight], w[kSelfKBias], w[kSelfVWeight], w[kSelfVBias], w[kSelfOutWeight],
                           w[kSelfOutBias], h.dec_heads, h.hidden, layer, max_n_kv, flash);
    if (y == nullptr) return CohereStepGraph{};
    x = ggml_add(ctx, x, y);
    y = layer_norm(ctx, x, w[kNormCrossWeight], w[kNormCrossBias]);
    y = encdec::cross_attn(ctx, y, cache.view, w[kCrossQWeight], w[kCrossQBias], w[kCrossOutWeight], w[kCrossOutBias],
                           h.dec_heads, h.hidden, layer, T_enc, flash);
    if (y == nullptr) return CohereStepGraph{};
    x = feed_forward(ctx, ggml_add(ctx, x, y), w, h);
  }
  g.argmax = ggml_argmax(ctx, head(ctx, t, x, nullptr));
  mark(g.argmax, "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

CohereBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                                std::int32_t n, bool flash) {
  if (ctx == nullptr || n_kv < 1 || T_enc_max < 1 || n < 1) {
    return {};
  }
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere step(batched): requires flash path");
    return {};
  }
  CohereBatchedStepGraph g;
  g.n_kv = n_kv;
  g.n_batch = n;
  g.token_ids = named_input(ctx, GGML_TYPE_I32, "step.token_ids", n);
  g.pos_ids = named_input(ctx, GGML_TYPE_I32, "step.pos_ids", n);
  g.kv_idx = named_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n);
  g.self_mask = named_input(ctx, GGML_TYPE_F16, "step.self_mask", n_kv, 1, 1, n);
  g.cross_mask = named_input(ctx, GGML_TYPE_F16, "step.cross_mask", T_enc_max, 1, 1, n);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    return CohereBatchedStepGraph{};
  }
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* x = embed(ctx, t, g.token_ids, g.pos_ids, &token_emb, &pos_emb);
  for (std::size_t l = 0; l < t.dec_layers.size(); ++l) {
    const CohereDecoderLayer& w = t.dec_layers[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* y = layer_norm(ctx, x, w[kNormSelfWeight], w[kNormSelfBias]);
    y = encdec::block_step_batched(ctx, g.graph, y, cache.view, g.self_mask, g.kv_idx, w[kSelfQWeight], w[kSelfQBias],
                                   w[kSelfKWeight], w[kSelfKBias], w[kSelfVWeight], w[kSelfVBias], w[kSelfOutWeight],
                                   w[kSelfOutBias], h.dec_heads, h.hidden, layer, n_kv, n);
    if (y == nullptr) return CohereBatchedStepGraph{};
    x = ggml_add(ctx, x, y);
    y = layer_norm(ctx, x, w[kNormCrossWeight], w[kNormCrossBias]);
    y = transcribe_cross_attn_step_batched(ctx, y, cache.view, g.cross_mask, w[kCrossQWeight], w[kCrossQBias],
                                           w[kCrossOutWeight], w[kCrossOutBias], h.dec_heads, h.hidden, layer,
                                           T_enc_max, n);
    if (y == nullptr) return CohereBatchedStepGraph{};
    x = feed_forward(ctx, ggml_add(ctx, x, y), w, h);
  }
  g.argmax = ggml_argmax(ctx, head(ctx, t, x, nullptr));
  mark(g.argmax, "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace transcribe::cohere
