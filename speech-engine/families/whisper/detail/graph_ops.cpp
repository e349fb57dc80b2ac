/*
 * Graph-building helpers that only add nodes to `ctx`; nothing is computed until the caller runs
 * the graph.
 */
#include "speech-engine/families/whisper/detail/graph_ops.h"

#include "speech-engine/blocks/common/linear.h"

namespace transcribe::whisper::detail {

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                          ggml_tensor* fc2_b) {
  ggml_tensor* hidden = ggml_gelu_erf(ctx, blocks::linear(ctx, x, fc1_w, fc1_b));
  return blocks::linear(ctx, hidden, fc2_w, fc2_b);
}

ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask) {
  // A null mask stays null, and a mask already in F16 gets no extra cast node.
  if (mask == nullptr || mask->type == GGML_TYPE_F16) {
    return mask;
  }
  return ggml_cast(ctx, mask, GGML_TYPE_F16);
}

}  // namespace transcribe::whisper::detail
