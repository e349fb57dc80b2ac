#pragma once
// Graph functions every model family's encoder and decoder reach for: the dense 1-D convolution,
// the layer norm, null-safe naming and the graph inputs. They add nodes to a graph context the
// caller owns; nothing is computed here.

#include "ggml.h"

#include <cstdint>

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

// A new [ne0, ne1, ne2, ne3] tensor the caller uploads before each computation: marked as a
// graph input, and named when name is not null.
ggml_tensor* transcribe_graph_input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1,
                                    std::int64_t ne2, std::int64_t ne3, const char* name);

}  // namespace transcribe
