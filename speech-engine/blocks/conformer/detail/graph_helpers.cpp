/*
 * Adds nodes to the caller's ggml graph; the arithmetic happens only when that graph is run. The
 * convolution sends its operands through contiguous before reshaping them, and the bias helpers
 * add no node for a null bias.
 */
#include "speech-engine/blocks/conformer/detail/graph_helpers.h"

#include <cstdint>

namespace transcribe::conformer::detail {

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

ggml_tensor* depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation) {
  const std::int64_t c = x->ne[1];
  ggml_tensor* k4 = ggml_reshape_4d(
      ctx, contiguous(ctx, kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32)),
      kernel->ne[0], 1, 1, c);
  // Channels move to ne[2], where the depthwise operation expects them, and time becomes the width
  // of an image of height 1: [100, 512, 2] turns into [100, 1, 512, 2].
  ggml_tensor* images = ggml_reshape_4d(ctx, contiguous(ctx, x), x->ne[0], 1, c, x->ne[2]);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k4, images, stride, 1, padding, 0, dilation, 1);  // [T_out, 1, C, N]
  return ggml_reshape_3d(ctx, y, y->ne[0], c, x->ne[2]);
}

ggml_tensor* add_optional(ggml_context* ctx, ggml_tensor* a, ggml_tensor* bias) {
  return bias == nullptr ? a : ggml_add(ctx, a, bias);
}

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* a, ggml_tensor* bias) {
  if (bias == nullptr) {
    return a;
  }
  return ggml_add(ctx, a, ggml_reshape_4d(ctx, bias, 1, bias->ne[0], 1, 1));
}

}  // namespace transcribe::conformer::detail
