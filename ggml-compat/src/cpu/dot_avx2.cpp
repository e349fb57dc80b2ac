// AVX2 + FMA + F16C kernels: float dots, the activation quantisers (bit for bit the portable
// ones: same multiplier, same rounding to nearest even) and the quantised dots. The 32-element
// block dots keep float partial sums per vector lane; the super-block dots form the same integer
// sums as the portable code and combine them in the same float order, so they agree exactly.
// Every function carries the target attribute; the file is built without any -m flag so nothing
// here runs unless the processor check picked this family.
#include "ggml-compat/src/cpu/dot_float_chains.h"
#include "ggml-compat/src/cpu/half_rows.h"
#include "ggml-compat/src/cpu/mm_kernels.h"
#include "ggml-compat/src/cpu/q4_k_rows_step.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/quants.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#define TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace ggml_core {

namespace {

TARGET_AVX2 float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

TARGET_AVX2 int hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

TARGET_AVX2 float half_at(const uint8_t* p) { return _cvtsh_ss(load_u16(p)); }

TARGET_AVX2 __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// ---- float dots ----

TARGET_AVX2 void vec_dot_f32(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  using namespace chains;
  *s = dot8<float, float, load8_f32, load8_f32, plain, plain>(n, static_cast<const float*>(x),
                                                              static_cast<const float*>(y));
}

TARGET_AVX2 void vec_dot_f16(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  using namespace chains;
  *s = dot8<uint16_t, uint16_t, widen8_f16, widen8_f16, half_to_float, half_to_float>(
      n, static_cast<const uint16_t*>(x), static_cast<const uint16_t*>(y));
}

TARGET_AVX2 void vec_dot_bf16(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  using namespace chains;
  *s = dot8<uint16_t, uint16_t, widen8_bf16, widen8_bf16, bf16_to_float, bf16_to_float>(
      n, static_cast<const uint16_t*>(x), static_cast<const uint16_t*>(y));
}

TARGET_AVX2 void rows_dot_f16(int n, float* s, const void* x, size_t bx, const void* y, int nr) {
  using namespace chains;
  rows_dot8_widened_y<widen8_f16, half_to_float, widen8_f16, half_to_float>(n, s, x, bx,
                                                                            static_cast<const uint16_t*>(y), nr);
}

TARGET_AVX2 void rows_dot_bf16(int n, float* s, const void* x, size_t bx, const void* y, int nr) {
  using namespace chains;
  rows_dot8_widened_y<widen8_bf16, bf16_to_float, widen8_bf16, bf16_to_float>(n, s, x, bx,
                                                                              static_cast<const uint16_t*>(y), nr);
}

// ---- row conversions for the GEMM packing ----

TARGET_AVX2 void widen_f16_row(const void* src, float* dst, int64_t n) {
  const auto* x = static_cast<const uint16_t*>(src);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, chains::widen8_f16(x + i));
  }
  for (; i < n; ++i) {
    dst[i] = half_to_float(load_unaligned(x + i));
  }
}

TARGET_AVX2 void widen_bf16_row(const void* src, float* dst, int64_t n) {
  const auto* x = static_cast<const uint16_t*>(src);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(dst + i, chains::widen8_bf16(x + i));
  }
  for (; i < n; ++i) {
    dst[i] = bf16_to_float(load_unaligned(x + i));
  }
}

// Round to nearest even like float_to_half; NaNs may keep a different payload, which no product
// can tell apart.
TARGET_AVX2 void round_f16_row(const float* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) {
    dst[i] = half_to_float(float_to_half(src[i]));
  }
}

TARGET_AVX2 void round_bf16_row(const float* src, float* dst, int64_t n) {
  const __m256i keep_high = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
  const __m256i quiet = _mm256_set1_epi32(0x00400000);
  const __m256i half_ulp = _mm256_set1_epi32(0x7fff);
  const __m256i one = _mm256_set1_epi32(1);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(src + i);
    const __m256i u = _mm256_castps_si256(x);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), one);
    const __m256i rounded = _mm256_and_si256(_mm256_add_epi32(u, _mm256_add_epi32(half_ulp, odd)), keep_high);
    const __m256i nan = _mm256_and_si256(_mm256_or_si256(u, quiet), keep_high);
    const __m256 is_nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    _mm256_storeu_ps(dst + i, _mm256_blendv_ps(_mm256_castsi256_ps(rounded), _mm256_castsi256_ps(nan), is_nan));
  }
  for (; i < n; ++i) {
    dst[i] = bf16_to_float(float_to_bf16(src[i]));
  }
}

// ---- activation quantisers ----

// |x| for 8 floats.
TARGET_AVX2 __m256 abs8(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// Largest lane; NaN lanes never win, as with the portable comparisons.
TARGET_AVX2 float hmax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
  m = _mm_max_ps(_mm_movehl_ps(m, m), m);
  m = _mm_max_ss(_mm_movehdup_ps(m), m);
  return _mm_cvtss_f32(m);
}

// 32 int32 lanes (four vectors in element order) to 32 int8, saturating.
TARGET_AVX2 __m256i pack_to_bytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_packs_epi32(a, b);
  const __m256i cd = _mm256_packs_epi32(c, d);
  const __m256i bytes = _mm256_packs_epi16(ab, cd);
  // packs works within 128-bit halves; put the 4-byte groups back in element order
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

TARGET_AVX2 void quantize_q8(const float* x, uint8_t* out, int64_t k, bool with_sum) {
  const size_t block_bytes = with_sum ? kQ8_1Bytes : kQ8_0Bytes;
  const int qs_offset = with_sum ? 4 : 2;
  for (int64_t b = 0; b < k / kQK; ++b, x += kQK, out += block_bytes) {
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int u = 0; u < 4; ++u) {
      v[u] = _mm256_loadu_ps(x + 8 * u);
      amax = _mm256_max_ps(abs8(v[u]), amax);
    }
    const float max_abs = hmax(amax);
    const float d = max_abs / 127.0f;
    const __m256 id = _mm256_set1_ps(max_abs != 0.0f ? 127.0f / max_abs : 0.0f);
    __m256i q[4];
    for (int u = 0; u < 4; ++u) {
      q[u] = _mm256_cvtps_epi32(_mm256_mul_ps(v[u], id));  // nearest even
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + qs_offset), pack_to_bytes(q[0], q[1], q[2], q[3]));
    store_half(out, d);
    if (with_sum) {
      const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]));
      store_half(out + 2, d * static_cast<float>(hsum(sum)));
    }
  }
}

TARGET_AVX2 void quantize_row_q8_0(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  quantize_q8(x, static_cast<uint8_t*>(y), k, false);
}

TARGET_AVX2 void quantize_row_q8_1(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  quantize_q8(x, static_cast<uint8_t*>(y), k, true);
}

TARGET_AVX2 void quantize_row_q8_K(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQKK; ++b, x += kQKK, out += kQ8_KBytes) {
    __m256 amax = _mm256_setzero_ps();
    for (int e = 0; e < kQKK; e += 8) {
      amax = _mm256_max_ps(abs8(_mm256_loadu_ps(x + e)), amax);
    }
    const float max_abs = hmax(amax);
    std::memset(out, 0, kQ8_KBytes);
    if (max_abs == 0.0f) {
      continue;  // d = 0 and all quants 0
    }
    // the first element of that magnitude gives the sign, as in the portable search
    float max = 0.0f;
    for (int e = 0; e < kQKK; ++e) {
      if (std::fabs(x[e]) == max_abs) {
        max = x[e];
        break;
      }
    }
    const float iscale = -127.0f / max;
    const __m256 vscale = _mm256_set1_ps(iscale);
    const __m256i top = _mm256_set1_epi32(127);
    int16_t bsums[16];
    for (int e = 0; e < kQKK; e += 32) {
      __m256i q[4];
      for (int u = 0; u < 4; ++u) {
        q[u] = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(vscale, _mm256_loadu_ps(x + e + 8 * u))), top);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 + e), pack_to_bytes(q[0], q[1], q[2], q[3]));
      bsums[e / 16] = static_cast<int16_t>(hsum(_mm256_add_epi32(q[0], q[1])));
      bsums[e / 16 + 1] = static_cast<int16_t>(hsum(_mm256_add_epi32(q[2], q[3])));
    }
    const float d = 1.0f / iscale;
    std::memcpy(out, &d, sizeof d);
    for (int g = 0; g < 16; ++g) {
      store_u16(out + 260 + 2 * g, static_cast<uint16_t>(bsums[g]));
    }
  }
}

// ---- 32-element block dots ----

// Sum of signed x[j]*y[j] over 32 bytes, as 8 int32 lanes.
TARGET_AVX2 __m256i dot_s8(__m256i x, __m256i y) {
  const __m256i ax = _mm256_sign_epi8(x, x);
  const __m256i sy = _mm256_sign_epi8(y, x);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(ax, sy), _mm256_set1_epi16(1));
}

// Sum of unsigned x[j] * signed y[j] over 32 bytes, as 8 int32 lanes.
TARGET_AVX2 __m256i dot_u8_s8(__m256i x, __m256i y) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(x, y), _mm256_set1_epi16(1));
}

// The 16 packed nibbles of a block: low nibbles for elements 0..15, high ones for 16..31.
TARGET_AVX2 __m256i unpack_nibbles(const uint8_t* p) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i mask = _mm_set1_epi8(15);
  const __m128i lo = _mm_and_si128(packed, mask);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), mask);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// 0x10 in byte j where bit j of the little-endian 32-bit field at p is set.
TARGET_AVX2 __m256i fifth_bits(const uint8_t* p) {
  uint32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  // byte j takes byte j/8 of the field, then keeps bit j%8
  const __m256i spread =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                          _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
  const __m256i select = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, select), select);
  return _mm256_and_si256(set, _mm256_set1_epi8(0x10));
}

TARGET_AVX2 void vec_dot_q4_0_q8_0(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  __m256 acc = _mm256_setzero_ps();
  for (int b = 0; b < n / kQK; ++b, x += kQ4_0Bytes, y += kQ8_0Bytes) {
    const __m256i qx = _mm256_sub_epi8(unpack_nibbles(x + 2), _mm256_set1_epi8(8));
    const __m256i sums = dot_s8(qx, load32(y + 2));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(half_at(x) * half_at(y)), _mm256_cvtepi32_ps(sums), acc);
  }
  *s = hsum(acc);
}

TARGET_AVX2 void vec_dot_q4_1_q8_1(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  __m256 acc = _mm256_setzero_ps();
  float mins = 0.0f;
  for (int b = 0; b < n / kQK; ++b, x += kQ4_1Bytes, y += kQ8_1Bytes) {
    const __m256i sums = dot_u8_s8(unpack_nibbles(x + 4), load32(y + 4));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(half_at(x) * half_at(y)), _mm256_cvtepi32_ps(sums), acc);
    mins += half_at(x + 2) * half_at(y + 2);
  }
  *s = hsum(acc) + mins;
}

TARGET_AVX2 void vec_dot_q5_0_q8_0(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  __m256 acc = _mm256_setzero_ps();
  for (int b = 0; b < n / kQK; ++b, x += kQ5_0Bytes, y += kQ8_0Bytes) {
    const __m256i q = _mm256_or_si256(unpack_nibbles(x + 6), fifth_bits(x + 2));
    const __m256i sums = dot_s8(_mm256_sub_epi8(q, _mm256_set1_epi8(16)), load32(y + 2));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(half_at(x) * half_at(y)), _mm256_cvtepi32_ps(sums), acc);
  }
  *s = hsum(acc);
}

TARGET_AVX2 void vec_dot_q5_1_q8_1(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  __m256 acc = _mm256_setzero_ps();
  float mins = 0.0f;
  for (int b = 0; b < n / kQK; ++b, x += kQ5_1Bytes, y += kQ8_1Bytes) {
    const __m256i q = _mm256_or_si256(unpack_nibbles(x + 8), fifth_bits(x + 4));
    const __m256i sums = dot_u8_s8(q, load32(y + 4));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(half_at(x) * half_at(y)), _mm256_cvtepi32_ps(sums), acc);
    mins += half_at(x + 2) * half_at(y + 2);
  }
  *s = hsum(acc) + mins;
}

TARGET_AVX2 void vec_dot_q8_0_q8_0(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  const int blocks = n / kQK;
  int b = 0;
  for (; b + 2 <= blocks; b += 2, x += 2 * kQ8_0Bytes, y += 2 * kQ8_0Bytes) {
    const __m256i s0 = dot_s8(load32(x + 2), load32(y + 2));
    const __m256i s1 = dot_s8(load32(x + kQ8_0Bytes + 2), load32(y + kQ8_0Bytes + 2));
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(x) * half_at(y)), _mm256_cvtepi32_ps(s0), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(x + kQ8_0Bytes) * half_at(y + kQ8_0Bytes)), _mm256_cvtepi32_ps(s1),
                           acc1);
  }
  for (; b < blocks; ++b, x += kQ8_0Bytes, y += kQ8_0Bytes) {
    const __m256i s0 = dot_s8(load32(x + 2), load32(y + 2));
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(half_at(x) * half_at(y)), _mm256_cvtepi32_ps(s0), acc0);
  }
  *s = hsum(_mm256_add_ps(acc0, acc1));
}

// Four weight rows at a time against one activation row, each row with the chains and order of
// vec_dot_q8_0_q8_0: the activation blocks and their scales are loaded once for all four.
TARGET_AVX2 void rows_dot_q8_0_q8_0(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  const int blocks = n / kQK;
  int r = 0;
  for (; r + 4 <= nr; r += 4) {
    const uint8_t* xr = x + static_cast<size_t>(r) * bx;
    __m256 acc0[4], acc1[4];
    for (int i = 0; i < 4; ++i) {
      acc0[i] = _mm256_setzero_ps();
      acc1[i] = _mm256_setzero_ps();
    }
    int b = 0;
    for (; b + 2 <= blocks; b += 2) {
      const uint8_t* yb = y + static_cast<size_t>(b) * kQ8_0Bytes;
      const __m256i y0 = load32(yb + 2);
      const __m256i y1 = load32(yb + kQ8_0Bytes + 2);
      const float dy0 = half_at(yb);
      const float dy1 = half_at(yb + kQ8_0Bytes);
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const uint8_t* xb = xr + static_cast<size_t>(i) * bx + static_cast<size_t>(b) * kQ8_0Bytes;
        const __m256i s0 = dot_s8(load32(xb + 2), y0);
        const __m256i s1 = dot_s8(load32(xb + kQ8_0Bytes + 2), y1);
        acc0[i] = _mm256_fmadd_ps(_mm256_set1_ps(half_at(xb) * dy0), _mm256_cvtepi32_ps(s0), acc0[i]);
        acc1[i] = _mm256_fmadd_ps(_mm256_set1_ps(half_at(xb + kQ8_0Bytes) * dy1), _mm256_cvtepi32_ps(s1), acc1[i]);
      }
    }
    for (int i = 0; i < 4; ++i) {
      if (b < blocks) {
        const uint8_t* yb = y + static_cast<size_t>(b) * kQ8_0Bytes;
        const uint8_t* xb = xr + static_cast<size_t>(i) * bx + static_cast<size_t>(b) * kQ8_0Bytes;
        const __m256i s0 = dot_s8(load32(xb + 2), load32(yb + 2));
        acc0[i] = _mm256_fmadd_ps(_mm256_set1_ps(half_at(xb) * half_at(yb)), _mm256_cvtepi32_ps(s0), acc0[i]);
      }
      s[r + i] = hsum(_mm256_add_ps(acc0[i], acc1[i]));
    }
  }
  for (; r < nr; ++r) {
    vec_dot_q8_0_q8_0(n, s + r, 0, x + static_cast<size_t>(r) * bx, 0, vy, 0, 1);
  }
}

// ---- super-block dots against Q8_K ----
//
// Each type unpacks its quants as unsigned bytes u = q + offset, 32 elements at a time (elements
// 32v..32v+31 belong to groups 2v and 2v+1 of 16). Then
//   isum = sum_g scale_g * sum_{e in g} u_e * y_e  -  offset * sum_g scale_g * bsum_g
// which is exactly the portable integer sum; msum = sum_g min_g * bsum_g.

struct SuperBlock {
  alignas(32) int16_t scale[16];
  alignas(32) int16_t min[16];  // zero for the signed types
  int offset;                   // what was added to the quants to make them unsigned
  float d;
  float dmin;
};

// The 16-bit scales of groups 2v (low half) and 2v+1 (high half), each repeated over its half.
TARGET_AVX2 __m256i pair_scales(__m256i scales, int v) {
  const __m256i pair = _mm256_permutevar8x32_epi32(scales, _mm256_set1_epi32(v));
  const __m256i spread =
      _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3);
  return _mm256_shuffle_epi8(pair, spread);
}

// sum_g c_g * bsum_g for the 16 group sums of a Q8_K block.
TARGET_AVX2 int weighted_bsums(const int16_t* c, const uint8_t* q8k) {
  const __m256i bsums = load32(q8k + 260);
  return hsum(_mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(c)), bsums));
}

// Unpackers: fill the scales and write the 8 vectors of unsigned quants.
TARGET_AVX2 void unpack_q2_K_u8(const uint8_t* x, SuperBlock& sb, __m256i* u) {
  for (int g = 0; g < 16; ++g) {
    sb.scale[g] = static_cast<int16_t>(x[g] & 15);
    sb.min[g] = static_cast<int16_t>(x[g] >> 4);
  }
  sb.offset = 0;
  sb.d = half_at(x + 80);
  sb.dmin = half_at(x + 82);
  const __m256i three = _mm256_set1_epi8(3);
  for (int h = 0; h < 2; ++h) {
    __m256i v = load32(x + 16 + 32 * h);
    for (int s = 0; s < 4; ++s) {
      u[4 * h + s] = _mm256_and_si256(v, three);
      v = _mm256_srli_epi16(v, 2);
    }
  }
}

TARGET_AVX2 void unpack_q3_K_u8(const uint8_t* x, SuperBlock& sb, __m256i* u) {
  const uint8_t* scales = x + 96;
  for (int j = 0; j < 16; ++j) {
    const int low4 = j < 8 ? scales[j] & 15 : scales[j - 8] >> 4;
    const int high2 = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    sb.scale[j] = static_cast<int16_t>((low4 | (high2 << 4)) - 32);
    sb.min[j] = 0;
  }
  sb.offset = 4;
  sb.d = half_at(x + 108);
  sb.dmin = 0.0f;
  const __m256i three = _mm256_set1_epi8(3);
  const __m256i one = _mm256_set1_epi8(1);
  __m256i hmask = load32(x);  // bit 4h+s of byte l is the high bit of element 128h+32s+l
  for (int h = 0; h < 2; ++h) {
    __m256i v = load32(x + 32 + 32 * h);
    for (int s = 0; s < 4; ++s) {
      const __m256i high = _mm256_slli_epi16(_mm256_and_si256(hmask, one), 2);
      u[4 * h + s] = _mm256_or_si256(_mm256_and_si256(v, three), high);
      v = _mm256_srli_epi16(v, 2);
      hmask = _mm256_srli_epi16(hmask, 1);
    }
  }
}

void k4_scale_min(const uint8_t* scales, int j, int& sc, int& m) {
  if (j < 4) {
    sc = scales[j] & 63;
    m = scales[j + 4] & 63;
  } else {
    sc = (scales[j + 4] & 15) | ((scales[j - 4] >> 6) << 4);
    m = (scales[j + 4] >> 4) | ((scales[j] >> 6) << 4);
  }
}

void k4_scales(const uint8_t* x, SuperBlock& sb) {
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    k4_scale_min(x + 4, j, sc, m);
    sb.scale[2 * j] = sb.scale[2 * j + 1] = static_cast<int16_t>(sc);
    sb.min[2 * j] = sb.min[2 * j + 1] = static_cast<int16_t>(m);
  }
}

TARGET_AVX2 void unpack_q5_K_u8(const uint8_t* x, SuperBlock& sb, __m256i* u) {
  k4_scales(x, sb);
  sb.offset = 0;
  sb.d = half_at(x);
  sb.dmin = half_at(x + 2);
  const __m256i low = _mm256_set1_epi8(15);
  const __m256i one = _mm256_set1_epi8(1);
  __m256i qh = load32(x + 16);  // bits 2c and 2c+1 of byte l: fifth bits of chunk c
  for (int c = 0; c < 4; ++c) {
    const __m256i v = load32(x + 48 + 32 * c);
    const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(qh, one), 4);
    const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 1), one), 4);
    u[2 * c] = _mm256_or_si256(_mm256_and_si256(v, low), h0);
    u[2 * c + 1] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 4), low), h1);
    qh = _mm256_srli_epi16(qh, 2);
  }
}

TARGET_AVX2 void unpack_q6_K_u8(const uint8_t* x, SuperBlock& sb, __m256i* u) {
  for (int g = 0; g < 16; ++g) {
    sb.scale[g] = static_cast<int8_t>(x[192 + g]);
    sb.min[g] = 0;
  }
  sb.offset = 32;
  sb.d = half_at(x + 208);
  sb.dmin = 0.0f;
  const __m256i low = _mm256_set1_epi8(15);
  const __m256i three = _mm256_set1_epi8(3);
  for (int h = 0; h < 2; ++h) {
    const __m256i l0 = load32(x + 64 * h);
    const __m256i l1 = load32(x + 64 * h + 32);
    const __m256i hv = load32(x + 128 + 32 * h);
    const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(hv, three), 4);
    const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hv, 2), three), 4);
    const __m256i h2 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hv, 4), three), 4);
    const __m256i h3 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hv, 6), three), 4);
    u[4 * h] = _mm256_or_si256(_mm256_and_si256(l0, low), h0);
    u[4 * h + 1] = _mm256_or_si256(_mm256_and_si256(l1, low), h1);
    u[4 * h + 2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), low), h2);
    u[4 * h + 3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), low), h3);
  }
}

using UnpackU8 = void (*)(const uint8_t*, SuperBlock&, __m256i*);

template <UnpackU8 Unpack, size_t BlockBytes>
TARGET_AVX2 void vec_dot_k_q8_K(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  SuperBlock sb;
  __m256i u[8];
  float sumf = 0.0f;
  for (int b = 0; b < n / kQKK; ++b, x += BlockBytes, y += kQ8_KBytes) {
    Unpack(x, sb, u);
    const __m256i scales = _mm256_load_si256(reinterpret_cast<const __m256i*>(sb.scale));
    __m256i acc = _mm256_setzero_si256();
    for (int v = 0; v < 8; ++v) {
      const __m256i products = _mm256_maddubs_epi16(u[v], load32(y + 4 + 32 * v));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(products, pair_scales(scales, v)));
    }
    int isum = hsum(acc);
    if (sb.offset != 0) {
      isum -= sb.offset * weighted_bsums(sb.scale, y);
    }
    const int msum = sb.offset == 0 ? weighted_bsums(sb.min, y) : 0;  // signed types have no mins
    float d_a;
    std::memcpy(&d_a, y, sizeof d_a);
    sumf += (d_a * sb.d) * static_cast<float>(isum) - (d_a * sb.dmin) * static_cast<float>(msum);
  }
  *s = sumf;
}

// Q4_K on its own: one scale per 32 quants, so each vector takes a single broadcast scale, and the
// 6-bit scales and mins come out of the 12 packed bytes with a few word operations. One
// super-block's integer sums before the horizontal step: isum is the sum of acc's lanes, msum (the
// mins against the group sums) that of msums'.
struct Q4KSums {
  __m256i acc, msums;
};

TARGET_AVX2 inline __attribute__((always_inline)) Q4KSums q4_K_sums(const uint8_t* x, const uint8_t* y) {
  const __m256i low = _mm256_set1_epi8(15);
  uint32_t w[3];
  std::memcpy(w, x + 4, sizeof w);
  const uint32_t sc_lo = w[0] & 0x3f3f3f3fu;
  const uint32_t m_lo = w[1] & 0x3f3f3f3fu;
  const uint32_t sc_hi = (w[2] & 0x0f0f0f0fu) | (((w[0] >> 6) & 0x03030303u) << 4);
  const uint32_t m_hi = ((w[2] >> 4) & 0x0f0f0f0fu) | (((w[1] >> 6) & 0x03030303u) << 4);
  const __m128i packed =
      _mm_setr_epi32(static_cast<int>(sc_lo), static_cast<int>(sc_hi), static_cast<int>(m_lo), static_cast<int>(m_hi));
  const __m256i scales = _mm256_broadcastsi128_si256(_mm_cvtepu8_epi16(packed));
  const __m128i mins8 = _mm_cvtepu8_epi16(_mm_srli_si128(packed, 8));
  const __m256i mins = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(mins8, mins8)),
                                               _mm_unpackhi_epi16(mins8, mins8), 1);
  __m256i acc = _mm256_setzero_si256();
  for (int c = 0; c < 4; ++c) {
    const __m256i v = load32(x + 16 + 32 * c);
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_and_si256(v, low), load32(y + 4 + 64 * c));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    const __m256i p1 = _mm256_maddubs_epi16(high, load32(y + 36 + 64 * c));
    // 16-bit lane 2c (then 2c+1) of the scales, repeated
    const __m256i sc0 = _mm256_shuffle_epi8(scales, _mm256_set1_epi16(static_cast<short>(0x0100 + 0x0404 * c)));
    const __m256i sc1 = _mm256_shuffle_epi8(scales, _mm256_set1_epi16(static_cast<short>(0x0302 + 0x0404 * c)));
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(p0, sc0), _mm256_madd_epi16(p1, sc1)));
  }
  return Q4KSums{acc, _mm256_madd_epi16(mins, load32(y + 260))};
}

TARGET_AVX2 void vec_dot_q4_K_q8_K(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  float sumf = 0.0f;
  for (int b = 0; b < n / kQKK; ++b, x += kQ4_KBytes, y += kQ8_KBytes) {
    const auto [acc, msums] = q4_K_sums(x, y);
    // both sums at once: lanes 0 and 1 of the reduced vector
    __m256i both = _mm256_hadd_epi32(acc, msums);
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    half = _mm_hadd_epi32(half, half);
    const int isum = _mm_cvtsi128_si32(half);
    const int msum = _mm_extract_epi32(half, 1);
    float d_a;
    std::memcpy(&d_a, y, sizeof d_a);
    sumf += (d_a * half_at(x)) * static_cast<float>(isum) - (d_a * half_at(x + 2)) * static_cast<float>(msum);
  }
  *s = sumf;
}

// Four weight rows at a time against one activation row: the horizontal sums of the four rows
// share their steps and the float step runs in four lanes, each lane doing the float operations of
// vec_dot_q4_K_q8_K in its order on the same exact integer sums, so every row gets its bits.
TARGET_AVX2 void rows_dot_q4_K_q8_K(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  const int blocks = n / kQKK;
  int r = 0;
  for (; r + 4 <= nr; r += 4) {
    const uint8_t* xr = x + static_cast<size_t>(r) * bx;
    __m128 sumf = _mm_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
      const uint8_t* yb = y + static_cast<size_t>(b) * kQ8_KBytes;
      const uint8_t* xb = xr + static_cast<size_t>(b) * kQ4_KBytes;
      const Q4KSums s0 = q4_K_sums(xb, yb);
      const Q4KSums s1 = q4_K_sums(xb + bx, yb);
      const Q4KSums s2 = q4_K_sums(xb + 2 * bx, yb);
      const Q4KSums s3 = q4_K_sums(xb + 3 * bx, yb);
      sumf = q4_k_rows::add_block(sumf, xb, bx, yb, {s0.acc, s1.acc, s2.acc, s3.acc},
                                  {s0.msums, s1.msums, s2.msums, s3.msums});
    }
    _mm_storeu_ps(s + r, sumf);
  }
  for (; r < nr; ++r) {
    vec_dot_q4_K_q8_K(n, s + r, 0, x + static_cast<size_t>(r) * bx, 0, vy, 0, 1);
  }
}

}  // namespace

void install_avx2_kernels(MulMatKernels& k) {
  k.vec_dot[GGML_TYPE_F32] = vec_dot_f32;
  k.vec_dot[GGML_TYPE_F16] = vec_dot_f16;
  k.vec_dot[GGML_TYPE_BF16] = vec_dot_bf16;
  k.rows_dot[GGML_TYPE_F16] = rows_dot_f16;
  k.rows_dot[GGML_TYPE_BF16] = rows_dot_bf16;
  k.vec_dot[GGML_TYPE_Q4_0] = vec_dot_q4_0_q8_0;
  k.vec_dot[GGML_TYPE_Q4_1] = vec_dot_q4_1_q8_1;
  k.vec_dot[GGML_TYPE_Q5_0] = vec_dot_q5_0_q8_0;
  k.vec_dot[GGML_TYPE_Q5_1] = vec_dot_q5_1_q8_1;
  k.vec_dot[GGML_TYPE_Q8_0] = vec_dot_q8_0_q8_0;
  k.rows_dot[GGML_TYPE_Q8_0] = rows_dot_q8_0_q8_0;
  k.rows_dot_mat_vec_min_threads[GGML_TYPE_Q8_0] = kQ8_0RowsDotMatVecMinThreads;
  k.vec_dot[GGML_TYPE_Q2_K] = vec_dot_k_q8_K<unpack_q2_K_u8, kQ2_KBytes>;
  k.vec_dot[GGML_TYPE_Q3_K] = vec_dot_k_q8_K<unpack_q3_K_u8, kQ3_KBytes>;
  k.vec_dot[GGML_TYPE_Q4_K] = vec_dot_q4_K_q8_K;
  k.rows_dot[GGML_TYPE_Q4_K] = rows_dot_q4_K_q8_K;
  k.vec_dot[GGML_TYPE_Q5_K] = vec_dot_k_q8_K<unpack_q5_K_u8, kQ5_KBytes>;
  k.vec_dot[GGML_TYPE_Q6_K] = vec_dot_k_q8_K<unpack_q6_K_u8, kQ6_KBytes>;
  k.quantize[GGML_TYPE_Q8_0] = quantize_row_q8_0;
  k.quantize[GGML_TYPE_Q8_1] = quantize_row_q8_1;
  k.quantize[GGML_TYPE_Q8_K] = quantize_row_q8_K;
  k.gemm.widen_f16 = widen_f16_row;
  k.gemm.widen_bf16 = widen_bf16_row;
  k.gemm.round_f16 = round_f16_row;
  k.gemm.round_bf16 = round_bf16_row;
  install_avx2_gemm(k.gemm);
}

}  // namespace ggml_core

#else

namespace ggml_core {

void install_avx2_kernels(MulMatKernels&) {}

}  // namespace ggml_core

#endif
