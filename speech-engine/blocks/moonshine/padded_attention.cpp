/*
 * Runs attention with heads widened by zeros, then cuts the zeros off again. Queries, keys and
 * values are padded alike, so their dot products do not change; the mask spans keys and queries
 * and needs no padding.
 */
#include "speech-engine/blocks/moonshine/padded_attention.h"

#include "speech-engine/blocks/common/attention_core.h"

#include <cmath>

namespace transcribe::moonshine {
namespace {

ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t extra) {
  return ggml_pad(ctx, ggml_cont(ctx, x), static_cast<int>(extra), 0, 0, 0);
}

}  // namespace

std::int64_t padded_head_width(std::int64_t head_dim, std::int64_t multiple) {
  if (multiple <= 0) return head_dim;
  // A width of 36 with multiple 8 becomes 43 / 8 * 8 = 40.
  return (head_dim + multiple - 1) / multiple * multiple;
}

ggml_tensor* padded_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              bool flash, std::int64_t padded) {
  const std::int64_t hd = q->ne[0];
  const std::int64_t n_heads = q->ne[2];
  if (padded <= hd) {
    return blocks::attention_core(ctx, q, k, v, mask, flash);
  }
  // The core divides by sqrt(padded); the queries are scaled up so the product keeps 1 / sqrt(hd).
  q = ggml_scale(ctx, pad_heads(ctx, q, padded - hd), std::sqrt(static_cast<float>(padded) / static_cast<float>(hd)));
  k = pad_heads(ctx, k, padded - hd);
  v = pad_heads(ctx, v, padded - hd);
  ggml_tensor* merged = blocks::attention_core(ctx, q, k, v, mask, flash);  // [padded · H, columns]
  const std::int64_t columns = merged->ne[1];
  // The zeros sit at the end of each head, not of the row, so heads are split apart before
  // cutting. The cut view has gaps and must be packed before the final reshape.
  ggml_tensor* heads = ggml_reshape_3d(ctx, merged, padded, n_heads, columns);
  heads = ggml_view_3d(ctx, heads, hd, n_heads, columns, heads->nb[1], heads->nb[2], 0);
  return ggml_reshape_2d(ctx, ggml_cont(ctx, heads), hd * n_heads, columns);
}

}  // namespace transcribe::moonshine
