// Relative-position multi-head attention: content scores from queries with bias u against the
// keys, position scores from queries with bias v against the projected positional embedding,
// lined up per key by a relative shift.
#include "speech-engine/blocks/conformer/encoder_blocks.h"

#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/blocks/conformer/detail/weight_checks.h"
#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace transcribe::conformer {
namespace {

constexpr const char* kAttentionOp = "conformer rel_pos_mhsa";

ggml_tensor* neg_inf_columns(ggml_context* ctx, std::int64_t columns, const ggml_tensor* like) {
  ggml_tensor* shape = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, columns, like->ne[1], like->ne[2], like->ne[3]);
  return ggml_fill(ctx, shape, -std::numeric_limits<float>::infinity());
}

// Columns [first, first + count) of x along dim 0.
ggml_tensor* column_range(ggml_context* ctx, ggml_tensor* x, std::int64_t first, std::int64_t count) {
  return ggml_view_4d(ctx, x, count, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                      static_cast<std::size_t>(first) * x->nb[0]);
}

// Widens the position scores of a window of L + R + 1 positions to 2 T_q - 1, the new positions
// masked, so the relative shift lines them up like an unlimited attention's.
ggml_tensor* apply_window(ggml_context* ctx, ggml_tensor* bd, std::int64_t t_q, std::int64_t left, std::int64_t right) {
  const std::int64_t e = t_q - left - 1;
  if (e > 0) {
    bd = ggml_concat(ctx, neg_inf_columns(ctx, e, bd), bd, 0);
  } else if (e < 0) {
    bd = column_range(ctx, bd, -e, bd->ne[0] + e);
  }
  const std::int64_t f = t_q - right - 1;
  if (f > 0) {
    bd = ggml_concat(ctx, bd, neg_inf_columns(ctx, f, bd), 0);
  } else if (f < 0) {
    bd = column_range(ctx, bd, 0, bd->ne[0] + f);
  }
  return bd;
}

// bd [W, T_q, H, N] with column c = relative position index -> [T_kv, T_q, H, N] with column j =
// key j: row i is moved left by (T_q - 1 - i) through one zero column and a reshape.
ggml_tensor* relative_shift(ggml_context* ctx, ggml_tensor* bd, std::int64_t t_kv) {
  const std::int64_t w = bd->ne[0];
  const std::int64_t t_q = bd->ne[1];
  const std::int64_t h = bd->ne[2];
  const std::int64_t n = bd->ne[3];
  ggml_tensor* zero = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, t_q, h, n), 0.0f);
  ggml_tensor* padded = ggml_concat(ctx, zero, bd, 0);  // contiguous [W + 1, T_q, H, N]
  padded = ggml_reshape_4d(ctx, padded, t_q, w + 1, h, n);
  ggml_tensor* dropped =
      ggml_view_4d(ctx, padded, t_q, w, h, n, padded->nb[1], padded->nb[2], padded->nb[3], padded->nb[1]);
  ggml_tensor* shifted = ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), w, t_q, h, n);
  return column_range(ctx, shifted, 0, t_kv);
}

ggml_tensor* convert_for_flash(ggml_context* ctx, ggml_tensor* t, ggml_type type) {
  if (type == GGML_TYPE_F32 || t->type == type) {
    return t;
  }
  return ggml_cast(ctx, t, type);
}

ggml_type flash_kv_type(const EncoderConfig& config, const LayerWeights& weights) {
  if (config.flash_kv_type == kFlashKvTypeAuto) {
    const bool f32_keys = weights.attn_k_weight == nullptr || weights.attn_k_weight->type == GGML_TYPE_F32;
    return f32_keys ? GGML_TYPE_F32 : GGML_TYPE_F16;
  }
  return static_cast<ggml_type>(config.flash_kv_type);
}

}  // namespace

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_input, ggml_tensor* positional,
                          const LayerWeights& weights, const EncoderConfig& config, ggml_tensor* query_input,
                          ggml_tensor* projected_keys, ggml_tensor* projected_values) {
  if (ctx == nullptr || detail::refuse_geometry(kAttentionOp, config, kv_input)) {
    return nullptr;
  }
  if ((projected_keys == nullptr) != (projected_values == nullptr)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: projected keys and values must be given together", kAttentionOp);
    return nullptr;
  }
  const bool projected = projected_keys != nullptr;
  if (detail::refuse_missing(kAttentionOp, weights, {8, 14, 17, 18}) ||
      (!projected && detail::refuse_missing(kAttentionOp, weights, {10, 12}))) {
    return nullptr;
  }
  ggml_tensor* pos_projection = config.pos_projection;
  if (pos_projection == nullptr && (positional == nullptr || weights.attn_pos_weight == nullptr)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: no positional embedding or positional weight", kAttentionOp);
    return nullptr;
  }

  const std::int64_t d_model = config.d_model;
  const std::int64_t n_head = config.n_head;
  const std::int64_t head_dim = d_model / n_head;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));

  const bool separate_query = query_input != nullptr && query_input != kv_input && !projected;
  ggml_tensor* query_source = separate_query ? query_input : kv_input;
  const std::int64_t t_kv = projected ? projected_keys->ne[1] : kv_input->ne[1];
  const std::int64_t t_q = query_source->ne[1];
  const std::int64_t n = kv_input->ne[2];
  const bool rectangular = projected || (query_input != nullptr && query_input != kv_input);

  const std::int64_t p_len = pos_projection != nullptr ? pos_projection->ne[1] : positional->ne[1];
  if (rectangular && p_len != t_q + t_kv - 1) {
    // Written straight to standard error: the families report the failed build themselves.
    std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(p_len), static_cast<long long>(t_q + t_kv - 1));
    return nullptr;
  }
  const bool use_flash = config.flash != 0 && !rectangular;
  const bool windowed =
      config.attention_kind != kAttentionChunked && config.context_left >= 0 && config.context_right >= 0;
  // The shift reads T_q + T_kv - 1 position columns; fewer would read past the scores.
  std::int64_t width = p_len;
  if (windowed) {
    width += t_q - config.context_left - 1;
    const bool left_ok = width > 0;
    width += t_q - config.context_right - 1;
    if (!left_ok) width = 0;
  }
  if (width < t_q + t_kv - 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %lld positions cannot cover %lld queries over %lld keys", kAttentionOp,
                   static_cast<long long>(p_len), static_cast<long long>(t_q), static_cast<long long>(t_kv));
    return nullptr;
  }

  ggml_tensor* q = blocks::linear(ctx, query_source, weights.attn_q_weight, weights.attn_q_bias);
  ggml_tensor* k =
      projected ? projected_keys : blocks::linear(ctx, kv_input, weights.attn_k_weight, weights.attn_k_bias);
  ggml_tensor* v =
      projected ? projected_values : blocks::linear(ctx, kv_input, weights.attn_v_weight, weights.attn_v_bias);

  ggml_tensor* q4 = ggml_reshape_4d(ctx, q, head_dim, n_head, t_q, n);
  ggml_tensor* q_u = ggml_permute(ctx, ggml_add(ctx, q4, weights.pos_bias_u), 0, 2, 1, 3);  // [hd, T_q, H, N]
  ggml_tensor* q_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, weights.pos_bias_v), 0, 2, 1, 3));
  auto heads = [&](ggml_tensor* t) {
    if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, head_dim, n_head, t_kv, n), 0, 2, 1, 3);  // [hd, T_kv, H, N]
  };
  ggml_tensor* keys = heads(k);
  ggml_tensor* values = heads(v);

  ggml_tensor* p = pos_projection;
  if (p == nullptr) {
    p = ggml_mul_mat(ctx, weights.attn_pos_weight, positional);  // [d_model, P]
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, p, head_dim, n_head, p_len, 1), 0, 2, 1, 3));
  }

  ggml_tensor* bd = ggml_mul_mat(ctx, p, q_v);  // [P, T_q, H, N]
  if (windowed) {
    bd = apply_window(ctx, bd, t_q, config.context_left, config.context_right);
  }
  bd = relative_shift(ctx, bd, t_kv);  // [T_kv, T_q, H, N]
  if (use_flash) {
    bd = ggml_cont(ctx, bd);
  }
  if (config.attention_kind == kAttentionChunked && config.mask_a != nullptr) {
    bd = ggml_add(ctx, bd, config.mask_a);
  }
  if (config.mask_b != nullptr) {
    bd = ggml_add(ctx, bd, config.mask_b);
  }

  ggml_tensor* result = nullptr;
  if (use_flash) {
    // The scaled position scores ride in as the mask, so the whole attention is one operation.
    ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
    const ggml_type kv_type = flash_kv_type(config, weights);
    result = ggml_flash_attn_ext(ctx, q_u, convert_for_flash(ctx, keys, kv_type),
                                 convert_for_flash(ctx, values, kv_type), mask, scale, 0.0f, 0.0f);
  } else {
    ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, keys, q_u), bd);  // [T_kv, T_q, H, N]
    scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* values_t = ggml_cont(ctx, ggml_permute(ctx, values, 1, 0, 2, 3));  // [T_kv, hd, H, N]
    result = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, values_t, scores), 0, 2, 1, 3));
  }
  result = ggml_reshape_3d(ctx, result, d_model, t_q, n);
  return blocks::linear(ctx, result, weights.attn_out_weight, weights.attn_out_bias);
}

}  // namespace transcribe::conformer
