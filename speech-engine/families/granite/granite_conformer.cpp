/*
 * Lays out ggml nodes for block-wise relative attention, a gated convolution module and an
 * unmasked multi-head attention, and computes two small host tables. The graph functions only
 * record operations, so no tensor data is read here and shape mistakes surface as ggml assertions.
 * attention_dists gives the row indices that shaw_block_attn looks up as dists, and
 * last_block_mask gives one C x C slice in the key-by-query layout its mask input uses. Most
 * reshapes follow a ggml_cont because a permuted or partial view is not contiguous.
 */
#include "speech-engine/families/granite/granite_conformer.h"

#include "speech-engine/blocks/conformer/graph_ops.h"
#include "speech-engine/core/log/engine_log.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::granite_conformer {
namespace {

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

}  // namespace

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dists,
                             ggml_tensor* mask, const ShawAttentionWeights& w, std::int32_t nh, std::int32_t hd,
                             std::int32_t C, std::int32_t NB, std::int32_t T, float eps) {
  // Widened to 64 bits before multiplying, as are the two products below, so large shapes do not
  // overflow int32. T must not exceed NB x C, because the reshape into blocks needs exactly that
  // many frames. With C = 200, NB = 3 and T = 450, padded is 600 and 150 frames are filled in.
  const std::int64_t A = std::int64_t{nh} * hd;
  const std::int64_t B = x->ne[2];
  const std::int64_t padded = std::int64_t{NB} * C;
  const std::int64_t blocks = std::int64_t{NB} * B;
  if (T < padded && zero_pad == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
    return nullptr;
  }
  ggml_tensor* z = norm(ctx, x, w.norm_w, w.norm_b, eps);
  // Padding comes after the norm because normalised zeros would still pick up the norm bias and
  // reach the projections as non-zero frames. zero_pad carries a single batch entry, so it is
  // repeated when B > 1.
  if (T < padded) {
    ggml_tensor* pad = zero_pad;
    if (B > 1) pad = ggml_repeat_4d(ctx, zero_pad, zero_pad->ne[0], zero_pad->ne[1], B, 1);
    z = ggml_concat(ctx, z, pad, 1);
  }
  ggml_tensor* q = ggml_mul_mat(ctx, w.q_w, z);    // [A, NB x C, B]
  ggml_tensor* kv = ggml_mul_mat(ctx, w.kv_w, z);  // [2A, NB x C, B]
  ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, A, padded, B, kv->nb[1], kv->nb[2], 0));
  // Keys and values share one projection: the first A numbers of each row are keys, and the byte
  // offset of A elements selects the values. Both views keep the 2A row stride, hence the copies
  // before they can be reshaped.
  ggml_tensor* v = ggml_cont(
      ctx, ggml_view_3d(ctx, kv, A, padded, B, kv->nb[1], kv->nb[2], static_cast<std::size_t>(A) * kv->nb[0]));
  // [hd, nh, C, NB x B] -> [hd, C, nh, NB x B]: attention stays inside each block.
  ggml_tensor* q_heads = ggml_reshape_4d(ctx, q, hd, nh, C, blocks);
  const auto per_block = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, nh, C, blocks), 0, 2, 1, 3));
  };
  ggml_tensor* qp = per_block(q);
  ggml_tensor* kp = per_block(k);
  ggml_tensor* vp = per_block(v);

  // Relative term: for query i the table rows dists[i x C + j] of every key j, multiplied with
  // query i of every head and block.
  ggml_tensor* rel = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.rel_pos, dists), hd, C, C);  // [hd, j, i]
  // Query position moves to the outermost axis so that one batched product pairs query i with its
  // own C table rows, for all heads and blocks at once. The permute after the product restores
  // [key, query, nh, NB x B], the layout of the content scores.
  ggml_tensor* q_by_query =
      ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, q_heads, 0, 1, 3, 2)), hd, nh * blocks, C);
  ggml_tensor* rel_scores = ggml_mul_mat(ctx, rel, q_by_query);  // [j, nh x NB x B, i]
  rel_scores = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, rel_scores, C, nh, blocks, C), 0, 2, 3, 1));

  ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, kp, qp), rel_scores);  // [key, query, nh, NB x B]
  scores = ggml_scale(ctx, scores, 1.0f / std::sqrt(static_cast<float>(hd)));
  // The mask has one slice per block and broadcasts over heads. Blocks of one batch entry lie next
  // to each other, so its NB slices repeat correctly for each of the B entries. It must be added
  // before the softmax, where -infinity becomes a weight of zero.
  scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, mask, C, C, 1, NB));
  ggml_tensor* probs = ggml_soft_max(ctx, scores);

  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vp, 1, 0, 2, 3));  // [key, hd, nh, NB x B]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                      // [hd, query, nh, NB x B]
  out = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), A, padded, B);
  // Padded frames also acted as queries; their outputs are cut off here so the result has T frames
  // again.
  if (T < padded) out = ggml_cont(ctx, ggml_view_3d(ctx, out, A, T, B, out->nb[1], out->nb[2], 0));
  ggml_tensor* y = ggml_mul_mat(ctx, w.out_w, out);
  return w.out_b != nullptr ? ggml_add(ctx, y, w.out_b) : y;
}

}  // namespace transcribe::granite_conformer

namespace transcribe::granite {

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteEncoderLayer& layer, ggml_tensor* bn_scale,
                         ggml_tensor* bn_shift, std::int32_t K, std::int32_t I) {
  const std::int64_t H = x->ne[0];
  const std::int64_t T = x->ne[1];
  ggml_tensor* z = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), layer.norm_conv_w), layer.norm_conv_b);
  // The pointwise kernel has width one, so reshaping it to a matrix turns the convolution into a
  // plain product per frame. The biases in this module are added without a null test and must be
  // present.
  ggml_tensor* u =
      ggml_add(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, layer.pointwise1_w, H, 2 * I), z), layer.pointwise1_b);
  ggml_tensor* first = ggml_view_2d(ctx, u, I, T, u->nb[1], 0);
  ggml_tensor* second = ggml_view_2d(ctx, u, I, T, u->nb[1], static_cast<std::size_t>(I) * u->nb[0]);
  ggml_tensor* gated = ggml_mul(ctx, first, ggml_sigmoid(ctx, second));  // [I, T]
  ggml_tensor* by_time = ggml_cont(ctx, ggml_transpose(ctx, gated));     // [T, I]
  // Convolution runs along the first axis, which is why time was transposed there. An odd K keeps
  // the length: K = 15 pads 7 on each side, and T + 14 - 14 = T. The second transpose below undoes
  // the layout for the last projection.
  ggml_tensor* conv = transcribe_conv1d_batched(ctx, layer.depthwise_w, by_time, 1, (K - 1) / 2, 1);
  conv = ggml_silu(ctx, transcribe_channel_affine(ctx, conv, bn_scale, bn_shift));
  ggml_tensor* back = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, conv, conv->ne[0], I)));  // [I, T]
  return ggml_add(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, layer.pointwise2_w, I, H), back), layer.pointwise2_b);
}

std::vector<std::int32_t> attention_dists(std::int32_t C, std::int32_t M) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(C) * static_cast<std::size_t>(C));
  for (std::int32_t i = 0; i < C; ++i) {
    for (std::int32_t j = 0; j < C; ++j) {
      // Since i and j both lie in 0..C-1, the rows run from M - C + 1 to M + C - 1, and a table of
      // 2M + 1 rows covers them when M >= C - 1. With C = 200 and M = 512, query 0 and key 199
      // give 313, and query 199 and key 0 give 711.
      out[static_cast<std::size_t>(i) * C + j] = M + std::clamp(i - j, -C, C);
    }
  }
  return out;
}

std::vector<float> last_block_mask(std::int32_t C, std::int32_t v) {
  std::vector<float> out(static_cast<std::size_t>(C) * static_cast<std::size_t>(C), 0.0f);
  // Here v is the number of usable key columns. With C = 4 and v = 3 every row is 0, 0, 0,
  // -infinity. Zero leaves the block open just as v >= C does; masking every column would give the
  // softmax nothing finite and yield NaN.
  if (v > 0 && v < C) {
    for (std::int32_t i = 0; i < C; ++i) {
      for (std::int32_t j = v; j < C; ++j) {
        out[static_cast<std::size_t>(i) * C + j] = -std::numeric_limits<float>::infinity();
      }
    }
  }
  return out;
}

ggml_tensor* qformer_mha(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, std::int32_t heads,
                         std::int32_t head_dim) {
  const auto split = [&](ggml_tensor* t) {
    // Lengths come from each tensor itself, so queries and keys may differ in length, but k and v
    // must agree.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, head_dim, heads, t->ne[1], t->ne[2]), 0, 2, 1, 3));
  };
  ggml_tensor* qh = split(q);  // [d, Lq, h, N]
  ggml_tensor* kh = split(k);  // [d, Lk, h, N]
  ggml_tensor* vh = split(v);
  ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [Lk, Lq, h, N]
  // The 1 / sqrt(head_dim) factor is applied inside the softmax node, so no separate scale node is
  // needed.
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [Lk, d, h, N]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                      // [d, Lq, h, N]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [d, h, Lq, N]
  return ggml_reshape_3d(ctx, out, std::int64_t{heads} * head_dim, q->ne[1], q->ne[2]);
}

}  // namespace transcribe::granite
