#include "speech-engine/blocks/conformer/graph_ops.h"

#include "speech-engine/blocks/conformer/detail/graph_helpers.h"

#include "speech-engine/core/log/engine_log.h"

#include <cstdint>

namespace {

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

bool refuse_null(const char* op, ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input) {
    if (ctx == nullptr || kernel == nullptr || input == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: null context, kernel or input", op);
        return true;
    }
    return false;
}

}  // namespace

ggml_tensor* transcribe_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                               int dilation) {
    if (refuse_null("transcribe_conv1d", ctx, kernel, input)) {
        return nullptr;
    }
    const std::int64_t k = kernel->ne[0];
    const std::int64_t c_in = kernel->ne[1];
    const std::int64_t c_out = kernel->ne[2];
    ggml_tensor* im = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    const std::int64_t t_out = im->ne[1];
    const std::int64_t n = im->ne[2];
    ggml_tensor* w = ggml_reshape_2d(ctx, contiguous(ctx, kernel), k * c_in, c_out);
    ggml_tensor* product = nullptr;
    ggml_tensor* result = nullptr;
    if (n == 1) {
        product = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im, im->ne[0], t_out), w);  // [T_out, C_out]
        result = ggml_reshape_3d(ctx, product, t_out, c_out, 1);
    } else {
        product = ggml_mul_mat(ctx, w, im);  // [C_out, T_out, N]
        result = ggml_cont(ctx, ggml_permute(ctx, product, 1, 0, 2, 3));
    }
    if (kernel->type == GGML_TYPE_F16) {
        ggml_mul_mat_set_prec(product, GGML_PREC_F32);
    }
    return result;
}

ggml_tensor* transcribe_conv1d_batched(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                                       int padding, int dilation) {
    if (refuse_null("transcribe_conv1d_batched", ctx, kernel, input)) {
        return nullptr;
    }
    const std::int64_t c = input->ne[1];
    if (input->ne[2] > 1) {
        return conformer::detail::depthwise_direct(ctx, kernel, input, stride, padding, dilation);
    }
    ggml_tensor* images = ggml_reshape_4d(ctx, contiguous(ctx, input), input->ne[0], 1, c, 1);
    ggml_tensor* im = ggml_im2col(ctx, kernel, images, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    ggml_tensor* product = ggml_mul_mat(ctx, im, kernel);  // [T_out, 1, C]
    if (kernel->type == GGML_TYPE_F16) {
        ggml_mul_mat_set_prec(product, GGML_PREC_F32);
    }
    return ggml_reshape_3d(ctx, product, product->ne[0], c, 1);
}

ggml_tensor* transcribe_channel_affine(ggml_context* ctx, ggml_tensor* input, ggml_tensor* scale, ggml_tensor* shift) {
    if (ctx == nullptr || input == nullptr || scale == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_channel_affine: null context, input or scale");
        return nullptr;
    }
    const std::int64_t c = scale->ne[0];
    ggml_tensor* y = ggml_mul(ctx, input, ggml_reshape_4d(ctx, scale, 1, c, 1, 1));
    if (shift != nullptr) {
        y = ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, c, 1, 1));
    }
    return y;
}

ggml_tensor* transcribe_layer_norm(ggml_context* ctx, ggml_tensor* input, ggml_tensor* weight, ggml_tensor* bias) {
    if (ctx == nullptr || input == nullptr || weight == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_layer_norm: null context, input or weight");
        return nullptr;
    }
    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, input, conformer::detail::kLayerNormEps), weight);
    return conformer::detail::add_optional(ctx, y, bias);
}

ggml_tensor* transcribe_name_tensor(ggml_tensor* tensor, const char* name) {
    if (tensor != nullptr && name != nullptr) {
        ggml_set_name(tensor, name);
    }
    return tensor;
}
