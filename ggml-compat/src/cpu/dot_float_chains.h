// The float dots of the AVX2 and AVX-512 families (F32, F16, BF16 rows), in one place so that the
// matrix product and flash attention's scores give the same bits for the same rows. x and y have
// loaders of their own: a caller that meets one row many times (a query against every key) widens
// it once and loads floats, which are the values the widening would give each time.
#pragma once

#include "ggml-compat/src/cpu/half_rows.h"
#include "ggml-compat/src/cpu/vec_level.h"

#if GGML_VEC_X86
// g++ 12 warns about the deliberately undefined lanes inside its own AVX-512 intrinsics (bug 105593)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

namespace ggml_core::chains {

inline float plain(float v) { return v; }

GGML_TARGET_AVX2 inline __m256 load8_f32(const float* p) { return _mm256_loadu_ps(p); }

GGML_TARGET_AVX2 inline __m256 widen8_f16(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

GGML_TARGET_AVX2 inline __m256 widen8_bf16(const uint16_t* p) {
  const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

GGML_TARGET_AVX2 inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Four chains of 8 lanes over runs of 32, one chain over the runs of 8 left, a fixed reduction,
// then the last n % 8 products added one by one.
template <typename TX, typename TY, __m256 (*LoadX)(const TX*), __m256 (*LoadY)(const TY*), float (*ScalarX)(TX),
          float (*ScalarY)(TY)>
GGML_TARGET_AVX2 inline float dot8(int n, const TX* x, const TY* y) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  int i = 0;
  for (; i + 32 <= n; i += 32) {
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      acc[u] = _mm256_fmadd_ps(LoadX(x + i + 8 * u), LoadY(y + i + 8 * u), acc[u]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    acc[0] = _mm256_fmadd_ps(LoadX(x + i), LoadY(y + i), acc[0]);
  }
  float sum = hsum8(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  for (; i < n; ++i) {
    sum += ScalarX(load_unaligned(x + i)) * ScalarY(load_unaligned(y + i));
  }
  return sum;
}

// Longest activation row the rows dots widen once on the stack; longer ones widen per row.
constexpr int kWidenedRowMax = 4096;

// dot8 of each of the nr half-width weight rows at x + r * bx bytes with one half-width
// activation row y, which is widened once into floats for all of them: the values dot8 would
// widen each time, in the same chains, so every row gets dot8's bits. The rows are read one
// after the other, not side by side: each is one long stream for the prefetcher.
template <__m256 (*LoadX)(const uint16_t*), float (*ScalarX)(uint16_t), __m256 (*WidenY)(const uint16_t*),
          float (*ScalarY)(uint16_t)>
GGML_TARGET_AVX2 inline void rows_dot8_widened_y(int n, float* s, const void* x, size_t bx, const uint16_t* y, int nr) {
  const auto row = [&](int r) { return reinterpret_cast<const uint16_t*>(static_cast<const char*>(x) + r * bx); };
  if (n > kWidenedRowMax) {
    for (int r = 0; r < nr; ++r) {
      s[r] = dot8<uint16_t, uint16_t, LoadX, WidenY, ScalarX, ScalarY>(n, row(r), y);
    }
    return;
  }
  alignas(64) float yf[kWidenedRowMax];
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_store_ps(yf + i, WidenY(y + i));
  }
  for (; i < n; ++i) {
    yf[i] = ScalarY(load_unaligned(y + i));
  }
  for (int r = 0; r < nr; ++r) {
    s[r] = dot8<uint16_t, float, LoadX, load8_f32, ScalarX, plain>(n, row(r), yf);
  }
}

GGML_TARGET_AVX512 inline __m512 load16_f32(const float* p) { return _mm512_loadu_ps(p); }

GGML_TARGET_AVX512 inline __m512 widen16_f16(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

GGML_TARGET_AVX512 inline __m512 widen16_bf16(const uint16_t* p) {
  const __m512i wide = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
}

// As dot8 with 16 lanes: runs of 64, then of 16, then the last n % 16 one by one.
template <typename TX, typename TY, __m512 (*LoadX)(const TX*), __m512 (*LoadY)(const TY*), float (*ScalarX)(TX),
          float (*ScalarY)(TY)>
GGML_TARGET_AVX512 inline float dot16(int n, const TX* x, const TY* y) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  int i = 0;
  for (; i + 64 <= n; i += 64) {
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      acc[u] = _mm512_fmadd_ps(LoadX(x + i + 16 * u), LoadY(y + i + 16 * u), acc[u]);
    }
  }
  for (; i + 16 <= n; i += 16) {
    acc[0] = _mm512_fmadd_ps(LoadX(x + i), LoadY(y + i), acc[0]);
  }
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])));
  for (; i < n; ++i) {
    sum += ScalarX(load_unaligned(x + i)) * ScalarY(load_unaligned(y + i));
  }
  return sum;
}

// As rows_dot8_widened_y with dot16's chains.
template <__m512 (*LoadX)(const uint16_t*), float (*ScalarX)(uint16_t), __m512 (*WidenY)(const uint16_t*),
          float (*ScalarY)(uint16_t)>
GGML_TARGET_AVX512 inline void rows_dot16_widened_y(int n, float* s, const void* x, size_t bx, const uint16_t* y,
                                                    int nr) {
  const auto row = [&](int r) { return reinterpret_cast<const uint16_t*>(static_cast<const char*>(x) + r * bx); };
  if (n > kWidenedRowMax) {
    for (int r = 0; r < nr; ++r) {
      s[r] = dot16<uint16_t, uint16_t, LoadX, WidenY, ScalarX, ScalarY>(n, row(r), y);
    }
    return;
  }
  alignas(64) float yf[kWidenedRowMax];
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_store_ps(yf + i, WidenY(y + i));
  }
  for (; i < n; ++i) {
    yf[i] = ScalarY(load_unaligned(y + i));
  }
  for (int r = 0; r < nr; ++r) {
    s[r] = dot16<uint16_t, float, LoadX, load16_f32, ScalarX, plain>(n, row(r), yf);
  }
}

}  // namespace ggml_core::chains

#endif  // GGML_VEC_X86
