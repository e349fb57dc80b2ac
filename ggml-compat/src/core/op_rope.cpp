// Rotary position embedding: pairs of the first n_dims elements of each row are rotated by an angle
// that falls geometrically with the pair index. NORMAL pairs adjacent elements, NEOX the two halves.
// The angle follows the CPU convention: theta_0 = position, theta_{i+1} = theta_i * base^(-2/n_dims)
// in float, then cos and sin from libm; F16 rows are widened and rounded back.
#include "core/ops.h"
#include "core/row_io.h"
#include "core/tensor_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ggml_core {

namespace {

// Decoded operator parameters. The original context length, ext_factor and the two betas matter
// only for the YaRN blend, which runs when ext_factor is not 0.
struct RopeParams {
    int n_dims;
    int mode;
    int n_ctx_orig;
    float freq_base;
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float beta_fast;
    float beta_slow;
};

// The slot numbers must match those used when the operator is built; slots 0 and 3 are not read.
// Both the support check and the computation decode through here.
RopeParams read_params(const ggml_tensor * dst) {
    RopeParams r{};
    r.n_dims = get_op_param_i32(dst, 1);
    r.mode = get_op_param_i32(dst, 2);
    r.n_ctx_orig = get_op_param_i32(dst, 4);
    r.freq_base = get_op_param_f32(dst, 5);
    r.freq_scale = get_op_param_f32(dst, 6);
    r.ext_factor = get_op_param_f32(dst, 7);
    r.attn_factor = get_op_param_f32(dst, 8);
    r.beta_fast = get_op_param_f32(dst, 9);
    r.beta_slow = get_op_param_f32(dst, 10);
    return r;
}

// Pair index at which extrapolation gives way to interpolation for a given beta (YaRN).
float yarn_corr_dim(int n_dims, int n_ctx_orig, float beta, float base) {
    // Solves n_ctx_orig * base^(-2i/n_dims) = 2 * pi * beta for i, the pair that makes beta full
    // turns over the original context. With n_dims 128, base 10000 and context 4096, beta 32 gives
    // about 20.9 and beta 1 about 45.0.
    return static_cast<float>(n_dims) *
           std::log(static_cast<float>(n_ctx_orig) / (beta * 2.0f * static_cast<float>(M_PI))) /
           (2.0f * std::log(base));
}

// Bounds of the blend, measured in pair indices.
struct YarnRange {
    float low;
    float high;
};

// A larger beta means more turns and so a lower pair index, which is why beta_fast sets the low
// end. Rounding goes outwards: 20.9 and 45.03 become 20 and 46.
YarnRange yarn_range(const RopeParams & r) {
    const float low = std::floor(yarn_corr_dim(r.n_dims, r.n_ctx_orig, r.beta_fast, r.freq_base));
    const float high = std::ceil(yarn_corr_dim(r.n_dims, r.n_ctx_orig, r.beta_slow, r.freq_base));
    return {std::max(0.0f, low), std::min(static_cast<float>(r.n_dims - 1), high)};
}

// Weight of the extrapolated angle: 1 up to low, then falling linearly to 0 at high. For the range
// 20 to 46, pair 33 gives 0.5. The 0.001 floor prevents a division by zero when both ends
// coincide.
float yarn_ramp(const YarnRange & range, int64_t pair) {
    const float y = (static_cast<float>(pair) - range.low) / std::max(0.001f, range.high - range.low);
    return 1.0f - std::min(1.0f, std::max(0.0f, y));
}

bool mode_supported(int mode) {
    return mode == GGML_ROPE_TYPE_NORMAL || mode == GGML_ROPE_TYPE_NEOX;
}

} // namespace

// Holds the preconditions that compute_rope asserts. The null test has to come first because the
// later checks read through both pointers.
bool rope_supported(const ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * positions = dst->src[1];
    const ggml_tensor * factors = dst->src[2];
    if (a == nullptr || positions == nullptr) {
        return false;
    }
    if ((a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_F16) || dst->type != a->type ||
        !ggml_are_same_shape(a, dst)) {
        return false;
    }
    if (a->nb[0] != ggml_type_size(a->type) || dst->nb[0] != ggml_type_size(dst->type)) {
        return false;
    }
    // Positions are looked up by the index in dimension 2, so there must be at least one for each.
    if (positions->type != GGML_TYPE_I32 || positions->ne[0] < a->ne[2]) {
        return false;
    }
    const RopeParams r = read_params(dst);
    // Rotation works on pairs, so n_dims must be even and fit in the row.
    if (!mode_supported(r.mode) || r.n_dims <= 0 || r.n_dims % 2 != 0 || r.n_dims > a->ne[0]) {
        return false;
    }
    // The factors are optional; if present, one is read for each pair.
    return factors == nullptr || (factors->type == GGML_TYPE_F32 && factors->ne[0] >= r.n_dims / 2);
}

void compute_rope(const ComputeParams & p, ggml_tensor * dst) {
    GGML_ASSERT(rope_supported(dst));
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * positions = dst->src[1];
    const ggml_tensor * factors = dst->src[2];
    const RopeParams r = read_params(dst);
    const int64_t ne0 = a->ne[0];
    const int64_t n_pairs = r.n_dims / 2;
    const bool neox = r.mode == GGML_ROPE_TYPE_NEOX;
    // Ratio between the angles of neighbouring pairs. For n_dims = 4 and base 10000 it is
    // 10000^(-0.5) = 0.01.
    const float theta_scale = std::pow(r.freq_base, -2.0f / static_cast<float>(r.n_dims));
    const YarnRange range = r.ext_factor != 0.0f ? yarn_range(r) : YarnRange{0.0f, 0.0f};
    float mscale = r.attn_factor;
    // YaRN also enlarges the rotated values to make up for the stretched context. A freq_scale of
    // 0.25 multiplies mscale by 1 + 0.1 * ln 4, about 1.139.
    if (r.ext_factor != 0.0f) {
        mscale *= 1.0f + 0.1f * std::log(1.0f / r.freq_scale);
    }

    // Holds one widened row of ne0 floats, rotated in place. Threads running at the same time must
    // not share it.
    float * w = static_cast<float *>(p.scratch);
    int64_t r0, r1;
    split_range(ggml_nrows(a), p.ith, p.nth, r0, r1);
    for (int64_t row = r0; row < r1; ++row) {
        int64_t i1, i2, i3;
        row_coords(row, a, i1, i2, i3);
        int32_t position;
        // The position depends on i2 alone, so rows that differ only in i1 or i3 get the same
        // angles.
        std::memcpy(&position, static_cast<const char *>(positions->data) + i2 * positions->nb[0], sizeof position);
        // The whole row is loaded, so elements from n_dims onwards reach dst without being
        // rotated.
        load_row(a, row_ptr(a, i1, i2, i3), ne0, w);

        float theta = static_cast<float>(position);
        for (int64_t i = 0; i < n_pairs; ++i) {
            float factor = 1.0f;
            if (factors != nullptr) {
                std::memcpy(&factor, static_cast<const char *>(factors->data) + i * factors->nb[0], sizeof factor);
            }
            // Both angles start from the same theta: the extrapolated one ignores freq_scale, the
            // interpolated one applies it. Without YaRN the interpolated angle is used as it is.
            const float theta_extrap = theta / factor;
            const float theta_interp = r.freq_scale * theta_extrap;
            float angle = theta_interp;
            if (r.ext_factor != 0.0f) {
                // With ext_factor 1, early fast-turning pairs keep the extrapolated angle, late
                // ones take the interpolated angle, and those between are mixed.
                const float mix = yarn_ramp(range, i) * r.ext_factor;
                angle = theta_interp * (1.0f - mix) + theta_extrap * mix;
            }
            const float cos_a = std::cos(angle) * mscale;
            const float sin_a = std::sin(angle) * mscale;
            // With n_dims = 4, pair 1 is elements 2 and 3 in NORMAL mode, but 1 and 3 in NEOX
            // mode.
            const int64_t first = neox ? i : 2 * i;
            const int64_t second = neox ? i + n_pairs : 2 * i + 1;
            // Both inputs are copied first because the second result still needs the old first
            // element.
            const float x0 = w[first];
            const float x1 = w[second];
            w[first] = x0 * cos_a - x1 * sin_a;
            w[second] = x0 * sin_a + x1 * cos_a;
            // theta carries neither factor nor freq_scale, so per-pair corrections do not build
            // up. Calling pow for each pair instead would round differently.
            theta *= theta_scale;
        }
        store_row(dst, row_ptr(dst, i1, i2, i3), ne0, w);
    }
}

} // namespace ggml_core
