// softmax over rows of (scale * x + slope * mask), with ALiBi slopes per head when max_bias > 0.
// Optional sinks (src[2], F32, one per head) join the normalisation as one more logit.
#include "core/alibi.h"
#include "core/ops.h"
#include "core/row_io.h"
#include "core/tensor_impl.h"

#include <cmath>
#include <cstring>

namespace ggml_core {

// Sinks are indexed by i2, so there must be at least one for each index in dimension 2. The mask
// is optional and may be F16, since it is widened element by element.
bool soft_max_supported(const ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * mask = dst->src[1];
    if (a->type != GGML_TYPE_F32 || dst->type != GGML_TYPE_F32 || !ggml_are_same_shape(a, dst)) {
        return false;
    }
    const ggml_tensor * sinks = dst->src[2];
    if (sinks != nullptr && (sinks->type != GGML_TYPE_F32 || sinks->ne[0] < a->ne[2])) {
        return false;
    }
    return mask == nullptr || mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16;
}

// Builds each row's logits in scratch, shifts them by their maximum, exponentiates and normalises.
// dst is written only after the source row has been read.
void compute_soft_max(const ComputeParams & p, ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * mask = dst->src[1];
    const ggml_tensor * sinks = dst->src[2];
    GGML_ASSERT(soft_max_supported(dst));
    const float scale = get_op_param_f32(dst, 0);
    const float max_bias = get_op_param_f32(dst, 1);
    const int64_t n = a->ne[0];

    // Indexed by i2 as the head. With 8 heads and max_bias 8, heads 0 and 1 get slopes 0.5 and
    // 0.25.
    const AlibiSlopes slopes(max_bias, a->ne[2]);

    float * w = static_cast<float *>(p.scratch);
    int64_t r0, r1;
    split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        int64_t i1, i2, i3;
        row_coords(r, dst, i1, i2, i3);
        const float slope = slopes(i2);
        load_row(a, row_ptr(a, i1, i2, i3), n, w);
        for (int64_t i = 0; i < n; ++i) {
            // Scaling comes before the mask is added, so the scale never touches the mask.
            w[i] *= scale;
        }
        if (mask != nullptr) {
            // The mask repeats over dimensions 2 and 3: with mask->ne[2] = 1, every head reads
            // slice 0. Dimension 1 is not wrapped, so the mask needs a row for each i1.
            const char * m = row_ptr(mask, i1, i2 % mask->ne[2], i3 % mask->ne[3]);
            for (int64_t i = 0; i < n; ++i) {
                w[i] += slope * load_element(mask->type, m + i * mask->nb[0]);
            }
        }
        // Subtracting the maximum keeps the exponents at or below 0, so exp cannot overflow.
        // Logits 1000 and 1001 become e^-1 and 1, with the same ratio as before.
        float max = -INFINITY;
        for (int64_t i = 0; i < n; ++i) {
            max = std::fmax(max, w[i]);
        }
        float sink = -INFINITY;
        if (sinks != nullptr) {
            // The sink enters as stored, without scale or mask, and must count towards the maximum
            // or its own exponent could overflow.
            std::memcpy(&sink, static_cast<const char *>(sinks->data) + i2 * sinks->nb[0], sizeof sink);
            max = std::fmax(max, sink);
        }
        // The sink adds to the sum but has no output element, so the row then sums to less than 1.
        // Two logits of 0 and a sink of 0 give 1/3 each, 2/3 in total.
        double sum = sinks != nullptr ? static_cast<double>(std::exp(sink - max)) : 0.0;
        for (int64_t i = 0; i < n; ++i) {
            // An element masked with -INFINITY becomes exactly 0 here as long as the maximum is
            // finite.
            const float e = std::exp(w[i] - max);
            w[i] = e;
            sum += static_cast<double>(e);
        }
        const float inv_sum = static_cast<float>(1.0 / sum);
        for (int64_t i = 0; i < n; ++i) {
            w[i] *= inv_sum;
        }
        store_row(dst, row_ptr(dst, i1, i2, i3), n, w);
    }
}

} // namespace ggml_core
