// Builders of element-wise operations: binary arithmetic, unary functions, scale.
#include "ggml-compat/src/graph/tensor_impl.h"

using namespace ggml_core;

namespace {

// Records a two-operand node without computing anything; the arithmetic runs when the graph is
// evaluated. The result takes a's shape and type, never b's, so operand order matters even for
// addition. In place, the result is a view of a, so evaluation overwrites a's data; otherwise it
// is a fresh tensor with packed strides, whatever strides a has.
ggml_tensor* binary_op(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_op op, bool inplace) {
  // b is the operand that gets tiled: with a of shape {4,6}, a b of {4,1} or {2,3} passes.
  // Swapping them so that a is {4,1} and b is {4,6} aborts, because the result cannot grow beyond
  // a.
  GGML_ASSERT(ggml_can_repeat(b, a));
  ggml_tensor* result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
  result->op = op;
  result->src[0] = a;
  result->src[1] = b;
  return result;
}

// For functions that have a ggml_op of their own. They need no op parameters, and unlike
// unary_impl there is no demand that a's rows be contiguous.
ggml_tensor* simple_unary_op(ggml_context* ctx, ggml_tensor* a, ggml_op op, bool inplace) {
  ggml_tensor* result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
  result->op = op;
  result->src[0] = a;
  return result;
}

// For functions that share the single op GGML_OP_UNARY. Which function is meant lives only in
// parameter slot 0, so code that inspects such a node must read that slot as well as the op.
ggml_tensor* unary_impl(ggml_context* ctx, ggml_tensor* a, ggml_unary_op op, bool inplace) {
  // The value comes from callers of a C interface, where an enum can hold any integer, so it is
  // range-checked before being stored.
  GGML_ASSERT(op >= 0 && op < GGML_UNARY_OP_COUNT);
  // Elements within a row must be packed, though gaps between rows are accepted. A transposed
  // tensor normally has to go through ggml_cont first.
  GGML_ASSERT(ggml_is_contiguous_rows(a));
  ggml_tensor* result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
  set_op_param_i32(result, 0, op);
  result->op = GGML_OP_UNARY;
  result->src[0] = a;
  return result;
}

// The factor is stored by value in the node as a float, so it is fixed at build time and is not a
// graph input. Slot 1 holds an added constant, which these builders set to zero.
ggml_tensor* scale_impl(ggml_context* ctx, ggml_tensor* a, float s, bool inplace) {
  GGML_ASSERT(ggml_is_contiguous_rows(a));
  ggml_tensor* result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
  set_op_param_f32(result, 0, s);
  set_op_param_f32(result, 1, 0.0f);  // bias
  result->op = GGML_OP_SCALE;
  result->src[0] = a;
  return result;
}

}  // namespace

extern "C" {

struct ggml_tensor* ggml_dup(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_DUP, false);
}

struct ggml_tensor* ggml_dup_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_DUP, true);
}

// a sets the shape of the result and b is repeated to fit it, so the smaller tensor has to be
// passed second.
struct ggml_tensor* ggml_add(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_ADD, false);
}

// The returned tensor shares a's memory. Later nodes should take the returned tensor as input,
// since that is what makes them depend on the addition having run.
struct ggml_tensor* ggml_add_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_ADD, true);
}

struct ggml_tensor* ggml_sub(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_SUB, false);
}

struct ggml_tensor* ggml_sub_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_SUB, true);
}

struct ggml_tensor* ggml_mul(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_MUL, false);
}

struct ggml_tensor* ggml_mul_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_MUL, true);
}

struct ggml_tensor* ggml_div(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_DIV, false);
}

struct ggml_tensor* ggml_div_inplace(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return binary_op(ctx, a, b, GGML_OP_DIV, true);
}

struct ggml_tensor* ggml_sqr(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_SQR, false);
}

struct ggml_tensor* ggml_sqr_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_SQR, true);
}

struct ggml_tensor* ggml_sqrt(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_SQRT, false);
}

struct ggml_tensor* ggml_sqrt_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_SQRT, true);
}

struct ggml_tensor* ggml_log(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_LOG, false);
}

struct ggml_tensor* ggml_log_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
  return simple_unary_op(ctx, a, GGML_OP_LOG, true);
}

// Generic entry point for a function chosen at run time; it builds the same node as the named
// builders generated below.
struct ggml_tensor* ggml_unary(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_unary_op op) {
  return unary_impl(ctx, a, op, false);
}

struct ggml_tensor* ggml_unary_inplace(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_unary_op op) {
  return unary_impl(ctx, a, op, true);
}

// Expands to a pair of C functions, ggml_NAME and ggml_NAME_inplace. For example, the abs line
// yields ggml_abs and ggml_abs_inplace. The macro is undefined after its last use, so new
// functions must be added to the list before that point.
#define UNARY_BUILDERS(name, op)                                                               \
  struct ggml_tensor* ggml_##name(struct ggml_context* ctx, struct ggml_tensor* a) {           \
    return unary_impl(ctx, a, op, false);                                                      \
  }                                                                                            \
  struct ggml_tensor* ggml_##name##_inplace(struct ggml_context* ctx, struct ggml_tensor* a) { \
    return unary_impl(ctx, a, op, true);                                                       \
  }

UNARY_BUILDERS(abs, GGML_UNARY_OP_ABS)
UNARY_BUILDERS(sgn, GGML_UNARY_OP_SGN)
UNARY_BUILDERS(neg, GGML_UNARY_OP_NEG)
UNARY_BUILDERS(step, GGML_UNARY_OP_STEP)
UNARY_BUILDERS(exp, GGML_UNARY_OP_EXP)
UNARY_BUILDERS(tanh, GGML_UNARY_OP_TANH)
UNARY_BUILDERS(relu, GGML_UNARY_OP_RELU)
UNARY_BUILDERS(sigmoid, GGML_UNARY_OP_SIGMOID)
UNARY_BUILDERS(gelu, GGML_UNARY_OP_GELU)
UNARY_BUILDERS(gelu_erf, GGML_UNARY_OP_GELU_ERF)
UNARY_BUILDERS(silu, GGML_UNARY_OP_SILU)

#undef UNARY_BUILDERS

struct ggml_tensor* ggml_swiglu(struct ggml_context* ctx, struct ggml_tensor* a) {
  GGML_ASSERT(ggml_is_contiguous_rows(a));
  // Each row is split into two equal halves, so an odd row length has no valid result shape.
  GGML_ASSERT(a->ne[0] % 2 == 0);
  // The result is half as wide as a: {8,5,1,1} gives {4,5,1,1}. As the shapes differ, it is always
  // a new tensor and not a view of a.
  ggml_tensor* result = ggml_new_tensor_4d(ctx, a->type, a->ne[0] / 2, a->ne[1], a->ne[2], a->ne[3]);
  set_op_param_i32(result, 0, GGML_GLU_OP_SWIGLU);
  set_op_param_i32(result, 1, 0);  // not swapped: the first half goes through the activation
  result->op = GGML_OP_GLU;
  result->src[0] = a;
  return result;
}

struct ggml_tensor* ggml_scale(struct ggml_context* ctx, struct ggml_tensor* a, float s) {
  return scale_impl(ctx, a, s, false);
}

struct ggml_tensor* ggml_scale_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float s) {
  return scale_impl(ctx, a, s, true);
}

}  // extern "C"
