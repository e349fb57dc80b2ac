// dup, cont and cpy: elements of src in logical order (dim 0 fastest) written to dst in its own
// logical order, converted to dst's type. Quantised destinations must be contiguous.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

#include <algorithm>
#include <cstring>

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

// Element of T at p, at any address.
template <typename T>
T load_bits(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store_bits(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Rows r0..r1 of a source whose elements lie packed along dim 1 (a transposed view) into a
// destination of the same shape with packed rows, in square tiles, so that both sides are walked
// along their packed dimension a tile's width at a time rather than one side a whole row apart.
template <typename T>
void copy_transposed_rows(const ggml_tensor* src, const ggml_tensor* dst, int64_t r0, int64_t r1) {
  constexpr int64_t kTile = 16;
  const int64_t ne0 = src->ne[0];
  const int64_t ne1 = src->ne[1];
  const size_t src_nb0 = src->nb[0];
  int64_t r = r0;
  while (r < r1) {
    int64_t i1, i2, i3;
    row_coords(r, src, i1, i2, i3);
    // rows of this (i2, i3) plane in the range, then tiles of them
    const int64_t rows = std::min(r1 - r, ne1 - i1);
    for (int64_t t1 = 0; t1 < rows; t1 += kTile) {
      const int64_t n1 = std::min(kTile, rows - t1);
      const char* from = row_ptr(src, i1 + t1, i2, i3);
      char* to[kTile];
      for (int64_t j = 0; j < n1; ++j) {
        to[j] = row_ptr(dst, i1 + t1 + j, i2, i3);
      }
      for (int64_t i0 = 0; i0 < ne0; i0 += kTile) {
        const int64_t n0 = std::min(kTile, ne0 - i0);
        for (int64_t k = 0; k < n0; ++k) {
          const char* column = from + (i0 + k) * src_nb0;
          for (int64_t j = 0; j < n1; ++j) {
            store_bits(to[j] + (i0 + k) * sizeof(T), load_bits<T>(column + j * sizeof(T)));
          }
        }
      }
    }
    r += rows;
  }
}

// Same-type copy of rows r0..r1 of src: packed rows as one block each, a transposed source in
// tiles, anything else element by element.
template <typename T>
void copy_same_type(const ggml_tensor* src, const ggml_tensor* dst, bool same_shape, int64_t r0, int64_t r1) {
  const int64_t ne00 = src->ne[0];
  const bool src_packed = src->nb[0] == sizeof(T);
  const bool dst_packed = same_shape ? dst->nb[0] == sizeof(T) : ggml_is_contiguous(dst);
  if (same_shape && dst_packed && !src_packed && src->nb[1] == sizeof(T) && ne00 > 1) {
    copy_transposed_rows<T>(src, dst, r0, r1);
    return;
  }
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, src, i1, i2, i3);
    const char* from = row_ptr(src, i1, i2, i3);
    if (dst_packed) {
      // a contiguous destination of another shape takes the source's row at its flat offset
      char* to = same_shape ? row_ptr(dst, i1, i2, i3) : static_cast<char*>(dst->data) + r * ne00 * sizeof(T);
      if (src_packed) {
        std::memmove(to, from, static_cast<size_t>(ne00) * sizeof(T));
      } else {
        for (int64_t i = 0; i < ne00; ++i) {
          store_bits(to + i * sizeof(T), load_bits<T>(from + i * src->nb[0]));
        }
      }
    } else if (same_shape) {
      char* to = row_ptr(dst, i1, i2, i3);
      for (int64_t i = 0; i < ne00; ++i) {
        store_bits(to + i * dst->nb[0], load_bits<T>(from + i * src->nb[0]));
      }
    } else {
      Cursor cursor(dst, r * ne00);
      for (int64_t i = 0; i < ne00; ++i, cursor.advance()) {
        store_bits(cursor.ptr(), load_bits<T>(from + i * src->nb[0]));
      }
    }
  }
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
    switch (ggml_type_size(src->type)) {
      case 1: copy_same_type<uint8_t>(src, dst, same_shape, r0, r1); return;
      case 2: copy_same_type<uint16_t>(src, dst, same_shape, r0, r1); return;
      case 4: copy_same_type<uint32_t>(src, dst, same_shape, r0, r1); return;
      case 8: copy_same_type<uint64_t>(src, dst, same_shape, r0, r1); return;
      default: GGML_ABORT("no plain copy for element type %s", ggml_type_name(src->type));
    }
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
    } else if (ggml_is_contiguous(dst)) {
      store_row(dst, static_cast<char*>(dst->data) + r * ne00 * ggml_type_size(dst->type), ne00, row);
    } else {
      Cursor cursor(dst, r * ne00);
      for (int64_t i = 0; i < ne00; ++i, cursor.advance()) {
        store_element(dst->type, cursor.ptr(), row[i]);
      }
    }
  }
}

}  // namespace ggml_core
