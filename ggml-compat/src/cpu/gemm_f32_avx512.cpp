// AVX-512 GEMM micro-kernel: a 32 x 12 tile (two 16-lane vectors of A rows times twelve B rows),
// twenty-four accumulators.
#include "ggml-compat/src/cpu/mm_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

namespace ggml_core {

namespace {

// Must divide the caller's 128-row weight block, which compute_mul_mat_gemm asserts; 128 / 32
// gives four panels.
constexpr int kMr = 32;
constexpr int kNr = 12;

// Writes all 32 x 12 floats whatever the real extent, so the caller sends edge tiles to scratch
// with ldc = mr.
TARGET_AVX512 void micro_32x12(int64_t kc, const float* ap, const float* bp, float* c, int64_t ldc, bool accumulate) {
  __m512 acc[kNr][2];
#pragma GCC unroll 16
  for (int j = 0; j < kNr; ++j) {
    acc[j][0] = _mm512_setzero_ps();
    acc[j][1] = _mm512_setzero_ps();
  }
  // Twenty-four accumulators, two A vectors and one B broadcast take 27 of the 32 vector
  // registers.
  for (int64_t t = 0; t < kc; ++t, ap += kMr, bp += kNr) {
    const __m512 a0 = _mm512_loadu_ps(ap);
    const __m512 a1 = _mm512_loadu_ps(ap + 16);
#pragma GCC unroll 16
    for (int j = 0; j < kNr; ++j) {
      const __m512 b = _mm512_set1_ps(bp[j]);
      acc[j][0] = _mm512_fmadd_ps(a0, b, acc[j][0]);
      acc[j][1] = _mm512_fmadd_ps(a1, b, acc[j][1]);
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < kNr; ++j) {
    float* row = c + j * ldc;
    // The old output is added after the chain, not used to start it, so full tiles round like edge
    // tiles, which the caller adds from scratch.
    if (accumulate) {
      acc[j][0] = _mm512_add_ps(_mm512_loadu_ps(row), acc[j][0]);
      acc[j][1] = _mm512_add_ps(_mm512_loadu_ps(row + 16), acc[j][1]);
    }
    _mm512_storeu_ps(row, acc[j][0]);
    _mm512_storeu_ps(row + 16, acc[j][1]);
  }
}

}  // namespace

void install_avx512_gemm(GemmKernels& k) {
  k.mr = kMr;
  k.nr = kNr;
  k.micro = micro_32x12;
}

}  // namespace ggml_core

#else

namespace ggml_core {

// Leaves k untouched; gemm_work_needs skips a family whose mr is 0.
void install_avx512_gemm(GemmKernels&) {}

}  // namespace ggml_core

#endif
