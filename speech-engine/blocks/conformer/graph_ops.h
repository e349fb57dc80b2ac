#pragma once
// Small graph functions of the conformer blocks: the depthwise 1-D convolution and a per-channel
// affine. The dense convolution, the layer norm and naming are shared by every family
// (blocks/common/graph_ops.h). They add nodes to a graph context the caller owns.

#include "ggml.h"

namespace transcribe {

// Depthwise 1-D convolution: kernel [K, 1, C], input [T, C, N] -> [T_out, C, N]. Several
// utterances run the direct depthwise operation (kernel widened to F32); one utterance runs
// im2col and a matrix product in the kernel's element type.
ggml_tensor* transcribe_conv1d_batched(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                                       int padding, int dilation);

// input x scale + shift per channel, channels being ne[1] of input [T, C, ...]; shift may be null.
ggml_tensor* transcribe_channel_affine(ggml_context* ctx, ggml_tensor* input, ggml_tensor* scale, ggml_tensor* shift);

}  // namespace transcribe
