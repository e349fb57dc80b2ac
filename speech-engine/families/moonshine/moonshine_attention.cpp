/*
 * Builds the ggml graph nodes for moonshine's self- and cross-attention; nothing is computed until
 * the caller runs the graph. The self-attention forms project the input, rotate queries and keys
 * but not values, bring them to [hd, n, H] order and hand them to one shared routine that pads,
 * attends, strips the padding and projects out. The cached forms first add their cache writes to
 * the graph and then read the cache through separate views, so that order of calls is what makes a
 * token see its own key and value. Cross-attention goes to shared blocks that read an already
 * filled cache.
 */
#include "speech-engine/families/moonshine/moonshine_attention.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/encdec/attention.h"

#include <cmath>

namespace transcribe::moonshine {
namespace {

// d_model must be a multiple of n_heads, since the projections are later reshaped to head_dim x
// n_heads. The rotated count comes from the unpadded head size, so padding does not alter the
// rotation.
AttnShape shape_of(std::int32_t d_model, std::int32_t n_heads, const MoonshineHParams& h) {
  AttnShape s;
  s.d_model = d_model;
  s.n_heads = n_heads;
  s.head_dim = d_model / n_heads;
  s.n_rot = rotary_dims(s.head_dim, h.partial_rotary_factor);
  s.padded_dim = s.head_dim;
  const std::int32_t m = h.pad_head_dim_to_multiple_of;
  if (m > 0) {
    // Rounds up to the next multiple: a head of 36 with m = 8 gives 8 * (43 / 8) = 40, while a
    // head of 40 stays 40 and is not padded.
    const std::int32_t padded = m * ((s.head_dim + m - 1) / m);
    if (padded > s.head_dim) s.padded_dim = padded;
  }
  s.rope_theta = h.rope_theta;
  return s;
}

// Turns an element count into a byte offset or stride. This holds only for types that store one
// element per block, so not for quantized tensors.
std::size_t bytes(const ggml_tensor* t, std::int64_t elements) {
  return static_cast<std::size_t>(elements) * ggml_element_size(t);
}

// [hd, H, n] rotated over its first n_rot values at the given positions (adjacent pairs).
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const AttnShape& s) {
  // Mode 0 rotates adjacent pairs, and an extension factor of 0 leaves the two beta arguments
  // without effect. ggml takes one position per entry of the third dimension, which is why callers
  // rotate before they permute.
  return ggml_rope_ext(ctx, x, pos, nullptr, s.n_rot, 0, 0, s.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Zero-pads each head to the padded size (contiguous first).
ggml_tensor* pad_head(ggml_context* ctx, ggml_tensor* x, const AttnShape& s) {
  return ggml_pad(ctx, ggml_cont(ctx, x), s.padded_dim - s.head_dim, 0, 0, 0);
}

// Queries [hd, n_q, H, B] over keys and values [hd, n_k, H, B]; answers [D, n_q · B] through the
// output projection. Padded heads keep the unpadded scale: the queries are scaled up by
// sqrt(padded / hd) since the core divides by sqrt(padded).
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash,
                    const AttnShape& s, ggml_tensor* out_w) {
  const bool padded = s.padded_dim > s.head_dim;
  if (padded) {
    // For 36 padded to 40 the factor is sqrt(40 / 36), about 1.054. The added zeros leave each dot
    // product unchanged, so after the core's division by sqrt(40) the scores equal the unpadded
    // ones divided by sqrt(36).
    q = ggml_scale(ctx, pad_head(ctx, q, s),
                   std::sqrt(static_cast<float>(s.padded_dim) / static_cast<float>(s.head_dim)));
    k = pad_head(ctx, k, s);
    v = pad_head(ctx, v, s);
  }
  ggml_tensor* merged = blocks::attention_core(ctx, q, k, v, mask, flash);  // [padded · H, columns]
  if (padded) {
    const std::int64_t columns = merged->ne[1];
    ggml_tensor* heads = ggml_reshape_3d(ctx, merged, s.padded_dim, s.n_heads, columns);
    // Zero-padded values give zero outputs, so the tail of each head can be dropped. The view
    // keeps the first 36 of every 40 values but still strides over 40, so it must be made
    // contiguous before the heads are joined back to d_model.
    heads = ggml_view_3d(ctx, heads, s.head_dim, s.n_heads, columns, heads->nb[1], heads->nb[2], 0);
    merged = ggml_reshape_2d(ctx, ggml_cont(ctx, heads), s.d_model, columns);
  }
  return ggml_mul_mat(ctx, out_w, merged);
}

// Rotated projections [hd, H, n] of x.
ggml_tensor* rotated(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* pos, const AttnShape& s) {
  const std::int64_t n = x->ne[1];
  return rotate(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, weight, x), s.head_dim, s.n_heads, n), pos, s);
}

// Positions 0 .. n_positions - 1 of layer `layer` of a self cache, as heads [hd, n, H] (B = 1)
// or [hd, n, H, B].
ggml_tensor* self_heads(ggml_context* ctx, ggml_tensor* cache, const KvCache& kv, const AttnShape& s, int layer,
                        std::int64_t n_positions, std::int64_t B) {
  // One utterance's share of a layer: n_ctx rows of d_model values. Layers follow each other, each
  // holding B slabs; with d_model 288, n_ctx 10 and B 3, layer 2 starts at element 17280 and its
  // second utterance 2880 further on.
  const std::int64_t slab = std::int64_t{kv.n_ctx} * s.d_model;
  const std::int64_t start = std::int64_t{layer} * slab * B;
  if (B == 1) {
    // Stepping d_model to the next position and head_dim to the next head makes the view come out
    // already permuted. It is not contiguous, so callers copy it with ggml_cont.
    return ggml_view_3d(ctx, cache, s.head_dim, n_positions, s.n_heads, bytes(cache, s.d_model),
                        bytes(cache, s.head_dim), bytes(cache, start));
  }
  return ggml_view_4d(ctx, cache, s.head_dim, n_positions, s.n_heads, B, bytes(cache, s.d_model),
                      bytes(cache, s.head_dim), bytes(cache, slab), bytes(cache, start));
}

// The layer's rows of a self cache as [D, n_ctx, B] for indexed writes.
ggml_tensor* self_rows(ggml_context* ctx, ggml_tensor* cache, const KvCache& kv, const AttnShape& s, int layer,
                       std::int64_t B) {
  const std::int64_t slab = std::int64_t{kv.n_ctx} * s.d_model;
  // A whole position is one row here, so the row index given to ggml_set_rows is the position in
  // the cache.
  return ggml_view_3d(ctx, cache, s.d_model, kv.n_ctx, B, bytes(cache, s.d_model), bytes(cache, slab),
                      bytes(cache, std::int64_t{layer} * slab * B));
}

}  // namespace

AttnShape encoder_shape(const MoonshineHParams& h) { return shape_of(h.enc_d_model, h.enc_n_heads, h); }
AttnShape decoder_shape(const MoonshineHParams& h) { return shape_of(h.dec_d_model, h.dec_n_heads, h); }

ggml_tensor* encoder_self_attn(ggml_context* ctx, ggml_tensor* x, const AttnWeights& w, const AttnShape& s,
                               ggml_tensor* pos, bool flash) {
  const std::int64_t n = x->ne[1];
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rotated(ctx, w.q, x, pos, s), 0, 2, 1, 3));
  ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, rotated(ctx, w.k, x, pos, s), 0, 2, 1, 3));
  ggml_tensor* v =
      ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w.v, x), s.head_dim, s.n_heads, n), 0, 2, 1, 3);
  return attend(ctx, q, k, v, nullptr, flash, s, w.out);
}

ggml_tensor* self_attn_kv(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                          const AttnShape& s, const KvCache& cache, int layer, ggml_tensor* pos, ggml_tensor* mask,
                          int n_past, bool flash) {
  const std::int64_t n = x->ne[1];
  const std::int64_t n_kv = n_past + n;
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rotated(ctx, w.q, x, pos, s), 0, 2, 1, 3));
  ggml_tensor* k = rotated(ctx, w.k, x, pos, s);
  ggml_tensor* v = ggml_mul_mat(ctx, w.v, x);
  // With n_ctx 10, d_model 288 and n_past 4, layer 2 writes at (20 + 4) * 288 = 6912. n_past + n
  // must not exceed n_ctx, or the write would run into the next layer's rows.
  const std::int64_t write_at = (std::int64_t{layer} * cache.n_ctx + n_past) * s.d_model;
  const std::int64_t count = n * s.d_model;
  // Both writes must enter the graph before the reads below: those are fresh views of the cache
  // with no edge to the copies, so only the order of the nodes puts the write first.
  ggml_build_forward_expand(graph,
                            ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, count, bytes(cache.self_k, write_at))));
  ggml_build_forward_expand(graph,
                            ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, count, bytes(cache.self_v, write_at))));
  ggml_tensor* keys = ggml_cont(ctx, self_heads(ctx, cache.self_k, cache, s, layer, n_kv, 1));
  ggml_tensor* values = ggml_cont(ctx, self_heads(ctx, cache.self_v, cache, s, layer, n_kv, 1));
  return attend(ctx, q, keys, values, mask, flash, s, w.out);
}

ggml_tensor* self_attn_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                            const AttnShape& s, const KvCache& cache, int layer, ggml_tensor* pos, ggml_tensor* kv_idx,
                            ggml_tensor* mask, int max_n_kv, bool flash) {
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rotated(ctx, w.q, x, pos, s), 0, 2, 1, 3));
  ggml_tensor* k = ggml_reshape_3d(ctx, rotated(ctx, w.k, x, pos, s), s.d_model, 1, 1);
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w.v, x), s.d_model, 1, 1);
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, self_rows(ctx, cache.self_k, cache, s, layer, 1), k, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, self_rows(ctx, cache.self_v, cache, s, layer, 1), v, kv_idx));
  // Always reads max_n_kv rows, including ones not yet written, so the mask has to hide those. In
  // return no shape or offset depends on the step; only the inputs pos, kv_idx and mask do.
  // max_n_kv must not exceed n_ctx.
  ggml_tensor* keys = ggml_cont(ctx, self_heads(ctx, cache.self_k, cache, s, layer, max_n_kv, 1));
  ggml_tensor* values = ggml_cont(ctx, self_heads(ctx, cache.self_v, cache, s, layer, max_n_kv, 1));
  return attend(ctx, q, keys, values, mask, flash, s, w.out);
}

ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                                    const AttnShape& s, const KvCache& cache, int layer, ggml_tensor* pos,
                                    ggml_tensor* kv_idx, ggml_tensor* mask, int max_n_kv, int B) {
  // The rotated queries are [hd, H, B] with the utterance in the third dimension, so this
  // permutation differs from the other forms: it moves B last and leaves a single query per
  // utterance.
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rotated(ctx, w.q, x, pos, s), 0, 2, 3, 1));  // [hd, 1, H, B]
  ggml_tensor* k = ggml_reshape_3d(ctx, rotated(ctx, w.k, x, pos, s), s.d_model, 1, B);
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w.v, x), s.d_model, 1, B);
  // Each utterance has its own column in kv_idx, so utterances of different lengths can write to
  // different rows in the same step.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, self_rows(ctx, cache.self_k, cache, s, layer, B), k, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, self_rows(ctx, cache.self_v, cache, s, layer, B), v, kv_idx));
  ggml_tensor* keys = ggml_cont(ctx, self_heads(ctx, cache.self_k, cache, s, layer, max_n_kv, B));
  ggml_tensor* values = ggml_cont(ctx, self_heads(ctx, cache.self_v, cache, s, layer, max_n_kv, B));
  return attend(ctx, q, keys, values, mask, true, s, w.out);
}

// The cross forms are the shared blocks': the cache layouts agree and the heads are not padded
// (padding never changes a result).
ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* x, const AttnWeights& w, const AttnShape& s,
                        const KvCache& cache, int layer, int T_enc, bool flash) {
  // Only the query and output weights are used, as keys and values come from the cache, which must
  // already hold T_enc frames for this layer. The nulls stand where biases would go.
  return encdec::cross_attn(ctx, x, cache.encdec_view(), w.q, nullptr, w.out, nullptr, s.n_heads, s.d_model, layer,
                            T_enc, flash);
}

ggml_tensor* cross_attn_batched(ggml_context* ctx, ggml_tensor* x, const AttnWeights& w, const AttnShape& s,
                                const KvCache& cache, int layer, ggml_tensor* mask, int T_max, int B) {
  // T_max is the padded length shared by all B utterances, so shorter ones rely on the mask to
  // keep their padding out of the attention.
  return transcribe_cross_attn_step_batched(ctx, x, cache.encdec_view(), mask, w.q, nullptr, w.out, nullptr, s.n_heads,
                                            s.d_model, layer, T_max, B);
}

}  // namespace transcribe::moonshine
