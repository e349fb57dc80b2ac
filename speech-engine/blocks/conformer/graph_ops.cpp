/*
 * Builds graph nodes for a depthwise convolution over time and a per-channel scale and shift, both
 * with channels in ne[1]. The convolution picks its route by utterance count, and a null required
 * argument is logged and answered with null before a node is added.
 */
#include "speech-engine/blocks/conformer/graph_ops.h"

#include "speech-engine/blocks/conformer/detail/graph_helpers.h"

#include "speech-engine/core/log/engine_log.h"

#include <cstdint>

namespace transcribe {

ggml_tensor* transcribe_conv1d_batched(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                                       int padding, int dilation) {
  if (ctx == nullptr || kernel == nullptr || input == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_conv1d_batched: null context, kernel or input");
    return nullptr;
  }
  const std::int64_t c = input->ne[1];
  if (input->ne[2] > 1) {
    return conformer::detail::depthwise_direct(ctx, kernel, input, stride, padding, dilation);
  }
  // Each channel takes im2col's batch place as a one-channel signal, which leaves no dimension for
  // several utterances. The patches come out as [K, T_out, C] and multiply the [K, 1, C] kernel
  // channel by channel.
  ggml_tensor* images = ggml_reshape_4d(ctx, conformer::detail::contiguous(ctx, input), input->ne[0], 1, c, 1);
  ggml_tensor* im = ggml_im2col(ctx, kernel, images, stride, 0, padding, 0, dilation, 0, false, kernel->type);
  ggml_tensor* product = ggml_mul_mat(ctx, im, kernel);  // [T_out, 1, C]
  // Asks for F32 precision in the product, since half-precision sums could lose accuracy or
  // overflow.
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

}  // namespace transcribe
