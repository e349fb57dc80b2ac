// Vector building blocks shared by the kernels: exp, erf, half-precision conversions and reductions,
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

// ---- erff of the C library, bit for bit ----

// erf(|t|) in double precision on eight pieces: t P(t^2 - 1/8) on [0, 1/2), P(|t| - c) on each
// [k/2, (k+1)/2) up to 4 (c its middle); Chebyshev interpolants of degree 12 (9 on the first
// piece), relative error below 7.3e-16 in double arithmetic. Row j holds the coefficient of u^j
// for the eight pieces, so a lane picks its own with one permute.
alignas(64) inline constexpr double kErfMid[8] = {0.125, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75};
alignas(64) inline constexpr double kErfCoef[13][8] = {
    {1.0830752376761712, 0.71115563365351508, 0.92290012825645817, 0.98667167121918242, 0.99853728341331882,
     0.99989937807788032, 0.99999569722053627, 0.99999988627274339},
    {-0.34913647109358337, 0.64293106919522136, 0.23652112244728046, 0.052774995930153605, 0.0071423190220182686,
     0.00058627724709328416, 2.9189025383684115e-05, 8.8143219124430837e-07},
    {0.10323658675594817, -0.48219830189640911, -0.29565140305911225, -0.09235624287776148, -0.016070217799540275,
     -0.0016122624295069354, -9.4864332495812464e-05, -3.305370716330418e-06},
    {-0.024383165104473359, 0.026788794543500472, 0.1675357950714533, 0.090157284712558988, 0.021724553691843115,
     0.0027603887052936498, 0.00019580971190189512, 7.9696160563397878e-06},
    {0.0047169690812328465, 0.15068696934438278, -0.0061594042307359332, -0.048102209832681292, -0.019083383636790192,
     -0.0032581136598284657, -0.00028656933787358743, -1.3841239993731633e-05},
    {-0.00076914005460082535, -0.053242728360960515, -0.047181036996903285, 0.0066243616538278743, 0.010657679182033556,
     0.0027558083850232232, 0.00031379723142203138, 1.8370975768895631e-05},
    {0.00010818745986398425, -0.026872509761913712, 0.021301272999760538, 0.0089630451564903964, -0.0029043571003046944,
     -0.0016573273865029354, -0.00026352849664863678, -1.927271457283006e-05},
    {-1.3367877545533702e-05, 0.018435190879151044, 0.0036260151284094578, -0.0060587616654419647,
     -0.0006704568613626039, 0.00064604255104628607, 0.00016999108991145616, 1.6275261766797765e-05},
    {1.4734803698956967e-06, 0.0023018009939313254, -0.0056976798930813508, 0.00073004826414874581,
     0.0009994955106986498, -8.9012322142969846e-05, -8.1647852329507048e-05, -1.11284172397483e-05},
    {-1.5404075384140015e-07, -0.0039670770307006584, 0.00087676702395793446, 0.00089445454894023272,
     -0.0003693569490748744, -7.1265668408998929e-05, 2.5922477876660057e-05, 6.1099253798602149e-06},
    {0, 0.00018569138662244839, 0.00079355845138287312, -0.00044267370741671097, -1.1517397629526946e-05,
     5.5014256549139434e-05, -2.3257855970699052e-06, -2.6009958953811574e-06},
    {0, 0.00060877800345993961, -0.00031277869577304675, -8.9633439739163113e-06, 6.4842152194334907e-05,
     -1.5298531462366765e-05, -2.9746622133713504e-06, 7.6270841348629733e-07},
    {0, -0.00010178259645517055, -5.3330360410305169e-05, 6.7712237628606643e-05, -2.2013600055988019e-05,
     -1.2702165314784418e-06, 1.8881848798348353e-06, -9.7287388948293838e-08},
};

// This system's erff (glibc 2.36) is off by up to 0.968 units in the last place, so it is not
// always the float nearest to erf(t). kErfMargin[b] is 1 - (its largest error over every float
// in [b/64, (b+1)/64)) - 1e-6: where the double value lies closer than that many units to its
// nearest float, every other float is further from erf(t) than the library ever is, so that
// float is the library's. Elsewhere (about 40 % of arguments below 2, almost none above 2.5)
// the caller takes erff. The margins hold for this library only; the checks against it are in
// OpsUnary.ErfTakesTheLibraryErffBitForBit and bench/ggml_ops/erf_every_float.cpp;
// under another C library the kernels keep its erff (erf_margins_hold in op_unary.cpp).
inline constexpr const char* kErfMarginLibrary = "2.36";
alignas(64) inline constexpr double kErfMargin[256] = {
    0.139464, 0.128533, 0.174201, 0.114635, 0.215713, 0.179070, 0.169470, 0.232950, 0.300211, 0.291626, 0.278247,
    0.271243, 0.250621, 0.243971, 0.239883, 0.356202, 0.345534, 0.340218, 0.338501, 0.325452, 0.327877, 0.312473,
    0.305351, 0.259048, 0.271548, 0.274834, 0.272582, 0.268943, 0.302567, 0.284859, 0.251163, 0.399810, 0.373169,
    0.373366, 0.378971, 0.372457, 0.372392, 0.370213, 0.364118, 0.332717, 0.320101, 0.311851, 0.302355, 0.276163,
    0.275681, 0.215967, 0.213883, 0.153079, 0.161961, 0.147458, 0.141580, 0.115641, 0.075914, 0.032079, 0.254832,
    0.274744, 0.348013, 0.355816, 0.360245, 0.368779, 0.444056, 0.450485, 0.458438, 0.476180, 0.488598, 0.462706,
    0.438854, 0.429388, 0.416576, 0.393899, 0.391362, 0.379223, 0.369152, 0.357643, 0.354554, 0.327239, 0.253306,
    0.252420, 0.233891, 0.243551, 0.274239, 0.280620, 0.304154, 0.285163, 0.305747, 0.316095, 0.336888, 0.338797,
    0.351628, 0.359688, 0.367523, 0.356758, 0.382528, 0.381900, 0.386951, 0.400027, 0.399191, 0.413870, 0.432525,
    0.432146, 0.430443, 0.440684, 0.436821, 0.437128, 0.443873, 0.443307, 0.448055, 0.447185, 0.448081, 0.456113,
    0.468365, 0.471499, 0.472535, 0.470968, 0.474377, 0.472072, 0.470187, 0.471875, 0.443885, 0.441486, 0.453978,
    0.458539, 0.461542, 0.462702, 0.464770, 0.467276, 0.467219, 0.468942, 0.488179, 0.490155, 0.488775, 0.492269,
    0.491805, 0.494290, 0.493964, 0.494045, 0.494946, 0.495802, 0.495063, 0.493980, 0.495598, 0.496431, 0.497021,
    0.497274, 0.497533, 0.497650, 0.497124, 0.497648, 0.498045, 0.497603, 0.498617, 0.498676, 0.498619, 0.498598,
    0.498586, 0.498741, 0.498774, 0.498943, 0.499315, 0.499195, 0.499157, 0.499516, 0.499451, 0.499604, 0.499484,
    0.499471, 0.499614, 0.499688, 0.499668, 0.499626, 0.499798, 0.499788, 0.499871, 0.499795, 0.499861, 0.499889,
    0.499853, 0.499864, 0.499918, 0.499933, 0.499879, 0.499886, 0.499985, 0.499936, 0.499974, 0.499919, 0.499991,
    0.499972, 0.499988, 0.499962, 0.500009, 0.499988, 0.500012, 0.499985, 0.499992, 0.499991, 0.499994, 0.500004,
    0.499999, 0.499991, 0.500016, 0.500015, 0.500006, 0.500009, 0.500002, 0.499993, 0.500019, 0.499999, 0.500006,
    0.500014, 0.500005, 0.500013, 0.500003, 0.499997, 0.500003, 0.500002, 0.500001, 0.500001, 0.500006, 0.500000,
    0.499998, 0.500000, 0.500001, 0.500006, 0.500007, 0.500002, 0.500000, 0.500001, 0.499999, 0.500003, 0.566658,
    0.500000, 0.500000, 0.597521, 0.499999, 0.524808, 0.738032, 0.499999, 0.571381, 0.846847, 0.690009, 0.499999,
    0.503809, 0.676026, 0.828975, 0.914788, 0.807958, 0.713265, 0.629372, 0.555082, 0.499999, 0.510669, 0.568838,
    0.620272, 0.665730, 0.705885};

// Arguments all below 2 take one polynomial instead: t P(t^2 - 2), degree 16, relative error
// below 2.9e-16.
inline constexpr int kErfSmallDegree = 16;
inline constexpr double kErfSmallCoef[kErfSmallDegree + 1] = {
    0.67493323603965505,    -0.13055593046562244,    0.029869784652462952,   -0.0060828471811473312,
    0.0010705215357387074,  -0.00016358986986963488, 2.1954553493998444e-05, -2.618308871877774e-06,
    2.8047269008474669e-07, -2.723880239887602e-08,  2.4177747203497472e-09, -1.9752076923198687e-10,
    1.494068814362669e-11,  -1.0502471926242018e-12, 6.917391942645898e-14,  -4.5220111483970158e-15,
    2.6203811256259035e-16,
};
inline constexpr float kErfSmallBelow = 2.0f;
inline constexpr double kErfSmallMid = 2.0;

// Below this, erf(t) goes to erff; from 4 up the library's erff is 1 (every float checked).
inline constexpr float kErfTiny = 0x1p-60f;
inline constexpr float kErfOne = 4.0f;

// erf of 8 arguments' magnitudes a (x = a widened) in double precision.
GGML_TARGET_AVX512 inline __m512d erf8_double(__m256 a, __m512d x) {
  if (_mm256_cmp_ps_mask(a, _mm256_set1_ps(kErfSmallBelow), _CMP_LT_OQ) == 0xff) {
    const __m512d u = _mm512_sub_pd(_mm512_mul_pd(x, x), _mm512_set1_pd(kErfSmallMid));
    __m512d p = _mm512_set1_pd(kErfSmallCoef[kErfSmallDegree]);
    for (int j = kErfSmallDegree - 1; j >= 0; --j) {
      p = _mm512_fmadd_pd(p, u, _mm512_set1_pd(kErfSmallCoef[j]));
    }
    return _mm512_mul_pd(p, x);
  }
  // the piece (unsigned minimum: a huge or NaN argument converts to 0x80000000)
  const __m256i piece = _mm256_min_epu32(_mm256_cvttps_epi32(_mm256_add_ps(a, a)), _mm256_set1_epi32(7));
  const __m512i index = _mm512_cvtepu32_epi64(piece);
  const __mmask8 first = _mm256_cmpeq_epi32_mask(piece, _mm256_setzero_si256());
  const __m512d mid = _mm512_permutexvar_pd(index, _mm512_load_pd(kErfMid));
  const __m512d u = _mm512_mask_blend_pd(first, _mm512_sub_pd(x, mid), _mm512_sub_pd(_mm512_mul_pd(x, x), mid));
  __m512d p = _mm512_permutexvar_pd(index, _mm512_load_pd(kErfCoef[12]));
  for (int j = 11; j >= 0; --j) {
    p = _mm512_fmadd_pd(p, u, _mm512_permutexvar_pd(index, _mm512_load_pd(kErfCoef[j])));
  }
  return _mm512_mask_mul_pd(p, first, p, x);
}

// erff of 8 arguments: the library's bit for bit in every lane whose bit in `unsure` is clear
// (arguments near a rounding boundary, below kErfTiny or NaN are unsure; the caller takes erff).
GGML_TARGET_AVX512 inline __m256 erf8_libm(__m256 t, __mmask8& unsure) {
  const __m256 sign = _mm256_and_ps(t, _mm256_set1_ps(-0.0f));
  const __m256 a = _mm256_xor_ps(t, sign);
  const __m512d y = erf8_double(a, _mm512_cvtps_pd(a));
  const __m256 f = _mm512_cvtpd_ps(y);
  const __m512d distance = _mm512_abs_pd(_mm512_sub_pd(y, _mm512_cvtps_pd(f)));
  // a unit in the last place of a float of y's binade: 2^(exponent - 23)
  const __m512d unit = _mm512_mul_pd(
      _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64(0x7ff0000000000000))),
      _mm512_set1_pd(0x1p-23));
  const __m256i bin =
      _mm256_min_epu32(_mm256_cvttps_epi32(_mm256_mul_ps(a, _mm256_set1_ps(64.0f))), _mm256_set1_epi32(255));
  const __m512d margin = _mm512_i32gather_pd(bin, kErfMargin, 8);
  const __mmask8 close = _mm512_cmp_pd_mask(distance, _mm512_mul_pd(margin, unit), _CMP_LT_OQ);
  // a power of two has a nearer neighbour below, which the margins do not cover
  const __mmask8 inside_binade = _mm256_test_epi32_mask(_mm256_castps_si256(f), _mm256_set1_epi32(0x7fffff));
  const __mmask8 polynomial = _mm256_cmp_ps_mask(a, _mm256_set1_ps(kErfTiny), _CMP_GE_OQ) &
                              _mm256_cmp_ps_mask(a, _mm256_set1_ps(kErfOne), _CMP_LT_OQ);
  const __mmask8 one = _mm256_cmp_ps_mask(a, _mm256_set1_ps(kErfOne), _CMP_GE_OQ);
  unsure = static_cast<__mmask8>(~((polynomial & close & inside_binade) | one));
  return _mm256_or_ps(_mm256_mask_mov_ps(f, one, _mm256_set1_ps(1.0f)), sign);
}

// The same for 4 arguments with AVX2 (coefficients gathered); bit i of `unsure` for lane i.
GGML_TARGET_AVX2 inline __m256d erf4_double(__m128 a, __m256d x) {
  if (_mm_movemask_ps(_mm_cmp_ps(a, _mm_set1_ps(kErfSmallBelow), _CMP_LT_OQ)) == 0xf) {
    const __m256d u = _mm256_sub_pd(_mm256_mul_pd(x, x), _mm256_set1_pd(kErfSmallMid));
    __m256d p = _mm256_set1_pd(kErfSmallCoef[kErfSmallDegree]);
    for (int j = kErfSmallDegree - 1; j >= 0; --j) {
      p = _mm256_fmadd_pd(p, u, _mm256_set1_pd(kErfSmallCoef[j]));
    }
    return _mm256_mul_pd(p, x);
  }
  const __m128i piece = _mm_min_epu32(_mm_cvttps_epi32(_mm_add_ps(a, a)), _mm_set1_epi32(7));
  const __m256d first = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(piece, _mm_setzero_si128())));
  const __m256d mid = _mm256_i32gather_pd(kErfMid, piece, 8);
  const __m256d u = _mm256_blendv_pd(_mm256_sub_pd(x, mid), _mm256_sub_pd(_mm256_mul_pd(x, x), mid), first);
  __m256d p = _mm256_i32gather_pd(kErfCoef[12], piece, 8);
  for (int j = 11; j >= 0; --j) {
    p = _mm256_fmadd_pd(p, u, _mm256_i32gather_pd(kErfCoef[j], piece, 8));
  }
  return _mm256_blendv_pd(p, _mm256_mul_pd(p, x), first);
}

GGML_TARGET_AVX2 inline __m128 erf4_libm(__m128 t, int& unsure) {
  const __m128 sign = _mm_and_ps(t, _mm_set1_ps(-0.0f));
  const __m128 a = _mm_xor_ps(t, sign);
  const __m256d y = erf4_double(a, _mm256_cvtps_pd(a));
  const __m128 f = _mm256_cvtpd_ps(y);
  const __m256d distance = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(y, _mm256_cvtps_pd(f)));
  const __m256d unit = _mm256_mul_pd(_mm256_and_pd(y, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff0000000000000))),
                                     _mm256_set1_pd(0x1p-23));
  const __m128i bin = _mm_min_epu32(_mm_cvttps_epi32(_mm_mul_ps(a, _mm_set1_ps(64.0f))), _mm_set1_epi32(255));
  const __m256d margin = _mm256_i32gather_pd(kErfMargin, bin, 8);
  const int close = _mm256_movemask_pd(_mm256_cmp_pd(distance, _mm256_mul_pd(margin, unit), _CMP_LT_OQ));
  const __m128i mantissa = _mm_and_si128(_mm_castps_si128(f), _mm_set1_epi32(0x7fffff));
  const int inside_binade = ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(mantissa, _mm_setzero_si128())));
  const int polynomial = _mm_movemask_ps(
      _mm_and_ps(_mm_cmp_ps(a, _mm_set1_ps(kErfTiny), _CMP_GE_OQ), _mm_cmp_ps(a, _mm_set1_ps(kErfOne), _CMP_LT_OQ)));
  const __m128 one = _mm_cmp_ps(a, _mm_set1_ps(kErfOne), _CMP_GE_OQ);
  unsure = ~((polynomial & close & inside_binade) | _mm_movemask_ps(one)) & 0xf;
  return _mm_or_ps(_mm_blendv_ps(f, _mm_set1_ps(1.0f), one), sign);
}

// exp16's series: e^r for the reduced argument r = x - n ln 2, with n = round(x log2 e).
GGML_TARGET_AVX512 inline __m512 exp16_series(__m512 x, __m512& n) {
  n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kExpP0);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP1));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP2));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP3));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP4));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP5));
  const __m512 r2 = _mm512_mul_ps(r, r);
  return _mm512_add_ps(_mm512_fmadd_ps(p, r2, r), _mm512_set1_ps(1.0f));
}

GGML_TARGET_AVX512 inline __m512 exp16(__m512 x) {
  __m512 n;
  __m512 y = exp16_series(x, n);
  const __m512 n_clamped = _mm512_max_ps(_mm512_min_ps(n, _mm512_set1_ps(127.0f)), _mm512_set1_ps(-126.0f));
  const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n_clamped), _mm512_set1_epi32(127)), 23);
  y = _mm512_mul_ps(y, _mm512_castsi512_ps(bits));
  y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpHi), _CMP_GT_OQ),
                         _mm512_set1_ps(__builtin_inff()));
  y = _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLo), _CMP_LT_OQ), _mm512_setzero_ps());
  return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

// exp16 bit for bit where no argument is above 0 (soft-max arguments: scores less their maximum):
// the same series, 2^n applied in one scaling step (n lies in [-126, 0] wherever the result is
// kept, and both round y 2^n once), and only the two special cases such arguments meet. A vector
// with an argument above 0 takes exp16 itself.
GGML_TARGET_AVX512 inline __m512 exp16_nonpositive(__m512 x) {
  if (_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ) != 0) {
    return exp16(x);
  }
  __m512 n;
  const __m512 e = exp16_series(x, n);
  const __m512 y = _mm512_scalef_ps(e, n);
  // below kExpLo: 0; NaN stays NaN
  const __m512 kept = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLo), _CMP_GE_OQ), y);
  return _mm512_mask_mov_ps(kept, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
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
