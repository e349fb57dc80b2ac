#pragma once
// Graph pieces of the whisper builders that no other family shares: the GELU feed-forward and the
// F16 form of a mask input. Linear layers, head splits, the attention core, layer norm and the
// convolution come from the shared blocks.

#include "ggml.h"

namespace transcribe::whisper::detail {

// fc2 · GELU(fc1 · x + b1) + b2 with the exact (erf) GELU.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                          ggml_tensor* fc2_b);

// The F16 form of an additive mask input (F16 inputs pass through).
ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask);

}  // namespace transcribe::whisper::detail
