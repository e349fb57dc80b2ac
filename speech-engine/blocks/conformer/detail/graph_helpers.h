#pragma once
// Graph helpers the conformer builders share but families do not call.

#include "ggml.h"

namespace transcribe::conformer::detail {

// The tensor itself when it is contiguous, else a contiguous copy (reshapes need one).
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t);

// Direct depthwise convolution over time of x [T, C, N] with kernel [K, 1, C] (widened to F32
// when it is not), zero padding `padding` on both time ends.
ggml_tensor* depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation);

// a + bias, or a unchanged when the bias is null (bias broadcast along a's rows).
ggml_tensor* add_optional(ggml_context* ctx, ggml_tensor* a, ggml_tensor* bias);

// a + bias laid along ne[1] of a (one value per channel of a [T, C, ...]); null bias: a.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* a, ggml_tensor* bias);

}  // namespace transcribe::conformer::detail
