/*
 * Builds the ggml nodes of multi-head attention; the work happens when the caller computes the
 * graph. The split functions bring projected columns into the head layout that attention_core
 * takes. The core then either uses the flash kernel or spells out scores, soft-max and weighted
 * sum, and both routes end with heads adjacent so one reshape joins them.
 */
#include "speech-engine/blocks/common/attention_core.h"

#include <cmath>

namespace transcribe::blocks {

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads) {
  const std::int64_t d = x->ne[0];
  const std::int64_t n = x->ne[1];
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, d / n_heads, n_heads, n), 0, 2, 1, 3);
}

ggml_tensor* split_heads_per_column(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads) {
  const std::int64_t d = x->ne[0];
  const std::int64_t n = x->ne[1];
  // The reshape's trailing axis of size 1 moves to the query slot: [12, 3] with 3 heads becomes
  // [4, 3, 3, 1], then [4, 1, 3, 3].
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, d / n_heads, n_heads, n), 0, 2, 3, 1));
}

ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            bool flash, Accumulation accumulation) {
  const std::int64_t hd = q->ne[0];
  const std::int64_t n_heads = q->ne[2];
  const std::int64_t n_columns = q->ne[1] * q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* merged = nullptr;
  if (flash) {
    merged = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, n_q, B]
  } else {
    ggml_tensor* kq = product(ctx, k, q, accumulation);  // [n_k, n_q, H]
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first axis of both factors, so the key axis of v has to move
    // there.
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_k, hd, H]
    ggml_tensor* kqv = product(ctx, v_t, kq, accumulation);               // [hd, n_q, H]
    merged = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));          // [hd, H, n_q]
  }
  return ggml_reshape_2d(ctx, merged, hd * n_heads, n_columns);
}

}  // namespace transcribe::blocks
