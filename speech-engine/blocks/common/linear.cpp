/*
 * Adds matrix-product nodes to a graph, with optional F32 accumulation or an optional bias.
 */
#include "speech-engine/blocks/common/linear.h"

namespace transcribe::blocks {

ggml_tensor* product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, Accumulation accumulation) {
  ggml_tensor* result = ggml_mul_mat(ctx, a, b);
  if (accumulation == Accumulation::f32_for_f16 && a->type == GGML_TYPE_F16) {
    // Precision is a setting of the product node, so it can only follow the node's creation.
    ggml_mul_mat_set_prec(result, GGML_PREC_F32);
  }
  return result;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_mul_mat(ctx, weight, x);
  return bias == nullptr ? y : ggml_add(ctx, y, bias);
}

}  // namespace transcribe::blocks
