// Builders of reductions and tiling: sum, sum_rows, mean, argmax, repeat.
#include "ggml-compat/src/graph/tensor_impl.h"

#include <climits>

using namespace ggml_core;

extern "C" {

// Collapses all dimensions into one F32 element, whatever a's type.
struct ggml_tensor* ggml_sum(struct ggml_context* ctx, struct ggml_tensor* a) {
  ggml_tensor* result = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  result->op = GGML_OP_SUM;
  result->src[0] = a;
  return result;
}

// Reduces only dimension 0 and keeps the others: {10,4,2,1} becomes {1,4,2,1}. ggml_mean has the
// same result shape.
struct ggml_tensor* ggml_sum_rows(struct ggml_context* ctx, struct ggml_tensor* a) {
  ggml_tensor* result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
  result->op = GGML_OP_SUM_ROWS;
  result->src[0] = a;
  return result;
}

struct ggml_tensor* ggml_mean(struct ggml_context* ctx, struct ggml_tensor* a) {
  ggml_tensor* result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
  result->op = GGML_OP_MEAN;
  result->src[0] = a;
  return result;
}

struct ggml_tensor* ggml_argmax(struct ggml_context* ctx, struct ggml_tensor* a) {
  GGML_ASSERT(ggml_is_matrix(a));
  // The results are stored as 32-bit indices, so a row must not be longer than such an index can
  // express.
  GGML_ASSERT(a->ne[0] <= INT32_MAX);
  // One index per row: a {10,4} matrix gives 4 values.
  ggml_tensor* result = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a->ne[1]);
  result->op = GGML_OP_ARGMAX;
  result->src[0] = a;
  return result;
}

// b supplies only the target shape; it is not a source, and the result keeps a's type.
struct ggml_tensor* ggml_repeat(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  GGML_ASSERT(ggml_can_repeat(a, b));
  ggml_tensor* result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, b->ne);
  result->op = GGML_OP_REPEAT;
  result->src[0] = a;
  return result;
}

struct ggml_tensor* ggml_repeat_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                   int64_t ne2, int64_t ne3) {
  // An empty a is handled first, since the remainder tests would divide by zero; it can only
  // repeat into an empty shape. Otherwise each target size must be a multiple of a's: {2,3,1,1}
  // may become {4,3,5,1}, but not {3,3,1,1}.
  const bool ok = ggml_is_empty(a)
                      ? ne0 * ne1 * ne2 * ne3 == 0
                      : ne0 % a->ne[0] == 0 && ne1 % a->ne[1] == 0 && ne2 % a->ne[2] == 0 && ne3 % a->ne[3] == 0;
  GGML_ASSERT(ok);
  ggml_tensor* result = ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
  result->op = GGML_OP_REPEAT;
  result->src[0] = a;
  return result;
}

}  // extern "C"
