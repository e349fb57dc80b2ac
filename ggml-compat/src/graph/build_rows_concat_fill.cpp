// Builders of indexed row writes, concatenation and constant fills.
#include "ggml-compat/src/graph/tensor_impl.h"

using namespace ggml_core;

extern "C" {

struct ggml_tensor* ggml_set_rows(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                  struct ggml_tensor* c) {
  GGML_ASSERT(b->ne[0] == a->ne[0]);
  GGML_ASSERT(b->ne[2] == a->ne[2]);
  GGML_ASSERT(b->ne[3] == a->ne[3]);
  GGML_ASSERT(c->ne[0] == b->ne[1]);
  GGML_ASSERT(c->ne[3] == 1);
  GGML_ASSERT(b->ne[2] % c->ne[1] == 0);
  GGML_ASSERT(b->ne[3] % c->ne[2] == 0);
  GGML_ASSERT(c->type == GGML_TYPE_I64 || c->type == GGML_TYPE_I32);
  GGML_ASSERT(b->type == GGML_TYPE_F32 || b->type == GGML_TYPE_F16);
  GGML_ASSERT(ggml_is_contiguous_rows(a) && ggml_is_contiguous_rows(b));
  // the result is a's memory: computing it is what writes the rows
  ggml_tensor* result = ggml_view_tensor(ctx, a);
  result->op = GGML_OP_SET_ROWS;
  result->src[0] = b;
  result->src[1] = c;
  result->src[2] = a;
  return result;
}

struct ggml_tensor* ggml_concat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b, int dim) {
  GGML_ASSERT(dim >= 0 && dim < GGML_MAX_DIMS);
  GGML_ASSERT(a->type == b->type);
  int64_t ne[GGML_MAX_DIMS];
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    if (d == dim) {
      ne[d] = a->ne[d] + b->ne[d];
    } else {
      GGML_ASSERT(a->ne[d] == b->ne[d]);
      ne[d] = a->ne[d];
    }
  }
  ggml_tensor* result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, ne);
  set_op_param_i32(result, 0, dim);
  result->op = GGML_OP_CONCAT;
  result->src[0] = a;
  result->src[1] = b;
  return result;
}

struct ggml_tensor* ggml_fill(struct ggml_context* ctx, struct ggml_tensor* a, float c) {
  // a only gives the shape and type; its contents are never read
  ggml_tensor* result = ggml_dup_tensor(ctx, a);
  set_op_param_f32(result, 0, c);
  result->op = GGML_OP_FILL;
  result->src[0] = a;
  return result;
}

}  // extern "C"
