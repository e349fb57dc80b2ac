// AVX-512 kernels where the wider vectors pay: float dots, the Q8_0 dot (two blocks per vector)
// and the Q4_K dot (half a super-block per vector), those two also four weight rows at a time;
// with the byte and word dot instructions also Q8_0 tiles of four weight rows by up to three
// activation rows and a Q4_K four-row dot that unpacks the rows' scales together.
// Everything else comes from the AVX2 family below.
#include "ggml-compat/src/cpu/dot_float_chains.h"
#include "ggml-compat/src/cpu/mm_kernels.h"
#include "ggml-compat/src/cpu/q4_k_rows_step.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/quants.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

// g++ 12's AVX-512 headers build some results from deliberately undefined vectors, which its
// uninitialised-use analysis reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))
// For the kernels built on the byte and word dot instructions, installed where the processor has them.
#define TARGET_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")))

namespace ggml_core {

namespace {

TARGET_AVX512 void vec_dot_f32(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  using namespace chains;
  *s = dot16<float, float, load16_f32, load16_f32, plain, plain>(n, static_cast<const float*>(x),
                                                                 static_cast<const float*>(y));
}

TARGET_AVX512 void vec_dot_f16(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  using namespace chains;
  *s = dot16<uint16_t, uint16_t, widen16_f16, widen16_f16, half_to_float, half_to_float>(
      n, static_cast<const uint16_t*>(x), static_cast<const uint16_t*>(y));
}

TARGET_AVX512 void vec_dot_bf16(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  using namespace chains;
  *s = dot16<uint16_t, uint16_t, widen16_bf16, widen16_bf16, bf16_to_float, bf16_to_float>(
      n, static_cast<const uint16_t*>(x), static_cast<const uint16_t*>(y));
}

TARGET_AVX512 void rows_dot_f16(int n, float* s, const void* x, size_t bx, const void* y, int nr) {
  using namespace chains;
  rows_dot16_widened_y<widen16_f16, half_to_float, widen16_f16, half_to_float>(n, s, x, bx,
                                                                               static_cast<const uint16_t*>(y), nr);
}

TARGET_AVX512 void rows_dot_bf16(int n, float* s, const void* x, size_t bx, const void* y, int nr) {
  using namespace chains;
  rows_dot16_widened_y<widen16_bf16, bf16_to_float, widen16_bf16, bf16_to_float>(n, s, x, bx,
                                                                                 static_cast<const uint16_t*>(y), nr);
}

TARGET_AVX512 float half_at(const uint8_t* p) { return _cvtsh_ss(load_u16(p)); }

// The quants of two consecutive Q8_0 blocks in one vector.
TARGET_AVX512 __m512i two_blocks(const uint8_t* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kQ8_0Bytes + 2));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Signed byte dot as unsigned |x| times y with x's sign moved onto y, in int32 lanes of 4. The
// pair sums go through 16 bits like the AVX2 family's, so both give the same integers.
TARGET_AVX512 __m512i dot_s8(__m512i x, __m512i y) {
  const __mmask64 negative = _mm512_movepi8_mask(x);
  const __m512i signed_y = _mm512_mask_sub_epi8(y, negative, _mm512_setzero_si512(), y);
  return _mm512_madd_epi16(_mm512_maddubs_epi16(_mm512_abs_epi8(x), signed_y), _mm512_set1_epi16(1));
}

// The vector part of one Q8_0 row's dot: four blocks per step on two chains, as many whole steps
// as fit; the caller reduces the chains and adds the tail blocks.
struct Q8Chains {
  __m512 acc0, acc1;
};

// The scales of four consecutive Q8_0 blocks, widened as half_at does.
TARGET_AVX512 inline __m128 four_scales(const uint8_t* p) {
  const __m128i h = _mm_setr_epi16(static_cast<short>(load_u16(p)), static_cast<short>(load_u16(p + kQ8_0Bytes)),
                                   static_cast<short>(load_u16(p + 2 * kQ8_0Bytes)),
                                   static_cast<short>(load_u16(p + 3 * kQ8_0Bytes)), 0, 0, 0, 0);
  return _mm_cvtph_ps(h);
}

// Four blocks: x's scales times y's (y_scales, from four_scales) spread over the two chains' lanes,
// eight lanes per block, each lane's product the float one of half_at(x) * half_at(y).
TARGET_AVX512 inline __attribute__((always_inline)) void q8_0_step(const uint8_t* x, const uint8_t* y, __m128 y_scales,
                                                                   Q8Chains& c) {
  const __m512i s0 = dot_s8(two_blocks(x), two_blocks(y));
  const __m512i s1 = dot_s8(two_blocks(x + 2 * kQ8_0Bytes), two_blocks(y + 2 * kQ8_0Bytes));
  const __m512 d = _mm512_castps128_ps512(_mm_mul_ps(four_scales(x), y_scales));
  const __m512 d0 = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1), d);
  const __m512 d1 = _mm512_permutexvar_ps(_mm512_setr_epi32(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3), d);
  c.acc0 = _mm512_fmadd_ps(d0, _mm512_cvtepi32_ps(s0), c.acc0);
  c.acc1 = _mm512_fmadd_ps(d1, _mm512_cvtepi32_ps(s1), c.acc1);
}

// The chains reduced, then blocks from `first` on one at a time.
TARGET_AVX512 inline float q8_0_finish(const Q8Chains& c, const uint8_t* x, const uint8_t* y, int first, int blocks) {
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(c.acc0, c.acc1));
  x += static_cast<size_t>(first) * kQ8_0Bytes;
  y += static_cast<size_t>(first) * kQ8_0Bytes;
  for (int b = first; b < blocks; ++b, x += kQ8_0Bytes, y += kQ8_0Bytes) {
    const auto* qx = reinterpret_cast<const int8_t*>(x + 2);
    const auto* qy = reinterpret_cast<const int8_t*>(y + 2);
    int sumi = 0;
    for (int j = 0; j < kQK; ++j) {
      sumi += qx[j] * qy[j];
    }
    sum += static_cast<float>(sumi) * (half_at(x) * half_at(y));
  }
  return sum;
}

TARGET_AVX512 void vec_dot_q8_0_q8_0(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  const int blocks = n / kQK;
  const int whole = blocks / 4 * 4;
  Q8Chains c{_mm512_setzero_ps(), _mm512_setzero_ps()};
  for (int b = 0; b < whole; b += 4) {
    const uint8_t* yb = y + static_cast<size_t>(b) * kQ8_0Bytes;
    q8_0_step(x + static_cast<size_t>(b) * kQ8_0Bytes, yb, four_scales(yb), c);
  }
  *s = q8_0_finish(c, x, y, whole, blocks);
}

// Four weight rows at a time against one activation row, each with the chains and order of
// vec_dot_q8_0_q8_0: the rows' independent chains overlap and the activation blocks are loaded
// once for all four.
TARGET_AVX512 void rows_dot_q8_0_q8_0(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  const int blocks = n / kQK;
  const int whole = blocks / 4 * 4;
  int r = 0;
  for (; r + 4 <= nr; r += 4) {
    Q8Chains c[4];
    for (Q8Chains& ci : c) {
      ci = Q8Chains{_mm512_setzero_ps(), _mm512_setzero_ps()};
    }
    const uint8_t* xr = x + static_cast<size_t>(r) * bx;
    for (int b = 0; b < whole; b += 4) {
      const size_t offset = static_cast<size_t>(b) * kQ8_0Bytes;
      const __m128 y_scales = four_scales(y + offset);
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        q8_0_step(xr + static_cast<size_t>(i) * bx + offset, y + offset, y_scales, c[i]);
      }
    }
    for (int i = 0; i < 4; ++i) {
      s[r + i] = q8_0_finish(c[i], xr + static_cast<size_t>(i) * bx, y, whole, blocks);
    }
  }
  for (; r < nr; ++r) {
    vec_dot_q8_0_q8_0(n, s + r, 0, x + static_cast<size_t>(r) * bx, 0, vy, 0, 1);
  }
}

// The scales of two consecutive Q8_0 blocks widened as half_at does, the first in lanes 0-7 and the
// second in lanes 8-15.
TARGET_AVX512 inline __m512 two_scales_spread(const uint8_t* p) {
  const __m128i first = _mm_set1_epi16(static_cast<short>(load_u16(p)));
  const __m128i second = _mm_set1_epi16(static_cast<short>(load_u16(p + kQ8_0Bytes)));
  return _mm512_cvtph_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1));
}

// Four weight rows against nc activation rows, each of the outputs with the lane products, chains
// and order of vec_dot_q8_0_q8_0, so every one gets its bits. The two chains of an output take
// disjoint blocks (the first two and the last two of every four), so they run in two passes over
// the row and only one chain per output is live at a time. The byte dot takes the weights offset
// by 128 as unsigned bytes and starts from minus 128 times each lane's activation sum, which gives
// the exact signed sums with one instruction per weight and activation vector; the offset weights
// serve every activation row, the start values every weight row. Each row's two scales are
// broadcast straight into their lanes, once per row: the float product of two scales is the same
// in either order.
template <int NC>
TARGET_AVX512_VNNI inline __attribute__((always_inline)) void q8_0_tile_4xn(int n, float* s, size_t ldc,
                                                                            const uint8_t* x, size_t bx,
                                                                            const uint8_t* y, size_t by) {
  const int blocks = n / kQK;
  const int whole = blocks / 4 * 4;
  const __m512i offset128 = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512 chains[2][4][NC];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    __m512 acc[4][NC];
    for (auto& row : acc) {
      for (__m512& a : row) {
        a = _mm512_setzero_ps();
      }
    }
    for (int b = 0; b < whole; b += 4) {
      const size_t offset = static_cast<size_t>(b) * kQ8_0Bytes;
      const size_t at = offset + static_cast<size_t>(2 * h) * kQ8_0Bytes;
      __m512i yv[NC], start[NC];
      __m512 dy[NC];
#pragma GCC unroll 4
      for (int j = 0; j < NC; ++j) {
        const uint8_t* yj = y + static_cast<size_t>(j) * by;
        yv[j] = two_blocks(yj + at);
        start[j] =
            _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_dpbusd_epi32(_mm512_setzero_si512(), offset128, yv[j]));
        dy[j] = two_scales_spread(yj + at);
      }
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const uint8_t* xr = x + static_cast<size_t>(i) * bx;
        const __m512i xu = _mm512_xor_si512(two_blocks(xr + at), offset128);
        const __m512 dx = two_scales_spread(xr + at);
#pragma GCC unroll 4
        for (int j = 0; j < NC; ++j) {
          const __m512i sums = _mm512_dpbusd_epi32(start[j], xu, yv[j]);
          acc[i][j] = _mm512_fmadd_ps(_mm512_mul_ps(dx, dy[j]), _mm512_cvtepi32_ps(sums), acc[i][j]);
        }
      }
    }
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < NC; ++j) {
        chains[h][i][j] = acc[i][j];
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < NC; ++j) {
      s[static_cast<size_t>(j) * ldc + static_cast<size_t>(i)] =
          q8_0_finish(Q8Chains{chains[0][i][j], chains[1][i][j]}, x + static_cast<size_t>(i) * bx,
                      y + static_cast<size_t>(j) * by, whole, blocks);
    }
  }
}

// Activation rows nc at a time (three, then the two or one left), weight rows four at a time; the
// weight rows left over go through the four-row dot one activation row at a time.
template <int NC>
TARGET_AVX512_VNNI inline void q8_0_tile_columns(int n, float* s, size_t ldc, const uint8_t* x, size_t bx,
                                                 const uint8_t* y, size_t by, int nr) {
  int r = 0;
  for (; r + 4 <= nr; r += 4) {
    q8_0_tile_4xn<NC>(n, s + r, ldc, x + static_cast<size_t>(r) * bx, bx, y, by);
  }
  for (int j = 0; j < NC && r < nr; ++j) {
    rows_dot_q8_0_q8_0(n, s + static_cast<size_t>(j) * ldc + r, x + static_cast<size_t>(r) * bx, bx,
                       y + static_cast<size_t>(j) * by, nr - r);
  }
}

TARGET_AVX512_VNNI void tile_dot_q8_0_q8_0(int n, float* s, size_t ldc, const void* vx, size_t bx, const void* vy,
                                           size_t by, int nr, int nc) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  int j = 0;
  for (; j + 3 <= nc; j += 3) {
    q8_0_tile_columns<3>(n, s + static_cast<size_t>(j) * ldc, ldc, x, bx, y + static_cast<size_t>(j) * by, by, nr);
  }
  if (nc - j == 2) {
    q8_0_tile_columns<2>(n, s + static_cast<size_t>(j) * ldc, ldc, x, bx, y + static_cast<size_t>(j) * by, by, nr);
  } else if (nc - j == 1) {
    q8_0_tile_columns<1>(n, s + static_cast<size_t>(j) * ldc, ldc, x, bx, y + static_cast<size_t>(j) * by, by, nr);
  }
}

TARGET_AVX512 __m512i load64(const uint8_t* p) { return _mm512_loadu_si512(p); }

// Two unrelated 32-byte runs as the halves of one vector.
TARGET_AVX512 __m512i join32(const uint8_t* lo, const uint8_t* hi) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
  return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

// Byte selectors for one 16-bit scale out of the 8 held in every 128-bit lane: scale a in the low
// 256 bits, scale b in the high ones (an in-lane shuffle, cheaper than a cross-lane one).
TARGET_AVX512 __m512i pick_two(int a, int b) {
  const auto lo = static_cast<short>((2 * a) | ((2 * a + 1) << 8));
  const auto hi = static_cast<short>((2 * b) | ((2 * b + 1) << 8));
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi16(lo)), _mm256_set1_epi16(hi), 1);
}

// Q4_K against Q8_K. A 64-byte vector of packed quants holds two 32-byte chunks; the low nibbles of
// chunk c meet activations 64c..64c+31 under scale 2c, the high ones 64c+32..64c+63 under 2c+1.
// The integer sums are exact, so isum and msum are the portable ones and the float step per
// super-block is the portable expression: the result is bit-identical to the portable kernel.
struct Q4KPicks {
  // chunks 0,1 then 2,3: scales of the low nibbles, then of the high ones
  __m512i lo0, hi0, lo1, hi1;
};

TARGET_AVX512 inline Q4KPicks q4_k_picks() {
  return Q4KPicks{pick_two(0, 2), pick_two(1, 3), pick_two(4, 6), pick_two(5, 7)};
}

// One super-block's integer sums before the horizontal step: isum is the sum of acc8's lanes, msum
// (the mins against the group sums) that of msums'.
struct Q4KSums {
  __m256i acc8, msums;
};

TARGET_AVX512 inline __attribute__((always_inline)) Q4KSums q4_K_sums(const uint8_t* x, const uint8_t* y,
                                                                      const Q4KPicks& picks) {
  const __m512i low = _mm512_set1_epi8(15);
  uint32_t w[3];
  std::memcpy(w, x + 4, sizeof w);
  const uint32_t sc_lo = w[0] & 0x3f3f3f3fu;
  const uint32_t m_lo = w[1] & 0x3f3f3f3fu;
  const uint32_t sc_hi = (w[2] & 0x0f0f0f0fu) | (((w[0] >> 6) & 0x03030303u) << 4);
  const uint32_t m_hi = ((w[2] >> 4) & 0x0f0f0f0fu) | (((w[1] >> 6) & 0x03030303u) << 4);
  const __m128i packed =
      _mm_setr_epi32(static_cast<int>(sc_lo), static_cast<int>(sc_hi), static_cast<int>(m_lo), static_cast<int>(m_hi));
  const __m512i scales = _mm512_broadcast_i32x4(_mm_cvtepu8_epi16(packed));
  const __m128i mins8 = _mm_cvtepu8_epi16(_mm_srli_si128(packed, 8));
  const __m256i mins = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(mins8, mins8)),
                                               _mm_unpackhi_epi16(mins8, mins8), 1);

  const __m512i v0 = load64(x + 16);
  const __m512i v1 = load64(x + 80);
  const __m512i p00 = _mm512_maddubs_epi16(_mm512_and_si512(v0, low), join32(y + 4, y + 68));
  const __m512i p01 = _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(v0, 4), low), join32(y + 36, y + 100));
  const __m512i p10 = _mm512_maddubs_epi16(_mm512_and_si512(v1, low), join32(y + 132, y + 196));
  const __m512i p11 = _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(v1, 4), low), join32(y + 164, y + 228));
  const __m512i acc0 = _mm512_add_epi32(_mm512_madd_epi16(p00, _mm512_shuffle_epi8(scales, picks.lo0)),
                                        _mm512_madd_epi16(p01, _mm512_shuffle_epi8(scales, picks.hi0)));
  const __m512i acc1 = _mm512_add_epi32(_mm512_madd_epi16(p10, _mm512_shuffle_epi8(scales, picks.lo1)),
                                        _mm512_madd_epi16(p11, _mm512_shuffle_epi8(scales, picks.hi1)));
  const __m512i acc = _mm512_add_epi32(acc0, acc1);
  const __m256i acc8 = _mm256_add_epi32(_mm512_castsi512_si256(acc), _mm512_extracti64x4_epi64(acc, 1));
  const __m256i msums = _mm256_madd_epi16(mins, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 260)));
  return Q4KSums{acc8, msums};
}

// One super-block's contribution, added to sumf.
TARGET_AVX512 inline __attribute__((always_inline)) void q4_K_block(const uint8_t* x, const uint8_t* y,
                                                                    const Q4KPicks& picks, float& sumf) {
  const auto [acc8, msums] = q4_K_sums(x, y, picks);
  // both sums at once: lanes 0 and 1 of the reduced vector
  const __m256i both = _mm256_hadd_epi32(acc8, msums);
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  half = _mm_hadd_epi32(half, half);
  const int isum = _mm_cvtsi128_si32(half);
  const int msum = _mm_extract_epi32(half, 1);
  float d_a;
  std::memcpy(&d_a, y, sizeof d_a);
  sumf += (d_a * half_at(x)) * static_cast<float>(isum) - (d_a * half_at(x + 2)) * static_cast<float>(msum);
}

TARGET_AVX512 void vec_dot_q4_K_q8_K(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  const Q4KPicks picks = q4_k_picks();
  float sumf = 0.0f;
  for (int b = 0; b < n / kQKK; ++b, x += kQ4_KBytes, y += kQ8_KBytes) {
    q4_K_block(x, y, picks, sumf);
  }
  *s = sumf;
}

// Four weight rows at a time against one activation row: the rows' independent chains overlap, the
// horizontal sums of the four rows share their steps, and the float step runs in four lanes at
// once. The integer sums are exact and each lane does the float operations of
// vec_dot_q4_K_q8_K in its order, so every row gets that kernel's bits.
TARGET_AVX512 void rows_dot_q4_K_q8_K(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  const Q4KPicks picks = q4_k_picks();
  const int blocks = n / kQKK;
  int r = 0;
  for (; r + 4 <= nr; r += 4) {
    const uint8_t* xr = x + static_cast<size_t>(r) * bx;
    __m128 sumf = _mm_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
      const uint8_t* yb = y + static_cast<size_t>(b) * kQ8_KBytes;
      const uint8_t* xb = xr + static_cast<size_t>(b) * kQ4_KBytes;
      const Q4KSums s0 = q4_K_sums(xb, yb, picks);
      const Q4KSums s1 = q4_K_sums(xb + bx, yb, picks);
      const Q4KSums s2 = q4_K_sums(xb + 2 * bx, yb, picks);
      const Q4KSums s3 = q4_K_sums(xb + 3 * bx, yb, picks);
      sumf = q4_k_rows::add_block(sumf, xb, bx, yb, {s0.acc8, s1.acc8, s2.acc8, s3.acc8},
                                  {s0.msums, s1.msums, s2.msums, s3.msums});
    }
    _mm_storeu_ps(s + r, sumf);
  }
  for (; r < nr; ++r) {
    vec_dot_q4_K_q8_K(n, s + r, 0, x + static_cast<size_t>(r) * bx, 0, vy, 0, 1);
  }
}

// Four rows' scales and mins for one super-block, unpacked together: 128-bit lane r holds row r's
// sub-block scales 0..7 (as 16-bit words) in `scales` and its mins in `mins`; `dd` holds, in dword
// r, row r's d and dmin as stored.
struct Q4KRowsHeader {
  __m512i scales, mins;
  __m128i dd;
};

TARGET_AVX512 inline __attribute__((always_inline)) Q4KRowsHeader q4_k_rows_header(const uint8_t* xb, size_t bx) {
  // per lane the dwords d|dmin, w0, w1, w2 of the row's first 16 bytes
  __m512i h = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(xb)));
  h = _mm512_inserti32x4(h, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xb + bx)), 1);
  h = _mm512_inserti32x4(h, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xb + 2 * bx)), 2);
  h = _mm512_inserti32x4(h, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xb + 3 * bx)), 3);
  // dwords (w0, w1): low six bits are scales 0-3 and mins 0-3, the top two bits the high bits of
  // scales and mins 4-7, whose low four bits are w2's nibbles
  const __m512i w01 = _mm512_shuffle_epi32(h, static_cast<_MM_PERM_ENUM>(0x99));  // w0 w1 w0 w1
  const __m512i w22 = _mm512_shuffle_epi32(h, static_cast<_MM_PERM_ENUM>(0xff));  // w2 w2 w2 w2
  const __m512i lo = _mm512_and_si512(w01, _mm512_set1_epi32(0x3f3f3f3f));
  const __m512i nibbles =
      _mm512_and_si512(_mm512_srlv_epi32(w22, _mm512_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4)),
                       _mm512_set1_epi32(0x0f0f0f0f));
  const __m512i hi =
      _mm512_or_si512(nibbles, _mm512_and_si512(_mm512_srli_epi32(w01, 2), _mm512_set1_epi32(0x30303030)));
  // bytes: scales 0-3, scales 4-7, mins 0-3, mins 4-7
  const __m512i packed = _mm512_unpacklo_epi32(lo, hi);
  constexpr char z = static_cast<char>(0x80);
  const __m512i scale_words = _mm512_broadcast_i32x4(_mm_setr_epi8(0, z, 1, z, 2, z, 3, z, 4, z, 5, z, 6, z, 7, z));
  const __m512i min_words = _mm512_broadcast_i32x4(_mm_setr_epi8(8, z, 9, z, 10, z, 11, z, 12, z, 13, z, 14, z, 15, z));
  const __m128i dd = _mm512_castsi512_si128(
      _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), h));
  return Q4KRowsHeader{_mm512_shuffle_epi8(packed, scale_words), _mm512_shuffle_epi8(packed, min_words), dd};
}

// As rows_dot_q4_K_q8_K, with the four rows' scales unpacked in one vector pass, the scaled pair
// sums accumulated by the word dot instruction and one transposing reduction for the four rows'
// integer sums; the integers are the same exact sums, the float step add_sums', so every row gets
// vec_dot_q4_K_q8_K's bits.
TARGET_AVX512_VNNI void rows_dot_q4_K_q8_K_vnni(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  const Q4KPicks picks = q4_k_picks();
  const __m512i low = _mm512_set1_epi8(15);
  const int blocks = n / kQKK;
  int r = 0;
  for (; r + 4 <= nr; r += 4) {
    const uint8_t* xr = x + static_cast<size_t>(r) * bx;
    __m128 sumf = _mm_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
      const uint8_t* yb = y + static_cast<size_t>(b) * kQ8_KBytes;
      const uint8_t* xb = xr + static_cast<size_t>(b) * kQ4_KBytes;
      const Q4KRowsHeader head = q4_k_rows_header(xb, bx);
      const __m512i y00 = join32(yb + 4, yb + 68);
      const __m512i y01 = join32(yb + 36, yb + 100);
      const __m512i y10 = join32(yb + 132, yb + 196);
      const __m512i y11 = join32(yb + 164, yb + 228);
      // row i's scales in every 128-bit lane; spelled out, since the shuffle needs an immediate
      // and a build that does not unroll the loop below would have none
      const __m512i row_scales[4] = {
          _mm512_shuffle_i32x4(head.scales, head.scales, 0x00), _mm512_shuffle_i32x4(head.scales, head.scales, 0x55),
          _mm512_shuffle_i32x4(head.scales, head.scales, 0xAA), _mm512_shuffle_i32x4(head.scales, head.scales, 0xFF)};
      __m512i acc[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const uint8_t* q = xb + static_cast<size_t>(i) * bx + 16;
        const __m512i scales = row_scales[i];
        const __m512i v0 = load64(q);
        const __m512i v1 = load64(q + 64);
        __m512i a = _mm512_madd_epi16(_mm512_maddubs_epi16(_mm512_and_si512(v0, low), y00),
                                      _mm512_shuffle_epi8(scales, picks.lo0));
        a = _mm512_dpwssd_epi32(a, _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(v0, 4), low), y01),
                                _mm512_shuffle_epi8(scales, picks.hi0));
        a = _mm512_dpwssd_epi32(a, _mm512_maddubs_epi16(_mm512_and_si512(v1, low), y10),
                                _mm512_shuffle_epi8(scales, picks.lo1));
        acc[i] = _mm512_dpwssd_epi32(a, _mm512_maddubs_epi16(_mm512_and_si512(_mm512_srli_epi16(v1, 4), low), y11),
                                     _mm512_shuffle_epi8(scales, picks.hi1));
      }
      // the mins against the pair sums of the group sums, as words in every lane
      const __m256i pairs =
          _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(yb + 260)), _mm256_set1_epi16(1));
      const __m256i pair_words = _mm256_permute4x64_epi64(_mm256_packs_epi32(pairs, pairs), 0x08);
      const __m512i msums = _mm512_madd_epi16(head.mins, _mm512_broadcast_i32x4(_mm256_castsi256_si128(pair_words)));
      // lane r: four partial sums of row r
      const __m512i s01 =
          _mm512_add_epi32(_mm512_shuffle_i64x2(acc[0], acc[1], 0x44), _mm512_shuffle_i64x2(acc[0], acc[1], 0xee));
      const __m512i s23 =
          _mm512_add_epi32(_mm512_shuffle_i64x2(acc[2], acc[3], 0x44), _mm512_shuffle_i64x2(acc[2], acc[3], 0xee));
      const __m512i isums =
          _mm512_add_epi32(_mm512_shuffle_i64x2(s01, s23, 0x88), _mm512_shuffle_i64x2(s01, s23, 0xdd));
      // lane r: isum, isum, msum, msum
      const __m512i u = _mm512_add_epi32(_mm512_unpacklo_epi64(isums, msums), _mm512_unpackhi_epi64(isums, msums));
      const __m512i both = _mm512_add_epi32(u, _mm512_shuffle_epi32(u, static_cast<_MM_PERM_ENUM>(0xb1)));
      const __m256i gathered = _mm512_castsi512_si256(
          _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 0, 0, 0, 0, 0, 0, 0, 0), both));
      sumf = q4_k_rows::add_sums(sumf, head.dd, yb, _mm256_castsi256_si128(gathered),
                                 _mm256_extracti128_si256(gathered, 1));
    }
    _mm_storeu_ps(s + r, sumf);
  }
  for (; r < nr; ++r) {
    vec_dot_q4_K_q8_K(n, s + r, 0, x + static_cast<size_t>(r) * bx, 0, vy, 0, 1);
  }
}

}  // namespace

void install_avx512_kernels(MulMatKernels& k) {
  k.vec_dot[GGML_TYPE_F32] = vec_dot_f32;
  k.vec_dot[GGML_TYPE_F16] = vec_dot_f16;
  k.vec_dot[GGML_TYPE_BF16] = vec_dot_bf16;
  k.rows_dot[GGML_TYPE_F16] = rows_dot_f16;
  k.rows_dot[GGML_TYPE_BF16] = rows_dot_bf16;
  k.vec_dot[GGML_TYPE_Q8_0] = vec_dot_q8_0_q8_0;
  k.rows_dot[GGML_TYPE_Q8_0] = rows_dot_q8_0_q8_0;
  k.rows_dot_mat_vec_min_threads[GGML_TYPE_Q8_0] = kQ8_0RowsDotMatVecMinThreads;
  k.vec_dot[GGML_TYPE_Q4_K] = vec_dot_q4_K_q8_K;
  k.rows_dot[GGML_TYPE_Q4_K] = rows_dot_q4_K_q8_K;
  // The Q8_0 tiles and the faster Q4_K rows take the dot instructions: with the two-step integer
  // dot the tiles took as long as the four-row dot.
  if (__builtin_cpu_supports("avx512vnni")) {
    k.tile_dot[GGML_TYPE_Q8_0] = tile_dot_q8_0_q8_0;
    k.rows_dot[GGML_TYPE_Q4_K] = rows_dot_q4_K_q8_K_vnni;
  }
  install_avx512_gemm(k.gemm);
}

}  // namespace ggml_core

#else

namespace ggml_core {

void install_avx512_kernels(MulMatKernels&) {}

}  // namespace ggml_core

#endif
