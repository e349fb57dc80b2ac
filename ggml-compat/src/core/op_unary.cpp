// Element-wise functions of one operand, computed in float (F16/BF16 widened and rounded back).
#include "core/half.h"
#include "core/ops.h"
#include "core/row_io.h"
#include "core/tensor_impl.h"

#include <cmath>

namespace ggml_core {

namespace {

// This is the square root of (2 / pi), not sqrt(2) / pi.
constexpr float kSqrt2OverPi = 0.79788456080286535588f;
constexpr float kGeluCoef = 0.044715f;
constexpr float kInvSqrt2 = 0.70710678118654752440f;

float gelu_tanh(float x) {
    return 0.5f * x * (1.0f + std::tanh(kSqrt2OverPi * x * (1.0f + kGeluCoef * x * x)));
}

// The CPU reads GELU from a table indexed by the half-precision input and holding half-precision
// results; rounding the same way keeps results close to other implementations.
float gelu_half_table(float x) {
    // Outside -10 to 10 the function is treated as 0 or x, and x is returned without half
    // rounding. NaN fails both comparisons and goes on to the conversion below.
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x;
    }
    // Rounding happens twice, on the input and on the result. Half-precision steps just above 1
    // are about 0.001, so 1.0001 gives the same result as 1.
    const float xh = half_to_float(float_to_half(x));
    return half_to_float(float_to_half(gelu_tanh(xh)));
}

// Must list the same operations as apply_unary; one accepted only here would abort during the
// computation.
bool unary_op_supported(ggml_unary_op op) {
    switch (op) {
    case GGML_UNARY_OP_ABS:
    case GGML_UNARY_OP_SGN:
    case GGML_UNARY_OP_NEG:
    case GGML_UNARY_OP_STEP:
    case GGML_UNARY_OP_TANH:
    case GGML_UNARY_OP_RELU:
    case GGML_UNARY_OP_SIGMOID:
    case GGML_UNARY_OP_GELU:
    case GGML_UNARY_OP_SILU:
    case GGML_UNARY_OP_EXP:
    case GGML_UNARY_OP_GELU_ERF:
        return true;
    default:
        return false;
    }
}

// Works in place on n floats that are already widened, so the formulas do not depend on the
// tensor's type.
void apply_unary(ggml_unary_op op, float * x, int64_t n) {
    switch (op) {
    case GGML_UNARY_OP_ABS:
        for (int64_t i = 0; i < n; ++i) x[i] = std::fabs(x[i]);
        return;
    case GGML_UNARY_OP_SGN:
        // Both zeros and NaN fail the two comparisons and give 0.
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? 1.0f : (x[i] < 0.0f ? -1.0f : 0.0f);
        return;
    case GGML_UNARY_OP_NEG:
        for (int64_t i = 0; i < n; ++i) x[i] = -x[i];
        return;
    case GGML_UNARY_OP_STEP:
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? 1.0f : 0.0f;
        return;
    case GGML_UNARY_OP_TANH:
        for (int64_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
        return;
    case GGML_UNARY_OP_RELU:
        // Written as a comparison, so NaN becomes 0 instead of passing through.
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
        return;
    case GGML_UNARY_OP_SIGMOID:
        for (int64_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
        return;
    case GGML_UNARY_OP_GELU:
        for (int64_t i = 0; i < n; ++i) x[i] = gelu_half_table(x[i]);
        return;
    case GGML_UNARY_OP_SILU:
        // This is x * sigmoid(x). For very negative x the exponential overflows to infinity and
        // the quotient becomes a zero, not NaN.
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
        return;
    case GGML_UNARY_OP_EXP:
        for (int64_t i = 0; i < n; ++i) x[i] = std::exp(x[i]);
        return;
    case GGML_UNARY_OP_GELU_ERF:
        // The exact form, x times the normal distribution function. It is computed directly in
        // float, without the half rounding used for GELU.
        for (int64_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kInvSqrt2));
        return;
    default:
        GGML_ABORT("unary operation %s is not supported on the CPU", ggml_unary_op_name(op));
    }
}

} // namespace

// Shared by compute_glu and compute_unary, which both assert it.
bool unary_supported(const ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    // Handled before the same-shape test, which a GLU would fail because its output is half as
    // wide. Only SWIGLU with both halves in one tensor is accepted: a source row of 8 gives an
    // output row of 4.
    if (dst->op == GGML_OP_GLU) {
        return is_float_like(a->type) && dst->type == a->type && dst->src[1] == nullptr &&
               ggml_get_glu_op(dst) == GGML_GLU_OP_SWIGLU && dst->ne[0] * 2 == a->ne[0] &&
               ggml_nrows(dst) == ggml_nrows(a);
    }
    if (!is_float_like(a->type) || dst->type != a->type || !ggml_are_same_shape(a, dst)) {
        return false;
    }
    if (dst->op == GGML_OP_UNARY) {
        return unary_op_supported(ggml_get_unary_op(dst));
    }
    // The other operations are checked for type and shape only; compute_unary aborts on a code it
    // does not handle.
    return true;
}

// Needs scratch for 3 * n floats: the source row fills the first 2 * n and the result the last n.
// With n = 4 the halves are at 0 to 3 and 4 to 7, and the output at 8 to 11.
void compute_glu(const ComputeParams & p, ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    GGML_ASSERT(unary_supported(dst));
    const int64_t n = dst->ne[0];
    const bool swapped = get_op_param_i32(dst, 1) != 0;
    float * row = static_cast<float *>(p.scratch);
    int64_t r0, r1;
    split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        int64_t i1, i2, i3;
        row_coords(r, dst, i1, i2, i3);
        load_row(a, row_ptr(a, i1, i2, i3), 2 * n, row);
        // The flag decides which half goes through the activation; by default it is the first.
        const float * gate = swapped ? row + n : row;
        const float * linear = swapped ? row : row + n;
        for (int64_t i = 0; i < n; ++i) {
            // SiLU of the gate times the linear half. Writing past both halves leaves the inputs
            // intact for later elements.
            row[2 * n + i] = gate[i] / (1.0f + std::exp(-gate[i])) * linear[i];
        }
        store_row(dst, row_ptr(dst, i1, i2, i3), n, row + 2 * n);
    }
}

// Loads a whole row into scratch, transforms it there and stores it, so dst may use the same
// memory as a with the same layout.
void compute_unary(const ComputeParams & p, ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    GGML_ASSERT(unary_supported(dst));
    const int64_t ne0 = dst->ne[0];
    float * row = static_cast<float *>(p.scratch);
    // The slots are read as scale and bias only for SCALE, since other operations may keep
    // different data there: UNARY stores its operation code in slot 0.
    const float scale = dst->op == GGML_OP_SCALE ? get_op_param_f32(dst, 0) : 0.0f;
    const float bias = dst->op == GGML_OP_SCALE ? get_op_param_f32(dst, 1) : 0.0f;

    int64_t r0, r1;
    split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        int64_t i1, i2, i3;
        row_coords(r, dst, i1, i2, i3);
        load_row(a, row_ptr(a, i1, i2, i3), ne0, row);
        switch (dst->op) {
        case GGML_OP_UNARY:
            apply_unary(ggml_get_unary_op(dst), row, ne0);
            break;
        case GGML_OP_SQR:
            for (int64_t i = 0; i < ne0; ++i) row[i] = row[i] * row[i];
            break;
        case GGML_OP_SQRT:
            for (int64_t i = 0; i < ne0; ++i) row[i] = std::sqrt(row[i]);
            break;
        case GGML_OP_LOG:
            for (int64_t i = 0; i < ne0; ++i) row[i] = std::log(row[i]);
            break;
        case GGML_OP_SCALE:
            // Leaving out the addition keeps the sign of a negative zero, because -0 + 0 is +0.
            if (bias == 0.0f) {
                for (int64_t i = 0; i < ne0; ++i) row[i] = row[i] * scale;
            } else {
                for (int64_t i = 0; i < ne0; ++i) row[i] = row[i] * scale + bias;
            }
            break;
        default:
            GGML_ABORT("not an element-wise operation: %s", ggml_op_name(dst->op));
        }
        store_row(dst, row_ptr(dst, i1, i2, i3), ne0, row);
    }
}

} // namespace ggml_core
