#include "speech-engine/families/whisper/detail/graph_ops.h"

#include <cmath>

namespace transcribe::whisper::detail {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    ggml_tensor* y = ggml_mul_mat(ctx, weight, x);
    if (bias != nullptr) {
        y = ggml_add(ctx, y, bias);
    }
    return y;
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                          ggml_tensor* fc2_b) {
    ggml_tensor* hidden = ggml_gelu_erf(ctx, linear(ctx, x, fc1_w, fc1_b));
    return linear(ctx, hidden, fc2_w, fc2_b);
}

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, std::int64_t n_heads) {
    const std::int64_t d = x->ne[0];
    const std::int64_t n = x->ne[1];
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, d / n_heads, n_heads, n), 0, 2, 1, 3);
}

ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask) {
    if (mask == nullptr || mask->type == GGML_TYPE_F16) {
        return mask;
    }
    return ggml_cast(ctx, mask, GGML_TYPE_F16);
}

ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            bool flash) {
    const std::int64_t hd = q->ne[0];
    const std::int64_t n_q = q->ne[1];
    const std::int64_t n_heads = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* out = nullptr;
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, n_q]
    } else {
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [n_k, n_q, H]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_k, hd, H]
        ggml_tensor* kqv = ggml_mul_mat(ctx, v_t, kq);                        // [hd, n_q, H]
        out = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));             // [hd, H, n_q]
    }
    return ggml_reshape_2d(ctx, out, hd * n_heads, n_q);
}

}  // namespace transcribe::whisper::detail
