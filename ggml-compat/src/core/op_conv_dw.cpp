// Direct depthwise 2-D convolution: channel c of the input convolved with kernel slice c, zeros
// outside the input. F32 data, F32 or F16 kernel (widened), F32 accumulation in a fixed order
// (kernel rows, then columns), so the result does not depend on the thread split. Any strides are
// honoured, which covers both the plain and the channel-major layouts.
#include "core/conv_params.h"
#include "core/ops.h"
#include "core/row_io.h"

namespace ggml_core {

bool conv_2d_dw_supported(const ggml_tensor * dst) {
    const ggml_tensor * kernel = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    return b->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 &&
           (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) && kernel->ne[2] == 1 &&
           kernel->ne[3] == b->ne[2] && dst->ne[2] == b->ne[2] && dst->ne[3] == b->ne[3];
}

void compute_conv_2d_dw(const ComputeParams & p, ggml_tensor * dst) {
    const ggml_tensor * kernel = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    GGML_ASSERT(conv_2d_dw_supported(dst));
    const WindowParams w = get_window_params(dst);
    const int64_t kw_n = kernel->ne[0];
    const int64_t kh_n = kernel->ne[1];
    const int64_t iw_n = b->ne[0];
    const int64_t ih_n = b->ne[1];

    int64_t r0, r1;
    split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        int64_t oh, c, n;
        row_coords(r, dst, oh, c, n);
        for (int64_t ow = 0; ow < dst->ne[0]; ++ow) {
            float sum = 0.0f;
            for (int64_t kh = 0; kh < kh_n; ++kh) {
                const int64_t ih = oh * w.s1 + kh * w.d1 - w.p1;
                if (ih < 0 || ih >= ih_n) {
                    continue;
                }
                for (int64_t kw = 0; kw < kw_n; ++kw) {
                    const int64_t iw = ow * w.s0 + kw * w.d0 - w.p0;
                    if (iw < 0 || iw >= iw_n) {
                        continue;
                    }
                    const float x = load_element(GGML_TYPE_F32, element_ptr(b, iw, ih, c, n));
                    const float k = load_element(kernel->type, element_ptr(kernel, kw, kh, 0, c));
                    sum += x * k;
                }
            }
            store_element(GGML_TYPE_F32, element_ptr(dst, ow, oh, c, n), sum);
        }
    }
}

} // namespace ggml_core
