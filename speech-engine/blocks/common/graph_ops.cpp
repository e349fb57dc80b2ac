/*
 * Builds small pieces of ggml graphs: a convolution, a normalisation and named input tensors. The
 * convolution and the norm answer a missing required tensor with a logged error and null, which
 * callers have to check before building further. The convolution unfolds its input into windows
 * and leaves the summing to a matrix product.
 */
#include "speech-engine/blocks/common/graph_ops.h"

#include "speech-engine/core/log/engine_log.h"

#include <cstdint>

namespace transcribe {

namespace {

// Epsilon of every layer norm the families build.
constexpr float kLayerNormEps = 1e-5f;

// ggml reshapes accept only contiguous tensors; a kernel that is already packed is passed through
// without a copy node.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

}  // namespace

ggml_tensor* transcribe_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                               int dilation) {
  if (ctx == nullptr || kernel == nullptr || input == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_conv1d: null context, kernel or input");
    return nullptr;
  }
  const std::int64_t k = kernel->ne[0];
  const std::int64_t c_in = kernel->ne[1];
  const std::int64_t c_out = kernel->ne[2];
  // Each im2col row is one window of k x c_in values. With T = 10, k = 3, stride 1, dilation 1 and
  // no padding, t_out is 8.
  ggml_tensor* im = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
  const std::int64_t t_out = im->ne[1];
  const std::int64_t n = im->ne[2];
  ggml_tensor* w = ggml_reshape_2d(ctx, contiguous(ctx, kernel), k * c_in, c_out);
  ggml_tensor* product = nullptr;
  ggml_tensor* result = nullptr;
  // For a single utterance the factors are swapped, so the product comes out time first and a
  // reshape is enough; a batch needs the permute and copy below.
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

ggml_tensor* transcribe_layer_norm(ggml_context* ctx, ggml_tensor* input, ggml_tensor* weight, ggml_tensor* bias) {
  if (ctx == nullptr || input == nullptr || weight == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_layer_norm: null context, input or weight");
    return nullptr;
  }
  // ggml_norm works along the first axis, so the channels must lie there.
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, input, kLayerNormEps), weight);
  return bias == nullptr ? y : ggml_add(ctx, y, bias);
}

ggml_tensor* transcribe_name_tensor(ggml_tensor* tensor, const char* name) {
  if (tensor != nullptr && name != nullptr) {
    ggml_set_name(tensor, name);
  }
  return tensor;
}

ggml_tensor* transcribe_graph_input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1,
                                    std::int64_t ne2, std::int64_t ne3, const char* name) {
  ggml_tensor* tensor = transcribe_name_tensor(ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3), name);
  ggml_set_input(tensor);
  return tensor;
}

}  // namespace transcribe
