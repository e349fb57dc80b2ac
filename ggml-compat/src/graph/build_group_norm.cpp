// Builder of group normalisation: mean and variance over groups of channels (dimension 2).
#include "ggml-compat/src/graph/tensor_impl.h"

using namespace ggml_core;

namespace {

// Stores the group count as an integer in slot 0 and eps as a float in slot 1, so each slot must
// be read back with the matching type. The result keeps a's shape; in place, it is a view that
// shares a's memory.
ggml_tensor* group_norm_impl(ggml_context* ctx, ggml_tensor* a, int n_groups, float eps, bool inplace) {
  // Zero groups would leave nothing to divide the channels into.
  GGML_ASSERT(n_groups > 0);
  ggml_tensor* result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
  set_op_param_i32(result, 0, n_groups);
  set_op_param_f32(result, 1, eps);
  result->op = GGML_OP_GROUP_NORM;
  result->src[0] = a;
  return result;
}

}  // namespace

extern "C" {

struct ggml_tensor* ggml_group_norm(struct ggml_context* ctx, struct ggml_tensor* a, int n_groups, float eps) {
  return group_norm_impl(ctx, a, n_groups, eps, false);
}

struct ggml_tensor* ggml_group_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, int n_groups, float eps) {
  return group_norm_impl(ctx, a, n_groups, eps, true);
}

}  // extern "C"
