// The float step of four Q4_K weight rows for one super-block, shared by the AVX2 and AVX-512
// kernels: lane r holds row r and does the float operations of the one-row kernel in its order on
// the same exact integer sums, so every row gets that kernel's bits. Its target is a subset of
// both callers', so it inlines into each.
#pragma once

#include <cstdint>
#include <cstring>

#include <immintrin.h>

namespace ggml_core::q4_k_rows {

#define GGML_Q4K_ROWS_TARGET __attribute__((target("avx2,fma,f16c")))

// The lane sums of four vectors: lane i of the result is the sum of v[i]'s eight lanes.
GGML_Q4K_ROWS_TARGET inline __m128i sum_lanes4(__m256i v0, __m256i v1, __m256i v2, __m256i v3) {
  const __m256i pairs = _mm256_hadd_epi32(_mm256_hadd_epi32(v0, v1), _mm256_hadd_epi32(v2, v3));
  return _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
}

GGML_Q4K_ROWS_TARGET inline int load_i32(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// sumf plus, per row r, (d_a·d_r)·isum_r − (d_a·dmin_r)·msum_r against the Q8_K block at yb; lane r
// of dd holds row r's d (low half) and dmin (high half) as stored, widened as half_at does.
GGML_Q4K_ROWS_TARGET inline __m128 add_sums(__m128 sumf, __m128i dd, const uint8_t* yb, __m128i isums, __m128i msums) {
  const __m128 isum = _mm_cvtepi32_ps(isums);
  const __m128 msum = _mm_cvtepi32_ps(msums);
  const __m128 d_w = _mm_cvtph_ps(_mm_packus_epi32(_mm_and_si128(dd, _mm_set1_epi32(0xffff)), _mm_setzero_si128()));
  const __m128 dmin_w = _mm_cvtph_ps(_mm_packus_epi32(_mm_srli_epi32(dd, 16), _mm_setzero_si128()));
  float d_a_scalar;
  std::memcpy(&d_a_scalar, yb, sizeof d_a_scalar);
  const __m128 d_a = _mm_set1_ps(d_a_scalar);
  return _mm_add_ps(sumf,
                    _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(d_a, d_w), isum), _mm_mul_ps(_mm_mul_ps(d_a, dmin_w), msum)));
}

// add_sums for the block at xb (rows bx bytes apart), from the rows' integer lane sums.
GGML_Q4K_ROWS_TARGET inline __m128 add_block(__m128 sumf, const uint8_t* xb, size_t bx, const uint8_t* yb,
                                             const __m256i (&acc)[4], const __m256i (&msums)[4]) {
  const __m128i dd = _mm_setr_epi32(load_i32(xb), load_i32(xb + bx), load_i32(xb + 2 * bx), load_i32(xb + 3 * bx));
  return add_sums(sumf, dd, yb, sum_lanes4(acc[0], acc[1], acc[2], acc[3]),
                  sum_lanes4(msums[0], msums[1], msums[2], msums[3]));
}

#undef GGML_Q4K_ROWS_TARGET

}  // namespace ggml_core::q4_k_rows
