// Row normalisation: norm (mean and variance) and rms_norm, F32.
#include "core/ops.h"
#include "core/row_io.h"
#include "core/tensor_impl.h"

#include <cmath>

namespace ggml_core {

// Strides are left unchecked because compute_norm steps through both tensors by their own nb[0].
bool norm_supported(const ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    return a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ggml_are_same_shape(a, dst);
}

// Normalises its thread's share of rows one by one. Each row depends only on itself, so the thread
// split does not affect the result.
void compute_norm(const ComputeParams & p, ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    GGML_ASSERT(norm_supported(dst));
    const float eps = get_op_param_f32(dst, 0);
    const int64_t n = a->ne[0];
    const bool rms = dst->op == GGML_OP_RMS_NORM;

    int64_t r0, r1;
    split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        int64_t i1, i2, i3;
        row_coords(r, dst, i1, i2, i3);
        const char * x = row_ptr(a, i1, i2, i3);
        char * y = row_ptr(dst, i1, i2, i3);
        // Reads by byte stride, so the source elements need not be adjacent.
        auto in = [&](int64_t i) { return load_element(GGML_TYPE_F32, x + i * a->nb[0]); };
        if (rms) {
            // Squares are taken in float but summed in double, which limits rounding error on long
            // rows. For {3, 4} the sum is 25, the mean 12.5 and the scale about 0.283 when eps is
            // 0.
            double sum = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                const float v = in(i);
                sum += static_cast<double>(v * v);
            }
            const float mean = static_cast<float>(sum / static_cast<double>(n));
            // A positive eps keeps the scale finite for an all-zero row, which then stays zero.
            // The scale is final before the first write, so dst may share memory with a.
            const float scale = 1.0f / std::sqrt(mean + eps);
            for (int64_t i = 0; i < n; ++i) {
                store_element(GGML_TYPE_F32, y + i * dst->nb[0], in(i) * scale);
            }
        } else {
            double sum = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                sum += static_cast<double>(in(i));
            }
            const float mean = static_cast<float>(sum / static_cast<double>(n));
            // The second pass needs the finished mean. It divides by n, not n - 1: {1, 3} has mean
            // 2 and variance 1, and becomes {-1, 1} when eps is 0.
            double sum2 = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                const float d = in(i) - mean;
                sum2 += static_cast<double>(d * d);
            }
            const float variance = static_cast<float>(sum2 / static_cast<double>(n));
            const float scale = 1.0f / std::sqrt(variance + eps);
            // read everything before writing: dst may be a in place
            for (int64_t i = 0; i < n; ++i) {
                store_element(GGML_TYPE_F32, y + i * dst->nb[0], (in(i) - mean) * scale);
            }
        }
    }
}

} // namespace ggml_core
