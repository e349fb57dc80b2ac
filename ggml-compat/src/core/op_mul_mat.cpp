// Matrix product: each output element is one complete dot product of a row of src0 (the weights)
// with a row of src1 converted to src0's activation format, so any thread split gives the same bits.
#include "core/ops.h"
#include "core/tensor_impl.h"

#include "ggml-cpu.h"

namespace ggml_core {

namespace {

// Output columns (src0 rows) handled together, so a src1 row is reused while it is in cache.
constexpr int64_t kColumnsPerChunk = 16;

// True when src1 is not already in the type that src0's vec_dot takes for its second operand. The
// support check, the buffer sizing and the computation all ask this one question, so they agree on
// whether a conversion happens.
bool needs_conversion(const ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    return b->type != ggml_get_type_traits_cpu(a->type)->vec_dot_type;
}

} // namespace

bool mul_mat_supported(const ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    const ggml_type_traits_cpu * traits = ggml_get_type_traits_cpu(a->type);
    // vec_dot writes its result as a float straight into dst, so no other output type can work.
    if (traits->vec_dot == nullptr || dst->type != GGML_TYPE_F32) {
        return false;
    }
    // vec_dot and from_float receive bare row pointers with no element stride, so elements (or
    // blocks, for quantized types) must be packed within a row. Strides of the higher dimensions
    // may be arbitrary because rows are located through nb.
    if (a->nb[0] != ggml_type_size(a->type) || b->nb[0] != ggml_type_size(b->type)) {
        return false;
    }
    if (dst->nb[0] != sizeof(float) || ggml_is_permuted(dst)) {
        return false;
    }
    // from_float reads F32 and writes whole blocks, so a converted src1 must be F32 with a row
    // length divisible by the block size of the activation format.
    if (needs_conversion(dst)) {
        const ggml_type vec_dot_type = traits->vec_dot_type;
        return b->type == GGML_TYPE_F32 && ggml_get_type_traits_cpu(vec_dot_type)->from_float != nullptr &&
               b->ne[0] % ggml_blck_size(vec_dot_type) == 0;
    }
    return true;
}

// Sizes the buffer that compute_mul_mat fills with converted rows: one packed row in the
// activation format for each src1 row. It stays at the default needs when src1 is used in place.
WorkNeeds mul_mat_work_needs(const ggml_tensor * dst) {
    WorkNeeds needs;
    if (needs_conversion(dst)) {
        const ggml_tensor * b = dst->src[1];
        const ggml_type vec_dot_type = ggml_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
        // A row size exists only for whole blocks. Other lengths request nothing here, and
        // mul_mat_supported refuses them.
        if (b->ne[0] % ggml_blck_size(vec_dot_type) == 0) {
            needs.shared = ggml_row_size(vec_dot_type, b->ne[0]) * static_cast<size_t>(ggml_nrows(b));
        }
    }
    return needs;
}

// Runs on each thread in two phases: convert a share of the src1 rows if needed, wait for the
// others, then compute a share of the output chunks. Both splits depend only on ith and nth, so no
// locks are needed.
void compute_mul_mat(const ComputeParams & p, ggml_tensor * dst) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    GGML_ASSERT(mul_mat_supported(dst));
    const ggml_type_traits_cpu * traits = ggml_get_type_traits_cpu(a->type);
    const int64_t k = a->ne[0];
    const int64_t ne11 = b->ne[1], ne12 = b->ne[2], ne13 = b->ne[3];
    // Broadcast ratios: src0 slices repeat over consecutive src1 slices. With ne12 = 6 and two
    // src0 slices, r2 is 3, so i12 0 to 2 use slice 0 and 3 to 5 use slice 1.
    const int64_t r2 = ne12 / a->ne[2];
    const int64_t r3 = ne13 / a->ne[3];

    // src1 rows in the activation format: converted into the shared buffer, or used in place
    const char * b_base = static_cast<const char *>(b->data);
    size_t b_nb1 = b->nb[1], b_nb2 = b->nb[2], b_nb3 = b->nb[3];
    if (needs_conversion(dst)) {
        const ggml_type vec_dot_type = traits->vec_dot_type;
        const ggml_from_float_t convert = ggml_get_type_traits_cpu(vec_dot_type)->from_float;
        const size_t row_size = ggml_row_size(vec_dot_type, k);
        GGML_ASSERT(p.wdata != nullptr && p.wsize >= row_size * static_cast<size_t>(ggml_nrows(b)));
        char * converted = static_cast<char *>(p.wdata);
        int64_t r0, r1;
        split_range(ggml_nrows(b), p.ith, p.nth, r0, r1);
        for (int64_t r = r0; r < r1; ++r) {
            // Unravels the flat row number. With ne11 = 4 and ne12 = 3, r = 17 gives i13 = 1, i12
            // = (17 - 12) / 4 = 1 and i11 = 1.
            const int64_t i13 = r / (ne11 * ne12);
            const int64_t i12 = (r - i13 * ne11 * ne12) / ne11;
            const int64_t i11 = r - i13 * ne11 * ne12 - i12 * ne11;
            const auto * row = reinterpret_cast<const float *>(row_ptr(b, i11, i12, i13));
            // The offset uses the global row number, so threads write disjoint parts of the one
            // shared buffer.
            convert(row, converted + static_cast<size_t>(r) * row_size, k);
        }
        // The second phase reads rows converted by other threads, so none may start it before all
        // have finished. Every thread gets here, even with an empty range, because the branch
        // depends on the tensors alone.
        p.barrier();
        b_base = converted;
        // The converted rows lie back to back, so src1's own strides no longer apply.
        b_nb1 = row_size;
        b_nb2 = row_size * static_cast<size_t>(ne11);
        b_nb3 = b_nb2 * static_cast<size_t>(ne12);
    }

    const int64_t n_cols = a->ne[1];
    // Rounds up so that a partial last chunk is counted: 40 columns give 3 chunks.
    const int64_t col_chunks = (n_cols + kColumnsPerChunk - 1) / kColumnsPerChunk;
    const int64_t n_rows = ne11 * ne12 * ne13;
    const int64_t n_chunks = col_chunks * n_rows;
    // Chunks are dealt out in turn, and each one covers its own output elements. With no columns
    // n_chunks is 0, so the division by col_chunks below is never reached.
    for (int64_t chunk = p.ith; chunk < n_chunks; chunk += p.nth) {
        const int64_t r = chunk / col_chunks;
        // With 40 columns, chunk 5 is the last chunk of row 1: c0 is 32 and c1 is cut from 48 to
        // 40.
        const int64_t c0 = (chunk % col_chunks) * kColumnsPerChunk;
        const int64_t c1 = c0 + kColumnsPerChunk < n_cols ? c0 + kColumnsPerChunk : n_cols;
        const int64_t i13 = r / (ne11 * ne12);
        const int64_t i12 = (r - i13 * ne11 * ne12) / ne11;
        const int64_t i11 = r - i13 * ne11 * ne12 - i12 * ne11;
        const char * b_row = b_base + i11 * b_nb1 + i12 * b_nb2 + i13 * b_nb3;
        auto * out = reinterpret_cast<float *>(row_ptr(dst, i11, i12, i13));
        for (int64_t c = c0; c < c1; ++c) {
            const char * a_row = row_ptr(a, c, i12 / r2, i13 / r3);
            // The final 1 asks for a single row pair, which is why the three strides can be 0.
            traits->vec_dot(static_cast<int>(k), out + c, 0, a_row, 0, b_row, 0, 1);
        }
    }
}

} // namespace ggml_core
