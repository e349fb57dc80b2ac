// Reductions along rows (sum_rows, mean, argmax), the total sum, and tiling (repeat).
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cmath>

namespace ggml_core {

namespace {

// Adds every element of every row in double and narrows to float once at the end. With no rows the
// stored total is 0. The scratch buffer must hold one source row of floats.
void compute_sum(const ComputeParams& p, ggml_tensor* dst) {
  // one thread: a single total must not depend on how rows were split
  if (p.ith != 0) {
    return;
  }
  const ggml_tensor* a = dst->src[0];
  float* row = static_cast<float*>(p.scratch);
  double sum = 0.0;
  for (int64_t r = 0; r < ggml_nrows(a); ++r) {
    int64_t i1, i2, i3;
    row_coords(r, a, i1, i2, i3);
    load_row(a, row_ptr(a, i1, i2, i3), a->ne[0], row);
    for (int64_t i = 0; i < a->ne[0]; ++i) {
      sum += row[i];
    }
  }
  store_element(dst->type, static_cast<char*>(dst->data), static_cast<float>(sum));
}

// Writes one value per source row, to index 0 of the destination row with the same i1, i2 and i3,
// so threads working on different rows write different elements. For a row 1, 2, 4 the sum is 7
// and the mean 7 / 3, about 2.333.
void compute_sum_rows(const ComputeParams& p, ggml_tensor* dst, bool mean) {
  const ggml_tensor* a = dst->src[0];
  float* row = static_cast<float*>(p.scratch);
  int64_t r0, r1;
  split_range(ggml_nrows(a), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, a, i1, i2, i3);
    load_row(a, row_ptr(a, i1, i2, i3), a->ne[0], row);
    double sum = 0.0;
    for (int64_t i = 0; i < a->ne[0]; ++i) {
      sum += row[i];
    }
    // The division happens in double, so the result is rounded to float only once.
    const float value = mean ? static_cast<float>(sum / static_cast<double>(a->ne[0])) : static_cast<float>(sum);
    store_element(dst->type, element_ptr(dst, 0, i1, i2, i3), value);
  }
}

// Dims 2 and 3 are fixed at 0 because reduce_supported admits only matrices. The result for row r
// goes to element r of the destination's first dimension.
void compute_argmax(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  int64_t r0, r1;
  split_range(a->ne[1], p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    const char* row = row_ptr(a, r, 0, 0);
    // Index 0 is the answer when no element passes the comparison. NaN fails it and is skipped.
    // For 3, 7, 7 the result is 2.
    float best = -INFINITY;
    int32_t best_index = 0;
    for (int64_t i = 0; i < a->ne[0]; ++i) {
      const float v = load_element(a->type, row + i * a->nb[0]);
      if (v >= best) {  // ties: the last maximal index wins
        best = v;
        best_index = static_cast<int32_t>(i);
      }
    }
    // The destination is I32, so the index bytes are copied as they are instead of going through
    // store_element, which takes a float.
    std::memcpy(element_ptr(dst, r, 0, 0, 0), &best_index, sizeof best_index);
  }
}

// Walks the destination and wraps each coordinate back into the source. With 2 source elements and
// 6 in the destination row, the reads go 0, 1, 0, 1, 0, 1.
void compute_repeat(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const size_t element_size = ggml_type_size(a->type);
  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    const char* src_row = row_ptr(a, i1 % a->ne[1], i2 % a->ne[2], i3 % a->ne[3]);
    char* dst_row = row_ptr(dst, i1, i2, i3);
    for (int64_t i = 0; i < dst->ne[0]; ++i) {
      // Raw bytes are copied without conversion, which relies on both tensors having the same,
      // unquantised type.
      std::memcpy(dst_row + i * dst->nb[0], src_row + (i % a->ne[0]) * a->nb[0], element_size);
    }
  }
}

}  // namespace

bool reduce_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  switch (dst->op) {
    case GGML_OP_SUM:
    case GGML_OP_SUM_ROWS:
    case GGML_OP_MEAN: return is_float_like(a->type) && dst->type == GGML_TYPE_F32;
    case GGML_OP_ARGMAX: return a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_I32 && ggml_is_matrix(a);
    // Quantised types are refused because their elements sit in blocks and can't be copied one by
    // one.
    case GGML_OP_REPEAT: return !ggml_is_quantized(a->type) && dst->type == a->type && ggml_can_repeat(a, dst);
    default: return false;
  }
}

// The kernels check nothing themselves and rely on this assertion for types and shapes.
void compute_reduce(const ComputeParams& p, ggml_tensor* dst) {
  GGML_ASSERT(reduce_supported(dst));
  switch (dst->op) {
    case GGML_OP_SUM: compute_sum(p, dst); return;
    case GGML_OP_SUM_ROWS: compute_sum_rows(p, dst, false); return;
    case GGML_OP_MEAN: compute_sum_rows(p, dst, true); return;
    case GGML_OP_ARGMAX: compute_argmax(p, dst); return;
    case GGML_OP_REPEAT: compute_repeat(p, dst); return;
    default: GGML_ABORT("not a reduction: %s", ggml_op_name(dst->op));
  }
}

}  // namespace ggml_core
