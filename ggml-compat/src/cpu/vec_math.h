// Vector building blocks shared by the kernels: exp, half-precision conversions and reductions,
// one version per vector family. Each function carries its target, so the library itself is built
// for the baseline processor and these run only after the run-time check in vec_level.h.
#pragma once

#include "ggml-compat/src/cpu/vec_level.h"

#include <cstdint>

#if GGML_VEC_X86
// g++ 12 warns about the deliberately undefined lanes inside its own AVX-512 intrinsics (bug 105593)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

namespace ggml_core::vec {

// Constants of exp: x = n ln 2 + r with ln 2 split in two for an exact n ln 2, then
// e^r = 1 + r + r^2 P(r) on |r| <= ln(2)/2, then 2^n put into the exponent field.
inline constexpr float kExpHi = 88.3762626647949f;   // above: +inf
inline constexpr float kExpLo = -87.3365478515625f;  // below: 0 (results would be subnormal)
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
inline constexpr float kExpP0 = 1.9875691500e-4f;
inline constexpr float kExpP1 = 1.3981999507e-3f;
inline constexpr float kExpP2 = 8.3334519073e-3f;
inline constexpr float kExpP3 = 4.1665795894e-2f;
inline constexpr float kExpP4 = 1.6666665459e-1f;
inline constexpr float kExpP5 = 5.0000001201e-1f;

// ---- AVX2 ----

GGML_TARGET_AVX2 inline __m256 exp8(__m256 x) {
  const __m256 n =
      _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Hi), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Lo), r);
  __m256 p = _mm256_set1_ps(kExpP0);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP5));
  const __m256 r2 = _mm256_mul_ps(r, r);
  __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, r2, r), _mm256_set1_ps(1.0f));
  // n is in [-126, 127] wherever the result is used
  const __m256 n_clamped = _mm256_max_ps(_mm256_min_ps(n, _mm256_set1_ps(127.0f)), _mm256_set1_ps(-126.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n_clamped), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
  y = _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_inff()), _mm256_cmp_ps(x, _mm256_set1_ps(kExpHi), _CMP_GT_OQ));
  y = _mm256_blendv_ps(y, _mm256_setzero_ps(), _mm256_cmp_ps(x, _mm256_set1_ps(kExpLo), _CMP_LT_OQ));
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));  // NaN stays NaN
}

GGML_TARGET_AVX2 inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

GGML_TARGET_AVX2 inline float hmax8(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

GGML_TARGET_AVX2 inline double hsum4d(__m256d v) {
  __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  s = _mm_add_sd(s, _mm_unpackhi_pd(s, s));
  return _mm_cvtsd_f64(s);
}

// Adds the eight floats of v, widened, into two double accumulators.
GGML_TARGET_AVX2 inline void add_widened8(__m256 v, __m256d& lo, __m256d& hi) {
  lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
}

// Eight halves to floats, bit for bit as half_to_float (signalling NaNs keep their quiet bit clear).
GGML_TARGET_AVX2 inline __m256 half8_to_float(__m128i h) {
  const __m256 f = _mm256_cvtph_ps(h);
  const __m256i h32 = _mm256_cvtepu16_epi32(h);
  const __m256i magnitude = _mm256_and_si256(h32, _mm256_set1_epi32(0x7fff));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7c00));
  const __m256i exact =
      _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(h32, _mm256_set1_epi32(0x8000)), 16),
                      _mm256_or_si256(_mm256_set1_epi32(0x7f800000),
                                      _mm256_slli_epi32(_mm256_and_si256(h32, _mm256_set1_epi32(0x3ff)), 13)));
  return _mm256_blendv_ps(f, _mm256_castsi256_ps(exact), _mm256_castsi256_ps(nan));
}

// Eight floats to halves, round to nearest even, NaN to sign | 0x7E00 as float_to_half.
GGML_TARGET_AVX2 inline __m128i float8_to_half(__m256 f) {
  __m128i h = _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 nan = _mm256_cmp_ps(f, f, _CMP_UNORD_Q);
  if (_mm256_movemask_ps(nan) != 0) {
    const __m256i sign = _mm256_srli_epi32(_mm256_and_si256(_mm256_castps_si256(f), _mm256_set1_epi32(INT32_MIN)), 16);
    const __m256i quiet = _mm256_or_si256(sign, _mm256_set1_epi32(0x7e00));
    const __m256i fixed = _mm256_blendv_epi8(_mm256_cvtepu16_epi32(h), quiet, _mm256_castps_si256(nan));
    h = _mm_packus_epi32(_mm256_castsi256_si128(fixed), _mm256_extracti128_si256(fixed, 1));
  }
  return h;
}

GGML_TARGET_AVX2 inline __m256 load_half8(const uint16_t* p) {
  return half8_to_float(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

GGML_TARGET_AVX2 inline void store_half8(uint16_t* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), float8_to_half(v));
}

// ---- AVX-512 ----

// The C library's expf, bit for bit, for 8 arguments in [-87, 0] (normal results), computed in
// double precision: n = round(x log2 e), r = x - n ln 2 (ln 2 in two parts), e^r by its series
// to r^9 (relative error below 1e-11), then 2^n. The library's expf is within 0.502 units in the
// last place, so where the whole interval of +-4e-10 (relative) around this value rounds to one
// float, that float is also the library's. Lanes where it does not, or whose argument lies
// outside the range or is NaN, are set in `unsure` (about 0.3 % of arguments): the caller takes
// expf for them. Checked against this system's expf for every float in [-87, 0].
inline constexpr double kLibmExpMargin = 4e-10;

GGML_TARGET_AVX512 inline __m256 exp8_libm(__m256 xf, __mmask8& unsure) {
  const __m512d x = _mm512_cvtps_pd(xf);
  const __m512d n = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(1.4426950408889634)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(0.693147180559890330187045037746429443359375), x);
  r = _mm512_fnmadd_pd(n, _mm512_set1_pd(5.4979230187083711552420206887059101e-14), r);
  // 1/k! for k = 9 down to 0
  constexpr double kInvFactorial[] = {1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                                      1.0 / 24.0,     1.0 / 6.0,     0.5,          1.0,         1.0};
  __m512d p = _mm512_set1_pd(kInvFactorial[0]);
  for (int k = 1; k < 10; ++k) {
    p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(kInvFactorial[k]));
  }
  const __m512d y = _mm512_scalef_pd(p, n);
  const __m512d margin = _mm512_set1_pd(kLibmExpMargin);
  const __m256 below = _mm512_cvtpd_ps(_mm512_fnmadd_pd(y, margin, y));
  const __m256 above = _mm512_cvtpd_ps(_mm512_fmadd_pd(y, margin, y));
  const __mmask8 in_range = _mm256_cmp_ps_mask(xf, _mm256_set1_ps(-87.0f), _CMP_GE_OQ) &
                            _mm256_cmp_ps_mask(xf, _mm256_setzero_ps(), _CMP_LE_OQ);
  unsure = static_cast<__mmask8>(~(in_range & _mm256_cmp_ps_mask(below, above, _CMP_EQ_OQ)));
  return _mm512_cvtpd_ps(y);
}

GGML_TARGET_AVX512 inline __m512 exp16(__m512 x) {
  const __m512 n =
      _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kExpP0);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP1));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP2));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP3));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP4));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP5));
  const __m512 r2 = _mm512_mul_ps(r, r);
  __m512 y = _mm512_add_ps(_mm512_fmadd_ps(p, r2, r), _mm512_set1_ps(1.0f));
  const __m512 n_clamped = _mm512_max_ps(_mm512_min_ps(n, _mm512_set1_ps(127.0f)), _mm512_set1_ps(-126.0f));
  const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n_clamped), _mm512_set1_epi32(127)), 23);
  y = _mm512_mul_ps(y, _mm512_castsi512_ps(bits));
  y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpHi), _CMP_GT_OQ),
                         _mm512_set1_ps(__builtin_inff()));
  y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLo), _CMP_LT_OQ), _mm512_setzero_ps());
  return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

GGML_TARGET_AVX512 inline __m512 half16_to_float(__m256i h) {
  const __m512 f = _mm512_cvtph_ps(h);
  const __m512i h32 = _mm512_cvtepu16_epi32(h);
  const __m512i magnitude = _mm512_and_si512(h32, _mm512_set1_epi32(0x7fff));
  const __mmask16 nan = _mm512_cmpgt_epi32_mask(magnitude, _mm512_set1_epi32(0x7c00));
  if (nan == 0) {
    return f;
  }
  const __m512i exact =
      _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(h32, _mm512_set1_epi32(0x8000)), 16),
                      _mm512_or_si512(_mm512_set1_epi32(0x7f800000),
                                      _mm512_slli_epi32(_mm512_and_si512(h32, _mm512_set1_epi32(0x3ff)), 13)));
  return _mm512_mask_mov_ps(f, nan, _mm512_castsi512_ps(exact));
}

GGML_TARGET_AVX512 inline __m256i float16_to_half(__m512 f) {
  __m256i h = _mm512_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __mmask16 nan = _mm512_cmp_ps_mask(f, f, _CMP_UNORD_Q);
  if (nan != 0) {
    const __m512i sign = _mm512_srli_epi32(_mm512_and_si512(_mm512_castps_si512(f), _mm512_set1_epi32(INT32_MIN)), 16);
    const __m256i quiet = _mm512_cvtepi32_epi16(_mm512_or_si512(sign, _mm512_set1_epi32(0x7e00)));
    h = _mm256_mask_mov_epi16(h, nan, quiet);
  }
  return h;
}

GGML_TARGET_AVX512 inline __m512 load_half16(const uint16_t* p) {
  return half16_to_float(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

GGML_TARGET_AVX512 inline __m512 load_half16_masked(const uint16_t* p, __mmask16 m) {
  return half16_to_float(_mm256_maskz_loadu_epi16(m, p));
}

GGML_TARGET_AVX512 inline void store_half16(uint16_t* p, __m512 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), float16_to_half(v));
}

GGML_TARGET_AVX512 inline void store_half16_masked(uint16_t* p, __mmask16 m, __m512 v) {
  _mm256_mask_storeu_epi16(p, m, float16_to_half(v));
}

// Adds the sixteen floats of v, widened, into two double accumulators.
GGML_TARGET_AVX512 inline void add_widened16(__m512 v, __m512d& lo, __m512d& hi) {
  lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
  hi = _mm512_add_pd(hi, _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)));
}

GGML_TARGET_AVX512 inline __mmask16 tail_mask(int64_t n) {
  return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1u);
}

}  // namespace ggml_core::vec

#endif  // GGML_VEC_X86
