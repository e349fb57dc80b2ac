// Builders of the network operations: norms, matrix product, softmax.
#include "ggml-compat/src/graph/tensor_impl.h"

using namespace ggml_core;

namespace {

// Shared by both norms, which differ only in the op code. eps goes into slot 0 as a float.
ggml_tensor* norm_impl(ggml_context* ctx, ggml_tensor* a, float eps, ggml_op op, bool inplace) {
  ggml_tensor* result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
  set_op_param_f32(result, 0, eps);
  result->op = op;
  result->src[0] = a;
  return result;
}

// A null mask is allowed and is stored as a null src[1]. scale and max_bias go into slots 0 and 1
// in that order.
ggml_tensor* soft_max_impl(ggml_context* ctx, ggml_tensor* a, ggml_tensor* mask, float scale, float max_bias,
                           bool inplace) {
  GGML_ASSERT(ggml_is_contiguous(a));
  if (mask != nullptr) {
    GGML_ASSERT(mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(mask));
    GGML_ASSERT(mask->ne[0] == a->ne[0]);
    // The mask may have more rows than a, so one made for a larger batch can be reused; its row
    // length must match exactly.
    GGML_ASSERT(mask->ne[1] >= a->ne[1]);
    // The mask repeats over the outer dimensions: a mask with ne[2] = 1 serves an a with ne[2] =
    // 8, while 3 against 8 aborts.
    GGML_ASSERT(a->ne[2] % mask->ne[2] == 0);
    GGML_ASSERT(a->ne[3] % mask->ne[3] == 0);
  }
  // A positive bias limit has meaning only together with a mask.
  if (max_bias > 0.0f) {
    GGML_ASSERT(mask != nullptr);
  }
  ggml_tensor* result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
  set_op_param_f32(result, 0, scale);
  set_op_param_f32(result, 1, max_bias);
  result->op = GGML_OP_SOFT_MAX;
  result->src[0] = a;
  result->src[1] = mask;
  return result;
}

}  // namespace

extern "C" {

struct ggml_tensor* ggml_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, eps, GGML_OP_NORM, false);
}

struct ggml_tensor* ggml_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, eps, GGML_OP_NORM, true);
}

struct ggml_tensor* ggml_rms_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, eps, GGML_OP_RMS_NORM, false);
}

struct ggml_tensor* ggml_rms_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
  return norm_impl(ctx, a, eps, GGML_OP_RMS_NORM, true);
}

// Both operands keep the shared dimension in ne[0]. With a of {4,3} and b of {4,5}, the result is
// {3,5}. It is F32 whatever the operand types are.
struct ggml_tensor* ggml_mul_mat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  GGML_ASSERT(a->ne[0] == b->ne[0]);
  // a is the side that repeats over dimensions 2 and 3, so b's sizes must be multiples of a's and
  // the result takes them from b.
  GGML_ASSERT(b->ne[2] % a->ne[2] == 0);
  GGML_ASSERT(b->ne[3] % a->ne[3] == 0);
  GGML_ASSERT(!ggml_is_transposed(a));
  ggml_tensor* result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
  result->op = GGML_OP_MUL_MAT;
  result->src[0] = a;
  result->src[1] = b;
  return result;
}

// Changes an already built node. The op is checked because slot 0 means something else in other
// nodes, such as eps in a norm. Until this is called the slot is zero, as new tensors are cleared.
void ggml_mul_mat_set_prec(struct ggml_tensor* a, enum ggml_prec prec) {
  GGML_ASSERT(a->op == GGML_OP_MUL_MAT);
  set_op_param_i32(a, 0, prec);
}

struct ggml_tensor* ggml_soft_max(struct ggml_context* ctx, struct ggml_tensor* a) {
  return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, false);
}

struct ggml_tensor* ggml_soft_max_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return soft_max_impl(ctx, a, nullptr, 1.0f, 0.0f, true);
}

struct ggml_tensor* ggml_soft_max_ext(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* mask,
                                      float scale, float max_bias) {
  return soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

}  // extern "C"
