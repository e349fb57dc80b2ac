#pragma once
// Graph functions every model family's encoder and decoder reach for: the dense 1-D convolution,
// the layer norm and null-safe naming. They add nodes to a graph context the caller owns; nothing
// is computed here.

#include "ggml.h"

namespace transcribe {

// Dense 1-D convolution through im2col and one matrix product: kernel [K, C_in, C_out], input
// [T, C_in, N] -> [T_out, C_out, N] F32. An F16 kernel gets an F32-precision product.
ggml_tensor* transcribe_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                               int dilation);

// ggml_norm(input, 1e-5) x weight (+ bias when not null). Null input or weight: an error line and
// null.
ggml_tensor* transcribe_layer_norm(ggml_context* ctx, ggml_tensor* input, ggml_tensor* weight, ggml_tensor* bias);

// Names the tensor when it is not null; answers it unchanged either way.
ggml_tensor* transcribe_name_tensor(ggml_tensor* tensor, const char* name);

}  // namespace transcribe
