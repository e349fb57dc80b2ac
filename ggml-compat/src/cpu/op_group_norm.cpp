// Group normalisation: dimension 2 split into n_groups groups of ceil(ne2 / n_groups) channels (the
// last group may be smaller); each group of each ne3 slice is normalised by the mean and the biased
// variance of all its elements, eps inside the square root. F32. One thread handles a whole group,
// so the sums run in the same order for any thread count.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cmath>

namespace ggml_core {

bool group_norm_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  return a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ggml_are_same_shape(a, dst) &&
         get_op_param_i32(dst, 0) > 0;
}

void compute_group_norm(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  GGML_ASSERT(group_norm_supported(dst));
  const int64_t n_groups = get_op_param_i32(dst, 0);
  const float eps = get_op_param_f32(dst, 1);
  const int64_t channels = a->ne[2];
  const int64_t per_group = (channels + n_groups - 1) / n_groups;

  // visits (i0, i1, i2) for every element of channels [c0, c1) in logical order
  auto for_each = [&](int64_t c0, int64_t c1, auto&& fn) {
    for (int64_t i2 = c0; i2 < c1; ++i2) {
      for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
        for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
          fn(i0, i1, i2);
        }
      }
    }
  };

  int64_t w0, w1;
  split_range(n_groups * a->ne[3], p.ith, p.nth, w0, w1);
  for (int64_t item = w0; item < w1; ++item) {
    const int64_t i3 = item / n_groups;
    const int64_t c0 = (item % n_groups) * per_group;
    const int64_t c1 = c0 + per_group < channels ? c0 + per_group : channels;
    if (c0 >= c1) {
      continue;
    }
    auto in = [&](int64_t i0, int64_t i1, int64_t i2) {
      return load_element(GGML_TYPE_F32, element_ptr(a, i0, i1, i2, i3));
    };
    const double count = static_cast<double>((c1 - c0) * a->ne[1] * a->ne[0]);
    double sum = 0.0;
    for_each(c0, c1, [&](int64_t i0, int64_t i1, int64_t i2) { sum += static_cast<double>(in(i0, i1, i2)); });
    const float mean = static_cast<float>(sum / count);
    double sum2 = 0.0;
    for_each(c0, c1, [&](int64_t i0, int64_t i1, int64_t i2) {
      const float d = in(i0, i1, i2) - mean;
      sum2 += static_cast<double>(d * d);
    });
    const float scale = 1.0f / std::sqrt(static_cast<float>(sum2 / count) + eps);
    // each element is read right before it is written, so dst may be a itself
    for_each(c0, c1, [&](int64_t i0, int64_t i1, int64_t i2) {
      store_element(GGML_TYPE_F32, element_ptr(dst, i0, i1, i2, i3), (in(i0, i1, i2) - mean) * scale);
    });
  }
}

}  // namespace ggml_core
