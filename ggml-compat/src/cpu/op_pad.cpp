// Padding: the source placed at the left pads of a larger tensor, zeros (or, with the wrap-around
// flag, the source repeated) everywhere else. F32.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/conv_params.h"

namespace ggml_core {

namespace {

// Source index of destination index i along one dimension, or -1 for a zero.
int64_t source_index(int64_t i, int64_t left, int64_t n, bool circular) {
  const int64_t j = i - left;
  if (circular) {
    return ((j % n) + n) % n;
  }
  return j >= 0 && j < n ? j : -1;
}

}  // namespace

bool pad_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  if (a->type != GGML_TYPE_F32 || dst->type != GGML_TYPE_F32) {
    return false;
  }
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    const int64_t left = get_op_param_i32(dst, 2 * d);
    const int64_t right = get_op_param_i32(dst, 2 * d + 1);
    if (left < 0 || right < 0 || dst->ne[d] != a->ne[d] + left + right) {
      return false;
    }
  }
  // nothing to repeat from an empty source
  return get_op_param_i32(dst, kPadCircularSlot) == 0 || !ggml_is_empty(a);
}

void compute_pad(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  GGML_ASSERT(pad_supported(dst));
  const bool circular = get_op_param_i32(dst, kPadCircularSlot) != 0;
  int64_t left[GGML_MAX_DIMS];
  for (int d = 0; d < GGML_MAX_DIMS; ++d) {
    left[d] = get_op_param_i32(dst, 2 * d);
  }

  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    char* out = row_ptr(dst, i1, i2, i3);
    const int64_t j1 = source_index(i1, left[1], a->ne[1], circular);
    const int64_t j2 = source_index(i2, left[2], a->ne[2], circular);
    const int64_t j3 = source_index(i3, left[3], a->ne[3], circular);
    const bool row_inside = j1 >= 0 && j2 >= 0 && j3 >= 0;
    for (int64_t i0 = 0; i0 < dst->ne[0]; ++i0) {
      const int64_t j0 = row_inside ? source_index(i0, left[0], a->ne[0], circular) : -1;
      const float v = j0 >= 0 ? load_element(GGML_TYPE_F32, element_ptr(a, j0, j1, j2, j3)) : 0.0f;
      store_element(GGML_TYPE_F32, out + i0 * dst->nb[0], v);
    }
  }
}

}  // namespace ggml_core
