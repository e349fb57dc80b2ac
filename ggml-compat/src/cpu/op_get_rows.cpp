// get_rows: rows of src0 picked by I32 indices, widened or dequantised to F32 (I32 stays I32).
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

namespace ggml_core {

// Decides which type combinations the operation takes, then fills the rows of dst. The indices are
// split among threads by their flat position. Each one is unpacked into coordinates that locate
// both the output row and the matrix of src0 it is drawn from.
bool get_rows_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  if (b->type != GGML_TYPE_I32) {
    return false;
  }
  if (a->type == GGML_TYPE_I32) {
    return dst->type == GGML_TYPE_I32;
  }
  if (dst->type != GGML_TYPE_F32) {
    return false;
  }
  return a->type == GGML_TYPE_F32 || ggml_get_type_traits(a->type)->to_float != nullptr;
}

void compute_get_rows(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  GGML_ASSERT(get_rows_supported(dst));
  const int64_t ne00 = a->ne[0];
  const ggml_to_float_t to_float = ggml_get_type_traits(a->type)->to_float;
  float* row = static_cast<float*>(p.scratch);

  int64_t r0, r1;
  split_range(ggml_nelements(b), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    // Unpacks the flat position, dimension 0 fastest. With b of 3 x 2 x 2, r = 10 gives i12 = 1,
    // i11 = 1, i10 = 1.
    const int64_t i12 = r / (b->ne[0] * b->ne[1]);
    const int64_t i11 = (r - i12 * b->ne[0] * b->ne[1]) / b->ne[0];
    const int64_t i10 = r - i12 * b->ne[0] * b->ne[1] - i11 * b->ne[0];
    int32_t index;
    std::memcpy(&index, element_ptr(b, i10, i11, i12, 0), sizeof index);
    if (index < 0 || index >= a->ne[1]) {
      GGML_ABORT("get_rows: index %d out of range [0, %lld)", index, static_cast<long long>(a->ne[1]));
    }
    // The index picks the row, while i11 and i12 pick the matrix, so equal indices in different
    // batches read different rows.
    const char* from = row_ptr(a, index, i11, i12);
    char* to = row_ptr(dst, i10, i11, i12);
    if (a->type == GGML_TYPE_I32) {
      for (int64_t i = 0; i < ne00; ++i) {
        std::memcpy(to + i * dst->nb[0], from + i * a->nb[0], sizeof(int32_t));
      }
    } else if (ggml_is_quantized(a->type)) {
      // The row is decoded whole into scratch, which must hold ne00 floats.
      to_float(from, row, ne00);
      store_row(dst, to, ne00, row);
    } else {
      load_row(a, from, ne00, row);
      store_row(dst, to, ne00, row);
    }
  }
}

}  // namespace ggml_core
