#include "speech-engine/blocks/encdec/detail/attention_core.h"

#include <cmath>

namespace encdec::detail {

ggml_tensor* project(ggml_context* ctx, const Projection& projection, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, projection.weight, x);
    if (projection.bias != nullptr) {
        y = ggml_add(ctx, y, projection.bias);
    }
    return y;
}

ggml_tensor* queries_per_token(ggml_context* ctx, ggml_tensor* q, int head_dim, int n_head, std::int64_t T) {
    ggml_tensor* heads = ggml_reshape_3d(ctx, q, head_dim, n_head, T);
    return ggml_permute(ctx, heads, 0, 2, 1, 3);
}

ggml_tensor* queries_per_utterance(ggml_context* ctx, ggml_tensor* q, int head_dim, int n_head, std::int64_t B) {
    ggml_tensor* heads = ggml_reshape_3d(ctx, q, head_dim, n_head, B);
    return ggml_cont(ctx, ggml_permute(ctx, heads, 0, 2, 3, 1));
}

std::size_t byte_offset(const ggml_tensor* cache, std::int64_t elements) {
    return static_cast<std::size_t>(elements) * ggml_element_size(cache);
}

ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int head_dim, int n_head, int d_model,
                       std::int64_t n_positions, std::int64_t n_batch, std::int64_t utterance_stride,
                       std::int64_t start) {
    const std::size_t position_bytes = byte_offset(cache, d_model);
    const std::size_t head_bytes = byte_offset(cache, head_dim);
    if (n_batch == 1) {
        return ggml_view_3d(ctx, cache, head_dim, n_positions, n_head, position_bytes, head_bytes,
                            byte_offset(cache, start));
    }
    return ggml_view_4d(ctx, cache, head_dim, n_positions, n_head, n_batch, position_bytes, head_bytes,
                        byte_offset(cache, utterance_stride), byte_offset(cache, start));
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int head_dim,
                    int d_model, std::int64_t n_columns, bool flash, const Projection& output) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    ggml_tensor* merged = nullptr;
    if (flash) {
        // Already [head_dim, n_head, n_q, B]: heads of one query lie side by side.
        merged = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    } else {
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);
        merged = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
    }
    return project(ctx, output, ggml_reshape_2d(ctx, merged, d_model, n_columns));
}

}  // namespace encdec::detail
