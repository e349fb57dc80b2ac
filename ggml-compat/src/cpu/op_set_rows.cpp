// set_rows: each row of the source is written, converted to the destination's type (quantised
// through the CPU quantiser), into the destination row its index names. The node is a view of the
// destination, so writing through the node writes the destination. Indices are I64 or I32 and are
// tiled over dims 2 and 3; one thread handles one whole source row.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include "ggml-cpu.h"

#include <cstring>

namespace ggml_core {

namespace {

int64_t load_index(const ggml_tensor* indices, int64_t i0, int64_t i1, int64_t i2) {
  const char* at = element_ptr(indices, i0, i1, i2, 0);
  if (indices->type == GGML_TYPE_I64) {
    int64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

bool destination_type_supported(const ggml_tensor* dst) {
  if (is_float_like(dst->type)) {
    return true;
  }
  return ggml_is_quantized(dst->type) && ggml_get_type_traits_cpu(dst->type)->from_float != nullptr &&
         dst->ne[0] % ggml_blck_size(dst->type) == 0;
}

}  // namespace

bool set_rows_supported(const ggml_tensor* dst) {
  const ggml_tensor* source = dst->src[0];
  const ggml_tensor* indices = dst->src[1];
  if (source == nullptr || indices == nullptr) {
    return false;
  }
  if (source->type != GGML_TYPE_F32 && source->type != GGML_TYPE_F16) {
    return false;
  }
  if (indices->type != GGML_TYPE_I64 && indices->type != GGML_TYPE_I32) {
    return false;
  }
  if (!destination_type_supported(dst) || !ggml_is_contiguous_rows(source) || !ggml_is_contiguous_rows(dst)) {
    return false;
  }
  return source->ne[0] == dst->ne[0] && source->ne[2] == dst->ne[2] && source->ne[3] == dst->ne[3] &&
         indices->ne[0] == source->ne[1] && source->ne[2] % indices->ne[1] == 0 && source->ne[3] % indices->ne[2] == 0;
}

void compute_set_rows(const ComputeParams& p, ggml_tensor* dst) {
  GGML_ASSERT(set_rows_supported(dst));
  const ggml_tensor* source = dst->src[0];
  const ggml_tensor* indices = dst->src[1];
  const int64_t ne0 = source->ne[0];
  const ggml_from_float_t quantize =
      ggml_is_quantized(dst->type) ? ggml_get_type_traits_cpu(dst->type)->from_float : nullptr;
  float* row = static_cast<float*>(p.scratch);

  int64_t r0, r1;
  split_range(ggml_nrows(source), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, source, i1, i2, i3);
    const int64_t target = load_index(indices, i1, i2 % indices->ne[1], i3 % indices->ne[2]);
    if (target < 0 || target >= dst->ne[1]) {
      // a row outside the destination would overwrite memory it does not own
      GGML_ABORT("set_rows: index %lld out of range [0, %lld)", static_cast<long long>(target),
                 static_cast<long long>(dst->ne[1]));
    }
    load_row(source, row_ptr(source, i1, i2, i3), ne0, row);
    char* to = row_ptr(dst, target, i2, i3);
    if (quantize != nullptr) {
      quantize(row, to, ne0);
    } else {
      store_row(dst, to, ne0, row);
    }
  }
}

}  // namespace ggml_core
