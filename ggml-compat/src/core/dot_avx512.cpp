// AVX-512 kernels where the wider vectors pay: float dots and the Q8_0 dot (VNNI byte dot, two
// blocks per vector). Everything else comes from the AVX2 family below.
#include "core/half.h"
#include "core/mm_kernels.h"
#include "core/quants.h"

#if defined(__x86_64__)
#include <immintrin.h>

// g++ 12's AVX-512 headers build some results from deliberately undefined vectors, which its
// uninitialised-use analysis reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

namespace ggml_core {

namespace {

// Computes dot products of F32, F16, BF16 and Q8_0 rows with AVX-512 and enters them in the kernel
// table. The float kernels share one template, which takes a loader that yields 16 floats and a
// scalar conversion for the tail. The Q8_0 kernel sums integer products within a block and only
// then applies the block factors. The kernels do not check the processor themselves, so the table
// may be filled with them only where these instructions exist; on other architectures the
// installer does nothing.
TARGET_AVX512 __m512 widen16_f16(const uint16_t * p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// A BF16 value is the upper half of an F32, so the shift is an exact conversion: 0x3F80 becomes
// 0x3F800000, which is 1.0.
TARGET_AVX512 __m512 widen16_bf16(const uint16_t * p) {
    const __m512i wide = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
}

TARGET_AVX512 __m512 load16_f32(const float * p) {
    return _mm512_loadu_ps(p);
}

// For n = 100 the first loop takes 64 elements, the second takes 32 in two steps, and the scalar
// loop takes the last 4.
template <typename T, __m512 (*Load)(const T *), float (*Scalar)(T)>
TARGET_AVX512 void vec_dot_wide(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const T *>(vx);
    const auto * y = static_cast<const T *>(vy);
    // Four independent sums let multiply-adds overlap instead of each waiting for the one before.
    // Their number and the order of the final additions affect the rounding of the result.
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        for (int u = 0; u < 4; ++u) {
            acc[u] = _mm512_fmadd_ps(Load(x + i + 16 * u), Load(y + i + 16 * u), acc[u]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        acc[0] = _mm512_fmadd_ps(Load(x + i), Load(y + i), acc[0]);
    }
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])));
    for (; i < n; ++i) {
        sum += Scalar(x[i]) * Scalar(y[i]);
    }
    *s = sum;
}

// Identity conversion, so F32 can use the same scalar tail as the 16-bit types.
float plain(float v) {
    return v;
}

// The unnamed arguments are ignored, so a call yields a single dot product.
TARGET_AVX512 void vec_dot_f32(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    vec_dot_wide<float, load16_f32, plain>(n, s, x, y);
}

TARGET_AVX512 void vec_dot_f16(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    vec_dot_wide<uint16_t, widen16_f16, half_to_float>(n, s, x, y);
}

TARGET_AVX512 void vec_dot_bf16(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int) {
    vec_dot_wide<uint16_t, widen16_bf16, bf16_to_float>(n, s, x, y);
}

// A Q8_0 block begins with its factor as an F16; the quants start at byte 2.
TARGET_AVX512 float half_at(const uint8_t * p) {
    return _cvtsh_ss(load_u16(p));
}

// The quants of two consecutive Q8_0 blocks in one vector.
TARGET_AVX512 __m512i two_blocks(const uint8_t * p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + kQ8_0Bytes + 2));
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Signed byte dot as unsigned |x| times y with x's sign moved onto y, in int32 lanes of 4.
TARGET_AVX512 __m512i dot_s8(__m512i x, __m512i y) {
    // The byte dot needs one unsigned and one signed operand. For x = -3 and y = 5 it multiplies 3
    // by -5, which keeps the product at -15.
    const __mmask64 negative = _mm512_movepi8_mask(x);
    const __m512i signed_y = _mm512_mask_sub_epi8(y, negative, _mm512_setzero_si512(), y);
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(x), signed_y);
}

TARGET_AVX512 void vec_dot_q8_0_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t,
                                     int) {
    const auto * x = static_cast<const uint8_t *>(vx);
    const auto * y = static_cast<const uint8_t *>(vy);
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    // Only whole blocks are counted, so n has to be a multiple of kQK.
    const int blocks = n / kQK;
    int b = 0;
    for (; b + 4 <= blocks; b += 4, x += 4 * kQ8_0Bytes, y += 4 * kQ8_0Bytes) {
        const __m512i s0 = dot_s8(two_blocks(x), two_blocks(y));
        const __m512i s1 = dot_s8(two_blocks(x + 2 * kQ8_0Bytes), two_blocks(y + 2 * kQ8_0Bytes));
        // Mask 0xff00 gives lanes 8 to 15 the second block's factor, matching the upper half
        // filled by two_blocks.
        const __m512 d0 = _mm512_mask_blend_ps(0xff00, _mm512_set1_ps(half_at(x) * half_at(y)),
                                               _mm512_set1_ps(half_at(x + kQ8_0Bytes) * half_at(y + kQ8_0Bytes)));
        const __m512 d1 = _mm512_mask_blend_ps(
            0xff00, _mm512_set1_ps(half_at(x + 2 * kQ8_0Bytes) * half_at(y + 2 * kQ8_0Bytes)),
            _mm512_set1_ps(half_at(x + 3 * kQ8_0Bytes) * half_at(y + 3 * kQ8_0Bytes)));
        // A lane sums four byte products, at most 65536 in magnitude, so the conversion to float
        // is exact.
        acc0 = _mm512_fmadd_ps(d0, _mm512_cvtepi32_ps(s0), acc0);
        acc1 = _mm512_fmadd_ps(d1, _mm512_cvtepi32_ps(s1), acc1);
    }
    float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    // Handles the up to three blocks left over, again scaling once per block after an integer sum.
    for (; b < blocks; ++b, x += kQ8_0Bytes, y += kQ8_0Bytes) {
        const auto * qx = reinterpret_cast<const int8_t *>(x + 2);
        const auto * qy = reinterpret_cast<const int8_t *>(y + 2);
        int sumi = 0;
        for (int j = 0; j < kQK; ++j) {
            sumi += qx[j] * qy[j];
        }
        sum += static_cast<float>(sumi) * (half_at(x) * half_at(y));
    }
    *s = sum;
}

} // namespace

// Other vec_dot entries keep what they held before the call.
void install_avx512_kernels(MulMatKernels & k) {
    k.vec_dot[GGML_TYPE_F32] = vec_dot_f32;
    k.vec_dot[GGML_TYPE_F16] = vec_dot_f16;
    k.vec_dot[GGML_TYPE_BF16] = vec_dot_bf16;
    k.vec_dot[GGML_TYPE_Q8_0] = vec_dot_q8_0_q8_0;
    install_avx512_gemm(k.gemm);
}

} // namespace ggml_core

#else

namespace ggml_core {

// Leaves the table as it is, so callers need no architecture check.
void install_avx512_kernels(MulMatKernels &) {
}

} // namespace ggml_core

#endif
