// AVX2 GEMM micro-kernel: a 16 x 6 tile (two 8-lane vectors of A rows times six B rows), twelve
// accumulators, one broadcast of B per multiply-add pair.
#include "ggml-compat/src/cpu/mm_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace ggml_core {

namespace {

constexpr int kMr = 16;
constexpr int kNr = 6;

TARGET_AVX2 void micro_16x6(int64_t kc, const float* ap, const float* bp, float* c, int64_t ldc, bool accumulate) {
  __m256 acc[kNr][2];
#pragma GCC unroll 8
  for (int j = 0; j < kNr; ++j) {
    acc[j][0] = _mm256_setzero_ps();
    acc[j][1] = _mm256_setzero_ps();
  }
  for (int64_t t = 0; t < kc; ++t, ap += kMr, bp += kNr) {
    const __m256 a0 = _mm256_loadu_ps(ap);
    const __m256 a1 = _mm256_loadu_ps(ap + 8);
#pragma GCC unroll 8
    for (int j = 0; j < kNr; ++j) {
      const __m256 b = _mm256_broadcast_ss(bp + j);
      acc[j][0] = _mm256_fmadd_ps(a0, b, acc[j][0]);
      acc[j][1] = _mm256_fmadd_ps(a1, b, acc[j][1]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < kNr; ++j) {
    float* row = c + j * ldc;
    if (accumulate) {
      acc[j][0] = _mm256_add_ps(_mm256_loadu_ps(row), acc[j][0]);
      acc[j][1] = _mm256_add_ps(_mm256_loadu_ps(row + 8), acc[j][1]);
    }
    _mm256_storeu_ps(row, acc[j][0]);
    _mm256_storeu_ps(row + 8, acc[j][1]);
  }
}

}  // namespace

void install_avx2_gemm(GemmKernels& k) {
  k.mr = kMr;
  k.nr = kNr;
  k.micro = micro_16x6;
}

}  // namespace ggml_core

#else

namespace ggml_core {

void install_avx2_gemm(GemmKernels&) {}

}  // namespace ggml_core

#endif
