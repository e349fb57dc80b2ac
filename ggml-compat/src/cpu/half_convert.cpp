// Public half-precision and bfloat16 conversions, and the row conversions the kernels use. The
// vector versions give the same bits as the scalar ones for every input, NaNs included.
#include "ggml-compat/src/cpu/half_rows.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml.h"

using namespace ggml_core;

namespace {

// The caller passes `i`, the count of elements already converted, so the same loop does a whole
// row from 0 or just the tail that a vector loop left. When `i` equals `n` it does nothing.
void half_to_float_portable(const uint16_t* x, float* y, int64_t n, int64_t i) {
  for (; i < n; ++i) {
    y[i] = half_to_float(load_unaligned(x + i));
  }
}

void float_to_half_portable(const float* x, uint16_t* y, int64_t n, int64_t i) {
  for (; i < n; ++i) {
    store_unaligned(y + i, float_to_half(x[i]));
  }
}

void bf16_to_float_portable(const uint16_t* x, float* y, int64_t n, int64_t i) {
  for (; i < n; ++i) {
    y[i] = bf16_to_float(load_unaligned(x + i));
  }
}

void float_to_bf16_portable(const float* x, uint16_t* y, int64_t n, int64_t i) {
  for (; i < n; ++i) {
    store_unaligned(y + i, float_to_bf16(x[i]));
  }
}

#if GGML_VEC_X86

// Converts whole groups of eight and returns how many elements are done. For n = 20 it returns 16,
// and the caller must convert the last 4.
GGML_TARGET_AVX2 int64_t half_to_float_avx2(const uint16_t* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, vec::load_half8(x + i));
  }
  return i;
}

GGML_TARGET_AVX2 int64_t float_to_half_avx2(const float* x, uint16_t* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    vec::store_half8(y + i, _mm256_loadu_ps(x + i));
  }
  return i;
}

GGML_TARGET_AVX512 void half_to_float_avx512(const uint16_t* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(y + i, vec::load_half16(x + i));
  }
  // The tail goes through masked loads and stores, so nothing past element n - 1 is read or
  // written and no scalar loop has to follow. For n = 20, i is 16 and the mask covers 4 lanes.
  if (i < n) {
    const __mmask16 m = vec::tail_mask(n - i);
    _mm512_mask_storeu_ps(y + i, m, vec::load_half16_masked(x + i, m));
  }
}

GGML_TARGET_AVX512 void float_to_half_avx512(const float* x, uint16_t* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    vec::store_half16(y + i, _mm512_loadu_ps(x + i));
  }
  if (i < n) {
    const __mmask16 m = vec::tail_mask(n - i);
    vec::store_half16_masked(y + i, m, _mm512_maskz_loadu_ps(m, x + i));
  }
}

GGML_TARGET_AVX2 int64_t bf16_to_float_avx2(const uint16_t* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // A bfloat16 is the upper half of a float's bits, so widening to 32 bits and shifting left by
    // 16 is exact: 0x3f80 becomes 0x3f800000, which is 1.0.
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), _mm256_slli_epi32(h, 16));
  }
  return i;
}

GGML_TARGET_AVX2 int64_t float_to_bf16_avx2(const float* x, uint16_t* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    // The lowest bit that survives the shift decides ties, which go to the even result. 0x3f808000
    // has lsb 0 and gives 0x3f80, while 0x3f818000 has lsb 1, carries, and gives 0x3f82. The
    // largest finite float, 0x7f7fffff, carries into infinity, 0x7f80.
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i rounded =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7fff)), lsb), 16);
    // With the sign cleared, the signed compare orders the bit patterns correctly. Infinity is
    // exactly 0x7f800000, so it is not counted as NaN and passes through the rounding unchanged.
    const __m256i magnitude = _mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff));
    const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000));
    // NaNs skip the rounding, whose carry could run into the sign: 0x7fffffff would come out as
    // 0x8000, negative zero. Setting bit 64 keeps the result a NaN even if the payload was only in
    // the dropped bits: 0x7f800001 gives 0x7fc0, not infinity.
    const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(64));
    const __m256i r = _mm256_blendv_epi8(rounded, quiet, nan);
    // 32-bit lanes hold values below 65536, so packing with unsigned saturation keeps them
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), packed);
  }
  return i;
}

#endif

}  // namespace

namespace ggml_core {

void half_to_float_row(const uint16_t* x, float* y, int64_t n) {
#if GGML_VEC_X86
  const VecLevel level = vec_level_active();
  if (level >= kVecAvx512) {
    half_to_float_avx512(x, y, n);
    return;
  }
  if (level >= kVecAvx2) {
    // The vector call is an argument, so it finishes before the portable loop starts, and its
    // return value is where that loop resumes.
    half_to_float_portable(x, y, n, half_to_float_avx2(x, y, n));
    return;
  }
#endif
  half_to_float_portable(x, y, n, 0);
}

void float_to_half_row(const float* x, uint16_t* y, int64_t n) {
#if GGML_VEC_X86
  const VecLevel level = vec_level_active();
  if (level >= kVecAvx512) {
    float_to_half_avx512(x, y, n);
    return;
  }
  if (level >= kVecAvx2) {
    float_to_half_portable(x, y, n, float_to_half_avx2(x, y, n));
    return;
  }
#endif
  float_to_half_portable(x, y, n, 0);
}

void bf16_to_float_row(const uint16_t* x, float* y, int64_t n) {
#if GGML_VEC_X86
  // There is no separate AVX-512 version here, so that level takes the AVX2 path as well.
  if (vec_level_active() >= kVecAvx2) {
    bf16_to_float_portable(x, y, n, bf16_to_float_avx2(x, y, n));
    return;
  }
#endif
  bf16_to_float_portable(x, y, n, 0);
}

void float_to_bf16_row(const float* x, uint16_t* y, int64_t n) {
#if GGML_VEC_X86
  if (vec_level_active() >= kVecAvx2) {
    float_to_bf16_portable(x, y, n, float_to_bf16_avx2(x, y, n));
    return;
  }
#endif
  float_to_bf16_portable(x, y, n, 0);
}

}  // namespace ggml_core

extern "C" {

float ggml_fp16_to_fp32(ggml_fp16_t x) { return half_to_float(x); }

ggml_fp16_t ggml_fp32_to_fp16(float x) { return float_to_half(x); }

void ggml_fp16_to_fp32_row(const ggml_fp16_t* x, float* y, int64_t n) { half_to_float_row(x, y, n); }

void ggml_fp32_to_fp16_row(const float* x, ggml_fp16_t* y, int64_t n) { float_to_half_row(x, y, n); }

ggml_bf16_t ggml_fp32_to_bf16(float x) { return ggml_bf16_t{float_to_bf16(x)}; }

float ggml_bf16_to_fp32(ggml_bf16_t x) { return bf16_to_float(x.bits); }

void ggml_bf16_to_fp32_row(const ggml_bf16_t* x, float* y, int64_t n) {
  // The row code steps through the array as plain 16-bit values, so the cast holds only while the
  // struct is exactly that size. The cast in ggml_fp32_to_bf16_row depends on the same fact.
  static_assert(sizeof(ggml_bf16_t) == sizeof(uint16_t));
  bf16_to_float_row(reinterpret_cast<const uint16_t*>(x), y, n);
}

// Converts one element at a time whatever the active vector level.
void ggml_fp32_to_bf16_row_ref(const float* x, ggml_bf16_t* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    y[i].bits = float_to_bf16(x[i]);
  }
}

void ggml_fp32_to_bf16_row(const float* x, ggml_bf16_t* y, int64_t n) {
  float_to_bf16_row(x, reinterpret_cast<uint16_t*>(y), n);
}

}  // extern "C"
