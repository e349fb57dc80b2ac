// add, sub, mul, div: per element in float, src1 tiled over src0 (index modulo its shape).
#include "core/ops.h"
#include "core/row_io.h"
#include "core/tensor_impl.h"

namespace ggml_core {

// Checks and computes the four element-wise operations, one destination row at a time.
// compute_binary asserts binary_supported, takes its share of rows from split_range, loads a row
// of each source into scratch as floats, works in place on the first and stores it in the type of
// dst.
bool binary_supported(const ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    if (dst->type != a->type || !is_float_like(a->type) || !ggml_can_repeat(b, a)) {
        return false;
    }
    // a F16/BF16 may take an F32 b; otherwise all three share the type
    return b->type == a->type || b->type == GGML_TYPE_F32;
}

void compute_binary(const ComputeParams & p, ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    GGML_ASSERT(binary_supported(dst));
    const int64_t ne0 = dst->ne[0];
    const int64_t ne10 = b->ne[0];
    float * row_a = static_cast<float *>(p.scratch);
    // Scratch must hold ne0 + ne10 floats: the row of a, then one untiled row of b.
    float * row_b = row_a + ne0;

    int64_t r0, r1;
    split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
    for (int64_t r = r0; r < r1; ++r) {
        int64_t i1, i2, i3;
        row_coords(r, dst, i1, i2, i3);
        load_row(a, row_ptr(a, i1, i2, i3), ne0, row_a);
        // With two rows in b, destination rows 0, 1, 2, 3 read rows 0, 1, 0, 1.
        load_row(b, row_ptr(b, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]), ne10, row_b);
        switch (dst->op) {
        case GGML_OP_ADD:
            for (int64_t i = 0; i < ne0; ++i) {
                row_a[i] = row_a[i] + row_b[i % ne10];
            }
            break;
        case GGML_OP_SUB:
            for (int64_t i = 0; i < ne0; ++i) {
                row_a[i] = row_a[i] - row_b[i % ne10];
            }
            break;
        case GGML_OP_MUL:
            for (int64_t i = 0; i < ne0; ++i) {
                row_a[i] = row_a[i] * row_b[i % ne10];
            }
            break;
        // Float division does not trap: a zero divisor gives an infinity or NaN.
        case GGML_OP_DIV:
            for (int64_t i = 0; i < ne0; ++i) {
                row_a[i] = row_a[i] / row_b[i % ne10];
            }
            break;
        default:
            GGML_ABORT("not a binary operation: %s", ggml_op_name(dst->op));
        }
        store_row(dst, row_ptr(dst, i1, i2, i3), ne0, row_a);
    }
}

} // namespace ggml_core
