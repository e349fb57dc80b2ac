// dup, cont and cpy: elements of src in logical order (dim 0 fastest) written to dst in its own
// logical order, converted to dst's type. Quantised destinations must be contiguous.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

namespace ggml_core {

namespace {

// Walks dst's elements in logical order, starting from a flat index.
struct Cursor {
  const ggml_tensor* t;
  int64_t i[4];

  Cursor(const ggml_tensor* tensor, int64_t flat) : t(tensor) {
    ggml_unravel_index(tensor, flat, &i[0], &i[1], &i[2], &i[3]);
  }

  char* ptr() const { return element_ptr(t, i[0], i[1], i[2], i[3]); }

  void advance() {
    for (int d = 0; d < 4; ++d) {
      if (++i[d] < t->ne[d]) {
        return;
      }
      i[d] = 0;
    }
  }
};

const ggml_tensor* destination(const ggml_tensor* node) {
  // cpy writes into its result, which is a view of src[1]; dup and cont into the node itself
  return node;
}

bool can_convert(ggml_type from, ggml_type to) {
  if (from == to) {
    return true;
  }
  if (is_plain_numeric(from) && is_plain_numeric(to)) {
    return true;
  }
  if (is_float_like(from) && ggml_is_quantized(to)) {
    return ggml_get_type_traits_cpu(to)->from_float != nullptr;
  }
  if (ggml_is_quantized(from) && is_float_like(to)) {
    return ggml_get_type_traits(from)->to_float != nullptr;
  }
  return false;
}

}  // namespace

bool copy_supported(const ggml_tensor* node) {
  const ggml_tensor* src = node->src[0];
  const ggml_tensor* dst = destination(node);
  if (ggml_nelements(src) != ggml_nelements(dst) || !can_convert(src->type, dst->type)) {
    return false;
  }
  if (ggml_is_quantized(dst->type) && src->type != dst->type) {
    return ggml_is_contiguous(dst) && src->ne[0] % ggml_blck_size(dst->type) == 0;
  }
  if (ggml_is_quantized(src->type) && src->type == dst->type) {
    return (ggml_is_contiguous(src) && ggml_is_contiguous(dst)) || ggml_are_same_shape(src, dst);
  }
  if (ggml_is_quantized(src->type)) {
    return ggml_is_contiguous_rows(src);
  }
  return true;
}

void compute_copy(const ComputeParams& p, ggml_tensor* node) {
  const ggml_tensor* src = node->src[0];
  const ggml_tensor* dst = destination(node);
  GGML_ASSERT(copy_supported(node));
  const int64_t ne00 = src->ne[0];
  int64_t r0, r1;
  split_range(ggml_nrows(src), p.ith, p.nth, r0, r1);
  if (r0 >= r1) {
    return;
  }

  if (src->type == dst->type && ggml_is_quantized(src->type)) {
    const size_t row_bytes = ggml_row_size(src->type, ne00);
    for (int64_t r = r0; r < r1; ++r) {
      int64_t i1, i2, i3;
      row_coords(r, src, i1, i2, i3);
      char* to =
          ggml_are_same_shape(src, dst) ? row_ptr(dst, i1, i2, i3) : static_cast<char*>(dst->data) + r * row_bytes;
      std::memcpy(to, row_ptr(src, i1, i2, i3), row_bytes);
    }
    return;
  }

  if (ggml_is_quantized(dst->type)) {
    const ggml_from_float_t quantize = ggml_get_type_traits_cpu(dst->type)->from_float;
    const size_t row_bytes = ggml_row_size(dst->type, ne00);
    float* row = static_cast<float*>(p.scratch);
    for (int64_t r = r0; r < r1; ++r) {
      int64_t i1, i2, i3;
      row_coords(r, src, i1, i2, i3);
      load_row(src, row_ptr(src, i1, i2, i3), ne00, row);
      quantize(row, static_cast<char*>(dst->data) + r * row_bytes, ne00);
    }
    return;
  }

  const bool same_shape = ggml_are_same_shape(src, dst);
  if (src->type == dst->type) {
    // plain element types: exact byte copies
    const size_t element_size = ggml_type_size(src->type);
    for (int64_t r = r0; r < r1; ++r) {
      int64_t i1, i2, i3;
      row_coords(r, src, i1, i2, i3);
      const char* from = row_ptr(src, i1, i2, i3);
      if (same_shape) {
        char* to = row_ptr(dst, i1, i2, i3);
        for (int64_t i = 0; i < ne00; ++i) {
          std::memcpy(to + i * dst->nb[0], from + i * src->nb[0], element_size);
        }
      } else {
        Cursor cursor(dst, r * ne00);
        for (int64_t i = 0; i < ne00; ++i, cursor.advance()) {
          std::memcpy(cursor.ptr(), from + i * src->nb[0], element_size);
        }
      }
    }
    return;
  }

  float* row = static_cast<float*>(p.scratch);
  const ggml_to_float_t dequantize = ggml_is_quantized(src->type) ? ggml_get_type_traits(src->type)->to_float : nullptr;
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, src, i1, i2, i3);
    if (dequantize != nullptr) {
      dequantize(row_ptr(src, i1, i2, i3), row, ne00);
    } else {
      load_row(src, row_ptr(src, i1, i2, i3), ne00, row);
    }
    if (same_shape) {
      store_row(dst, row_ptr(dst, i1, i2, i3), ne00, row);
    } else {
      Cursor cursor(dst, r * ne00);
      for (int64_t i = 0; i < ne00; ++i, cursor.advance()) {
        store_element(dst->type, cursor.ptr(), row[i]);
      }
    }
  }
}

}  // namespace ggml_core
