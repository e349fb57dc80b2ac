// Builders of layout operations: copies and casts, contiguous copies, reshapes, views, permutes,
// row gathers.
#include "ggml-compat/src/graph/tensor_impl.h"

using namespace ggml_core;

namespace {

// Gives the same memory a new shape. No data moves: the result is a view of a at offset zero, with
// strides computed afresh from the new shape.
ggml_tensor* reshape_impl(ggml_context* ctx, ggml_tensor* a, int n_dims, const int64_t* ne) {
  // The fresh strides assume packed data. On a permuted tensor they would address the wrong
  // elements, so such a tensor needs ggml_cont first.
  GGML_ASSERT(ggml_is_contiguous(a));
  int64_t count = 1;
  for (int i = 0; i < n_dims; ++i) {
    count *= ne[i];
  }
  // The element count must match exactly: 12 elements can become {3,4} or {2,6}, but not {5,2}. No
  // dimension is inferred from the others.
  GGML_ASSERT(ggml_nelements(a) == count);
  ggml_tensor* result = new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
  ggml_format_name(result, "%s (reshaped)", a->name);
  result->op = GGML_OP_RESHAPE;
  result->src[0] = a;
  return result;
}

// Makes a window on a's memory starting offset bytes in. new_tensor_impl gives it packed strides,
// and the 2-D to 4-D callers then replace these with their own.
ggml_tensor* view_impl(ggml_context* ctx, ggml_tensor* a, int n_dims, const int64_t* ne, size_t offset) {
  ggml_tensor* result = new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
  ggml_format_name(result, "%s (view)", a->name);
  // This offset is relative to a, while result->view_offs is relative to the tensor that owns the
  // memory. If a is itself a view at byte 64 and offset is 32, the parameter holds 32 and
  // view_offs holds 96.
  set_op_params(result, &offset, sizeof offset);
  result->op = GGML_OP_VIEW;
  result->src[0] = a;
  return result;
}

}  // namespace

extern "C" {

// The result is a view of b, so evaluating it writes a's values into b's memory. Only the element
// counts have to agree: a {6,1} tensor may be copied into a {2,3} one.
struct ggml_tensor* ggml_cpy(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
  ggml_tensor* result = ggml_view_tensor(ctx, b);
  if (b->name[0] != '\0') {
    ggml_format_name(result, "%s (copy of %s)", b->name, a->name);
  } else {
    ggml_format_name(result, "%s (copy)", a->name);
  }
  result->op = GGML_OP_CPY;
  result->src[0] = a;
  result->src[1] = b;
  return result;
}

// Builds a copy node whose destination is a new tensor of the requested type with a's shape. a
// itself is left as it is.
struct ggml_tensor* ggml_cast(struct ggml_context* ctx, struct ggml_tensor* a, enum ggml_type type) {
  ggml_tensor* result = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, a->ne);
  ggml_format_name(result, "%s (copy)", a->name);
  result->op = GGML_OP_CPY;
  result->src[0] = a;
  // A copy node keeps its destination in src[1]. Here the destination is the node itself, so code
  // that walks the sources must cope with a tensor that lists itself.
  result->src[1] = result;
  return result;
}

struct ggml_tensor* ggml_cont(struct ggml_context* ctx, struct ggml_tensor* a) {
  return ggml_cont_4d(ctx, a, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
}

struct ggml_tensor* ggml_cont_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0) {
  return ggml_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct ggml_tensor* ggml_cont_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1) {
  return ggml_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct ggml_tensor* ggml_cont_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                 int64_t ne2) {
  return ggml_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// Yields a new tensor with packed strides, which makes a permuted or transposed tensor usable
// where contiguity is asserted. The shape may change in the same step if the element count stays
// equal; the shorter forms fill the missing dimensions with 1.
struct ggml_tensor* ggml_cont_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                 int64_t ne3) {
  GGML_ASSERT(ggml_nelements(a) == ne0 * ne1 * ne2 * ne3);
  ggml_tensor* result = ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
  ggml_format_name(result, "%s (cont)", a->name);
  result->op = GGML_OP_CONT;
  result->src[0] = a;
  return result;
}

// b lends only its shape. It is not recorded as a source, so the graph does not depend on it.
struct ggml_tensor* ggml_reshape(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  return reshape_impl(ctx, a, GGML_MAX_DIMS, b->ne);
}

struct ggml_tensor* ggml_reshape_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0) {
  return reshape_impl(ctx, a, 1, &ne0);
}

struct ggml_tensor* ggml_reshape_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1) {
  const int64_t ne[2] = {ne0, ne1};
  return reshape_impl(ctx, a, 2, ne);
}

struct ggml_tensor* ggml_reshape_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                    int64_t ne2) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  return reshape_impl(ctx, a, 3, ne);
}

struct ggml_tensor* ggml_reshape_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1,
                                    int64_t ne2, int64_t ne3) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  return reshape_impl(ctx, a, 4, ne);
}

struct ggml_tensor* ggml_view_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, size_t offset) {
  return view_impl(ctx, a, 1, &ne0, offset);
}

// nb1 is the distance in bytes between row starts, which lets the view cut a block out of wider
// rows. For F32 data with 40-byte rows, a 4 by 3 view at offset 8 with nb1 = 40 has rows starting
// at bytes 8, 48 and 88.
struct ggml_tensor* ggml_view_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1, size_t nb1,
                                 size_t offset) {
  const int64_t ne[2] = {ne0, ne1};
  ggml_tensor* result = view_impl(ctx, a, 2, ne, offset);
  result->nb[1] = nb1;
  // The unused higher dimensions have size 1, so their strides just span the whole view: 40 * 3 =
  // 120 in the example above.
  result->nb[2] = nb1 * static_cast<size_t>(ne1);
  result->nb[3] = result->nb[2];
  return result;
}

struct ggml_tensor* ggml_view_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                 size_t nb1, size_t nb2, size_t offset) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  ggml_tensor* result = view_impl(ctx, a, 3, ne, offset);
  result->nb[1] = nb1;
  result->nb[2] = nb2;
  // Only the outermost stride is derived, as nb2 times ne2; the row and plane strides are taken as
  // the caller gives them.
  result->nb[3] = nb2 * static_cast<size_t>(ne2);
  return result;
}

struct ggml_tensor* ggml_view_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                 int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  ggml_tensor* result = view_impl(ctx, a, 4, ne, offset);
  result->nb[1] = nb1;
  result->nb[2] = nb2;
  result->nb[3] = nb3;
  return result;
}

// Each axis argument says where that dimension of a goes, not where the result's dimension comes
// from. With a of shape {2,3,4,5}, the axes 1, 2, 0, 3 give {4,2,3,5}.
struct ggml_tensor* ggml_permute(struct ggml_context* ctx, struct ggml_tensor* a, int axis0, int axis1, int axis2,
                                 int axis3) {
  const int axes[4] = {axis0, axis1, axis2, axis3};
  for (int i = 0; i < 4; ++i) {
    GGML_ASSERT(axes[i] >= 0 && axes[i] < GGML_MAX_DIMS);
    for (int j = 0; j < i; ++j) {
      // Two dimensions sent to the same place would overwrite each other and leave another slot
      // with its old value, so the axes must form a true permutation.
      GGML_ASSERT(axes[i] != axes[j]);
    }
  }
  ggml_tensor* result = ggml_view_tensor(ctx, a);
  ggml_format_name(result, "%s (permuted)", a->name);
  for (int k = 0; k < 4; ++k) {
    // Size and stride move together, which is what reorders the dimensions without touching the
    // data. The values are read from a, not from result, so earlier iterations cannot disturb
    // later ones.
    result->ne[axes[k]] = a->ne[k];
    result->nb[axes[k]] = a->nb[k];
  }
  result->op = GGML_OP_PERMUTE;
  result->src[0] = a;
  set_op_params(result, axes, sizeof axes);
  return result;
}

// Swaps the sizes and strides of dimensions 0 and 1 only; dimensions 2 and 3 keep what
// ggml_view_tensor copied. The data stays in place, so the result usually fails contiguity checks
// until it passes through ggml_cont.
struct ggml_tensor* ggml_transpose(struct ggml_context* ctx, struct ggml_tensor* a) {
  ggml_tensor* result = ggml_view_tensor(ctx, a);
  ggml_format_name(result, "%s (transposed)", a->name);
  result->ne[0] = a->ne[1];
  result->ne[1] = a->ne[0];
  result->nb[0] = a->nb[1];
  result->nb[1] = a->nb[0];
  result->op = GGML_OP_TRANSPOSE;
  result->src[0] = a;
  return result;
}

// b holds row numbers, and its dimensions 1 and 2 must match a's dimensions 2 and 3, so each slice
// of a has its own index list.
struct ggml_tensor* ggml_get_rows(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b) {
  GGML_ASSERT(a->ne[2] == b->ne[1]);
  GGML_ASSERT(a->ne[3] == b->ne[2]);
  GGML_ASSERT(b->ne[3] == 1);
  GGML_ASSERT(b->type == GGML_TYPE_I32);
  // Rows of any type other than I32 come out as F32, so quantised or half-precision tables are
  // expanded while being gathered.
  const ggml_type type = a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32;
  // With a of {8,100,1,1} and b of {5,1,1,1}, the result is {8,5,1,1}: one row of a for each
  // index.
  ggml_tensor* result = ggml_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
  result->op = GGML_OP_GET_ROWS;
  result->src[0] = a;
  result->src[1] = b;
  return result;
}

}  // extern "C"
