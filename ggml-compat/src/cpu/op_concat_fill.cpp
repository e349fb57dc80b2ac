// concat: a's elements, then b's, along one dimension, copied byte for byte (any plain element
// type, any strides). fill: every element set to one constant.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cstring>

namespace ggml_core {

bool concat_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  // The copy moves single elements by their byte strides, so types that pack several elements into
  // a block are refused.
  if (a == nullptr || b == nullptr || a->type != b->type || dst->type != a->type || ggml_is_quantized(a->type) ||
      ggml_blck_size(a->type) != 1) {
    return false;
  }
  // The range check has to come before `dim` is used, because compute_concat indexes its
  // coordinate and shape arrays with it.
  const int32_t dim = get_op_param_i32(dst, 0);
  if (dim < 0 || dim >= GGML_MAX_DIMS) {
    return false;
  }
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    // Only the joined dimension may differ between the sources: lengths 3 and 2 along `dim` need 5
    // in dst.
    const int64_t expected = d == dim ? a->ne[d] + b->ne[d] : a->ne[d];
    if (dst->ne[d] != expected || (d != dim && b->ne[d] != a->ne[d])) {
      return false;
    }
  }
  return true;
}

void compute_concat(const ComputeParams& p, ggml_tensor* dst) {
  GGML_ASSERT(concat_supported(dst));
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int32_t dim = get_op_param_i32(dst, 0);
  const size_t element_size = ggml_type_size(dst->type);
  const int64_t ne0 = dst->ne[0];

  int64_t r0, r1;
  // Threads divide the rows of dst, so each output row is written by one thread.
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i[4] = {0, 0, 0, 0};
    row_coords(r, dst, i[1], i[2], i[3]);
    char* to = row_ptr(dst, i[1], i[2], i[3]);
    for (i[0] = 0; i[0] < ne0; ++i[0]) {
      // Tested per element because with dim 0 the source changes within a row; for other
      // dimensions the whole row comes from one source. With lengths 3 and 2, index 4 reads b at 4
      // - 3 = 1.
      const bool from_a = i[dim] < a->ne[dim];
      const ggml_tensor* src = from_a ? a : b;
      int64_t j[4] = {i[0], i[1], i[2], i[3]};
      if (!from_a) {
        j[dim] -= a->ne[dim];
      }
      std::memcpy(to + i[0] * dst->nb[0], element_ptr(src, j[0], j[1], j[2], j[3]), element_size);
    }
  }
}

bool fill_supported(const ggml_tensor* dst) { return dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16; }

void compute_fill(const ComputeParams& p, ggml_tensor* dst) {
  GGML_ASSERT(fill_supported(dst));
  const float value = get_op_param_f32(dst, 0);
  const int64_t ne0 = dst->ne[0];
  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    char* to = row_ptr(dst, i1, i2, i3);
    for (int64_t i0 = 0; i0 < ne0; ++i0) {
      // Steps by nb[0], so dst need not be packed.
      store_element(dst->type, to + i0 * dst->nb[0], value);
    }
  }
}

}  // namespace ggml_core
