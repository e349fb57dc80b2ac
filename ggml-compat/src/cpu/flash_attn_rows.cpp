// AVX2 and AVX-512 kernels of flash attention's row recipe.
#include "ggml-compat/src/cpu/flash_attn_rows.h"

#include "ggml-compat/src/cpu/dot_float_chains.h"
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/src/cpu/vec_level.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/half.h"

#include <algorithm>
#include <cmath>

namespace ggml_core {

namespace {

// One key's step, as the loop of compute_flash_attn_ext takes it.
inline void softmax_step(float score, float max_before, float& rescale, float& weight) {
  // The comparison is strict, so a score equal to the maximum keeps it and gets weight exp(0) = 1.
  // With a maximum of 2, a score of 5 gives rescale exp(-3), about 0.05, and weight 1. With a
  // maximum of 5, a score of 3 gives rescale 1 and weight exp(-2), about 0.135.
  if (score > max_before) {
    rescale = std::exp(max_before - score);
    weight = 1.0f;
  } else {
    // Exactly 1, which the folds test for to leave out the multiplication.
    rescale = 1.0f;
    weight = std::exp(score - max_before);
  }
}

// max_before has to hold, for each key, the maximum of the scores ahead of it, as the
// running_max_before kernels write it. Given that, no step depends on another, which is what lets
// the AVX-512 kernel take eight keys at once.
void softmax_steps_scalar(const float* scores, const float* max_before, float* rescale, float* weight, int64_t n) {
  for (int64_t t = 0; t < n; ++t) {
    const float score = scores[t];
    const float m = max_before[t];
    softmax_step(score, m, rescale[t], weight[t]);
  }
}

// Does the one serial part of the softmax recipe ahead of the exponentials. From a running maximum
// of -inf, the scores 1, 3, 2 give max_before -inf, 1, 3 and the result 3. A NaN score compares
// false and leaves the maximum as it was.
float running_max_before_scalar(const float* scores, float* max_before, float running_max, int64_t n) {
  for (int64_t t = 0; t < n; ++t) {
    max_before[t] = running_max;
    if (scores[t] > running_max) {
      running_max = scores[t];
    }
  }
  // Passing this in as running_max for the next run of keys continues the scan as if the two runs
  // were one.
  return running_max;
}

#if GGML_VEC_X86

// The stride is in bytes, and the key is widened before the multiplication: key 70000 with a
// stride of 65536 lies beyond what 32 bits can hold.
template <typename T>
const T* key_row(const char* base, size_t stride, int32_t key) {
  return reinterpret_cast<const T*>(base + static_cast<size_t>(key) * stride);
}

// Keys ahead of the one in use whose rows are fetched early: rows of one head sit a whole model
// row apart, so few share a page and the hardware prefetchers miss them.
constexpr int64_t kPrefetchAhead = 16;

// Always inlined: the compiler takes a function whose only effect is a prefetch for one without
// effects, and drops calls that are not inlined before it decides so (the prefetches vanished).
[[gnu::always_inline]] inline void prefetch_row(const char* base, size_t stride, const int32_t* keys, int64_t t,
                                                int64_t n, int64_t bytes) {
  // Keeps the read of keys inside the list: with n = 20, steps 0 to 3 fetch the rows of keys 16 to
  // 19 and the later steps fetch nothing.
  if (t + kPrefetchAhead < n) {
    const char* row = base + static_cast<size_t>(keys[t + kPrefetchAhead]) * stride;
    // One fetch per 64 bytes, so a row of 256 bytes takes four.
    for (int64_t at = 0; at < bytes; at += 64) {
      __builtin_prefetch(row + at);
    }
  }
}

// ---- AVX-512 ----

// Eight keys' steps; `larger` marks the keys whose score is above the maximum before them.
GGML_TARGET_AVX512 inline void softmax_steps8_avx512(const float* scores, const float* max_before, float* rescale,
                                                     float* weight) {
  const __m256 s = _mm256_loadu_ps(scores);
  const __m256 m = _mm256_loadu_ps(max_before);
  // An ordered comparison is false for NaN, as the > in softmax_step is, so such a lane takes the
  // same branch in both.
  const __mmask8 larger = _mm256_cmp_ps_mask(s, m, _CMP_GT_OQ);
  // the exponent's argument is never positive: m - s where the score is larger, else s - m
  const __m256 arg = _mm256_mask_sub_ps(_mm256_sub_ps(s, m), larger, m, s);
  // exp8_libm sets a bit for each lane that has to be computed again. Those lanes go through
  // std::exp, the function softmax_step calls, and the others keep the vector result: a mask of
  // binary 101 redoes lanes 0 and 2.
  __mmask8 unsure;
  __m256 e = vec::exp8_libm(arg, unsure);
  if (unsure != 0) {
    alignas(32) float args[8];
    alignas(32) float exps[8];
    _mm256_store_ps(args, arg);
    _mm256_store_ps(exps, e);
    for (int i = 0; i < 8; ++i) {
      if ((unsure >> i) & 1) {
        exps[i] = std::exp(args[i]);
      }
    }
    e = _mm256_load_ps(exps);
  }
  // A key needs just one exponential, so a single vector serves both outputs. The blend takes its
  // second vector where the bit is set: a larger score puts e in rescale and 1 in weight, the
  // other lanes the reverse.
  const __m256 one = _mm256_set1_ps(1.0f);
  _mm256_storeu_ps(rescale, _mm256_mask_blend_ps(larger, one, e));
  _mm256_storeu_ps(weight, _mm256_mask_blend_ps(larger, e, one));
}

GGML_TARGET_AVX512 void softmax_steps_avx512(const float* scores, const float* max_before, float* rescale,
                                             float* weight, int64_t n) {
  int64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    softmax_steps8_avx512(scores + t, max_before + t, rescale + t, weight + t);
  }
  // The keys left after the last whole eight go through the scalar loop: n = 19 leaves 3. With
  // fewer than eight keys this call does all the work.
  softmax_steps_scalar(scores + t, max_before + t, rescale + t, weight + t, n - t);
}

// The running maximum sixteen keys at a time: in each vector a scan in four steps, each lane
// taking the lane 1, 2, 4 and 8 places below when that is not smaller (vmaxps(a, b) is a > b ? a :
// b, so the earlier of two equal values stays, as in the loop), then the maximum before the
// vector. A NaN lane is taken as -inf first, which no later score replaces by mistake and which
// replaces nothing, as the loop's NaN.
GGML_TARGET_AVX512 float running_max_before_avx512(const float* scores, float* max_before, float running_max,
                                                   int64_t n) {
  // -inf is neutral for a maximum, so it can fill the lanes with no score behind them without
  // changing any result.
  const __m512 none = _mm512_set1_ps(-INFINITY);
  const __m512i none_i = _mm512_castps_si512(none);
  __m512 carry = _mm512_set1_ps(running_max);
  for (int64_t t = 0; t < n; t += 16) {
    // The last vector may be partial. Lanes past n load as -inf and are masked out of the store,
    // so no scalar tail is needed.
    const __mmask16 m = vec::tail_mask(n - t);
    __m512 x = _mm512_mask_loadu_ps(none, m, scores + t);
    // This has to come before the scan. vmaxps returns its second operand when either one is NaN,
    // and the shifted copy is the second operand below, so a NaN would spread to the lanes above
    // it.
    x = _mm512_mask_mov_ps(x, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), none);
    // Shifts x up by one lane, with -inf entering at lane 0. If the lowest lanes are 1, 3, 2, 0,
    // this step makes them 1, 3, 3, 2 and the next, two lanes apart, 1, 3, 3, 3. After the shift
    // by 8 each lane holds the maximum of itself and all lanes below.
    x = _mm512_max_ps(x, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(x), none_i, 15)));
    x = _mm512_max_ps(x, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(x), none_i, 14)));
    x = _mm512_max_ps(x, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(x), none_i, 12)));
    x = _mm512_max_ps(x, _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(x), none_i, 8)));
    // carry is the second operand, so on a tie the earlier value stays, as in the scalar loop.
    const __m512 after = _mm512_max_ps(x, carry);
    // before key t + i: the carry for i = 0, else the maximum after key t + i - 1
    const __m512 before =
        _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(after), _mm512_castps_si512(carry), 15));
    // Masked, so nothing is written past max_before[n - 1].
    _mm512_mask_storeu_ps(max_before + t, m, before);
    // Lane 15 has seen every score so far. That holds for a partial vector too, since its unused
    // lanes are -inf and the scan passes the maximum up through them.
    carry = _mm512_permutexvar_ps(_mm512_set1_epi32(15), after);
  }
  // With n = 0 the loop never runs and running_max comes back unchanged.
  return _mm512_cvtss_f32(carry);
}

// Run once per query, so that the score kernels read floats for it and convert only the key rows.
// A d_k of 40 takes two vectors and then eight single elements.
GGML_TARGET_AVX512 void widen_query_f16_avx512(const uint16_t* q, float* out, int64_t d_k) {
  int64_t i = 0;
  for (; i + 16 <= d_k; i += 16) {
    _mm512_storeu_ps(out + i, chains::widen16_f16(q + i));
  }
  for (; i < d_k; ++i) {
    out[i] = half_to_float(q[i]);
  }
}

// The head width the models use most, scored with the width known to the compiler: dot16's
// loops and the prefetch then unroll to straight code, the same operations in the same order.
constexpr int64_t kCommonHeadWidth = 64;

// dot16 of each key row with the query; `Width` 0 takes d_k as given.
template <typename T, __m512 (*LoadK)(const T*), float (*ScalarK)(T), int64_t Width>
GGML_TARGET_AVX512 inline void scores_avx512(const char* k_base, size_t k_stride, const int32_t* keys, int64_t n,
                                             int64_t d_k, const float* query, float* out) {
  using namespace chains;
  // With a nonzero Width this is a compile-time constant and d_k is ignored, so the caller must
  // have checked that the two are equal.
  const int64_t width = Width > 0 ? Width : d_k;
  for (int64_t t = 0; t < n; ++t) {
    prefetch_row(k_base, k_stride, keys, t, n, width * static_cast<int64_t>(sizeof(T)));
    // The key row is x and is widened by LoadK as it is read; the query is y, already floats, so
    // its loaders convert nothing. The width goes to dot16 as an int and has to fit in one.
    out[t] = dot16<T, float, LoadK, load16_f32, ScalarK, plain>(static_cast<int>(width),
                                                                key_row<T>(k_base, k_stride, keys[t]), query);
  }
}

GGML_TARGET_AVX512 void scores_f16_avx512(const char* k_base, size_t k_stride, const int32_t* keys, int64_t n,
                                          int64_t d_k, const float* query, float* out) {
  using namespace chains;
  // Decided once per call, not per key. Both branches run the same dot16 chains, so the choice
  // affects speed and not the scores.
  if (d_k == kCommonHeadWidth) {
    scores_avx512<uint16_t, widen16_f16, half_to_float, kCommonHeadWidth>(k_base, k_stride, keys, n, d_k, query, out);
  } else {
    scores_avx512<uint16_t, widen16_f16, half_to_float, 0>(k_base, k_stride, keys, n, d_k, query, out);
  }
}

GGML_TARGET_AVX512 void scores_f32_avx512(const char* k_base, size_t k_stride, const int32_t* keys, int64_t n,
                                          int64_t d_k, const float* query, float* out) {
  using namespace chains;
  // The same choice of width as for F16 keys; here neither side needs a conversion.
  if (d_k == kCommonHeadWidth) {
    scores_avx512<float, load16_f32, plain, kCommonHeadWidth>(k_base, k_stride, keys, n, d_k, query, out);
  } else {
    scores_avx512<float, load16_f32, plain, 0>(k_base, k_stride, keys, n, d_k, query, out);
  }
}

// Round to F16 and back, as a store to the F16 output and the next load would. The plain
// conversions differ from half_to_float / float_to_half only in the payload of a NaN; a NaN lane
// stays NaN with its sign through every later step, and the final store gives it the exact
// pattern, so the stored output is the same bits.
GGML_TARGET_AVX512 inline __m512 through_half16(__m512 x) {
  // Rounding after each operation matters, not just at the end. F16 values just above 1 are about
  // 0.00098 apart, so 1 + 0.0004 goes back to 1, and doing it twice still gives 1. Carried in
  // float, the two additions would reach 1.0008 and be stored as about 1.00098.
  return _mm512_cvtph_ps(_mm512_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Lanes whose mask bit is clear become 0 and their memory is not touched, so a row may end in the
// middle of a vector.
template <bool Half>
GGML_TARGET_AVX512 inline __m512 load16_masked(const char* p, __mmask16 m) {
  if constexpr (Half) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
  } else {
    return _mm512_maskz_loadu_ps(m, p);
  }
}

// NV vectors of 16 elements, the last one cut to `last`; v_base already points at the first one.
template <int NV, bool Half>
GGML_TARGET_AVX512 inline void fold_group_avx512(void* o, __mmask16 last, const char* v_base, size_t v_stride,
                                                 const int32_t* keys, const float* rescale, const float* weight,
                                                 int64_t n) {
  // Bytes per element. The pointers are char pointers, so element offsets are scaled by it.
  constexpr int64_t kElem = Half ? 2 : 4;
  __mmask16 masks[NV];
#pragma GCC unroll 8
  for (int c = 0; c < NV; ++c) {
    masks[c] = c == NV - 1 ? last : static_cast<__mmask16>(0xffff);
  }
  auto* out = static_cast<char*>(o);
  __m512 acc[NV];
#pragma GCC unroll 8
  // The output's old contents are the start of the fold. They stay in registers across all keys
  // and are stored once after the last, so the output must not overlap the V rows being read.
  for (int c = 0; c < NV; ++c) {
    acc[c] = Half ? vec::load_half16_masked(reinterpret_cast<const uint16_t*>(out) + 16 * c, masks[c])
                  : _mm512_maskz_loadu_ps(masks[c], out + 16 * c * kElem);
  }
  for (int64_t t = 0; t < n; ++t) {
    prefetch_row(v_base, v_stride, keys, t, n, 16 * NV * kElem);
    const char* v = v_base + static_cast<size_t>(keys[t]) * v_stride;
    // The rescale comes before the new row is added, because the accumulated sum was weighted
    // against the old maximum and the new weight is against the new one. Skipping a factor of 1
    // saves the work and changes no value.
    if (rescale[t] != 1.0f) {
      const __m512 vs = _mm512_set1_ps(rescale[t]);
#pragma GCC unroll 8
      for (int c = 0; c < NV; ++c) {
        acc[c] = _mm512_mul_ps(acc[c], vs);
        if constexpr (Half) {
          acc[c] = through_half16(acc[c]);
        }
      }
    }
    const __m512 vw = _mm512_set1_ps(weight[t]);
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      // Written as a product and then a sum, like the single-element loop of fold_avx2, not as the
      // fused step of dot16. Fusing rounds once instead of twice and could change the last bit.
      acc[c] = _mm512_add_ps(acc[c], _mm512_mul_ps(load16_masked<Half>(v + 16 * c * kElem, masks[c]), vw));
      if constexpr (Half) {
        acc[c] = through_half16(acc[c]);
      }
    }
  }
#pragma GCC unroll 8
  // The mask of the last vector also guards the store, so elements past the end of the output row
  // stay untouched.
  for (int c = 0; c < NV; ++c) {
    if constexpr (Half) {
      vec::store_half16_masked(reinterpret_cast<uint16_t*>(out) + 16 * c, masks[c], acc[c]);
    } else {
      _mm512_mask_storeu_ps(reinterpret_cast<float*>(out) + 16 * c, masks[c], acc[c]);
    }
  }
}

template <bool Half>
GGML_TARGET_AVX512 void fold_avx512(void* o, int64_t d_v, const char* v_base, size_t v_stride, const int32_t* keys,
                                    const float* rescale, const float* weight, int64_t n) {
  constexpr int64_t kElem = Half ? 2 : 4;
  auto* out = static_cast<char*>(o);
  // Takes the columns in groups of up to 64 and walks all keys for each group. Columns do not
  // depend on each other, so this order gives the same values as whole rows would. For d_v = 100
  // the first group has 4 vectors; the second has 36 columns left, which makes 3 vectors with 4
  // lanes in the last.
  for (int64_t d = 0; d < d_v; d += 64) {
    const int64_t left = d_v - d;
    const int nv = static_cast<int>(left >= 64 ? 4 : (left + 15) / 16);
    // For a full group the count passed may be above 16: 52 in the case of d_v = 100. tail_mask
    // has to give a full mask then.
    const __mmask16 last = vec::tail_mask(left - 16 * (nv - 1));
    void* od = out + d * kElem;
    const char* vd = v_base + d * kElem;
    // nv becomes a template argument so that the inner loops have a fixed count and can unroll.
    // The loop condition leaves at least one column, so the default case is nv = 1.
    switch (nv) {
      case 4: fold_group_avx512<4, Half>(od, last, vd, v_stride, keys, rescale, weight, n); break;
      case 3: fold_group_avx512<3, Half>(od, last, vd, v_stride, keys, rescale, weight, n); break;
      case 2: fold_group_avx512<2, Half>(od, last, vd, v_stride, keys, rescale, weight, n); break;
      default: fold_group_avx512<1, Half>(od, last, vd, v_stride, keys, rescale, weight, n); break;
    }
  }
}

GGML_TARGET_AVX512 void accumulate_f16_avx512(uint16_t* o, int64_t d_v, const char* v_base, size_t v_stride,
                                              const int32_t* keys, const float* rescale, const float* weight,
                                              int64_t n) {
  fold_avx512<true>(o, d_v, v_base, v_stride, keys, rescale, weight, n);
}

GGML_TARGET_AVX512 void accumulate_f32_avx512(float* o, int64_t d_v, const char* v_base, size_t v_stride,
                                              const int32_t* keys, const float* rescale, const float* weight,
                                              int64_t n) {
  fold_avx512<false>(o, d_v, v_base, v_stride, keys, rescale, weight, n);
}

// fold_group_avx512 of R rows at once over the same keys: the same operations per row in the
// same order, interleaved so that the rows' dependent chains overlap. `offset` is the byte offset
// of the group's first element within each row's output and V row.
template <int R, int NV, bool Half>
GGML_TARGET_AVX512 inline void fold_rows_group_avx512(const FoldRows& rows, size_t offset, __mmask16 last,
                                                      size_t v_stride, const int32_t* keys, int64_t n) {
  constexpr int64_t kElem = Half ? 2 : 4;
  __mmask16 masks[NV];
#pragma GCC unroll 8
  for (int c = 0; c < NV; ++c) {
    masks[c] = c == NV - 1 ? last : static_cast<__mmask16>(0xffff);
  }
  // At most 4 rows of 4 vectors, 16 accumulators. AVX-512 has 32 vector registers, so the factors
  // and loaded values still fit beside them.
  __m512 acc[R][NV];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const char* out = static_cast<const char*>(rows.out[i]) + offset;
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      acc[i][c] = Half ? vec::load_half16_masked(reinterpret_cast<const uint16_t*>(out) + 16 * c, masks[c])
                       : _mm512_maskz_loadu_ps(masks[c], out + 16 * c * kElem);
    }
  }
  for (int64_t t = 0; t < n; ++t) {
    // The rows share keys and stride, so one offset serves them all; only the V base differs from
    // row to row.
    const size_t at = static_cast<size_t>(keys[t]) * v_stride + offset;
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      prefetch_row(rows.v_base[i] + offset, v_stride, keys, t, n, 16 * NV * kElem);
      // Each row has its own scores and so its own steps: for one key, some rows may rescale while
      // others skip it.
      const float rescale = rows.rescale[i][t];
      if (rescale != 1.0f) {
        const __m512 vs = _mm512_set1_ps(rescale);
#pragma GCC unroll 8
        for (int c = 0; c < NV; ++c) {
          acc[i][c] = _mm512_mul_ps(acc[i][c], vs);
          if constexpr (Half) {
            acc[i][c] = through_half16(acc[i][c]);
          }
        }
      }
      const __m512 vw = _mm512_set1_ps(rows.weight[i][t]);
      const char* v = rows.v_base[i] + at;
#pragma GCC unroll 8
      for (int c = 0; c < NV; ++c) {
        acc[i][c] = _mm512_add_ps(acc[i][c], _mm512_mul_ps(load16_masked<Half>(v + 16 * c * kElem, masks[c]), vw));
        if constexpr (Half) {
          acc[i][c] = through_half16(acc[i][c]);
        }
      }
    }
  }
#pragma GCC unroll 4
  // Outputs are loaded before the first key and stored after the last. Two rows sharing output
  // memory would lose one row's updates.
  for (int i = 0; i < R; ++i) {
    char* out = static_cast<char*>(rows.out[i]) + offset;
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      if constexpr (Half) {
        vec::store_half16_masked(reinterpret_cast<uint16_t*>(out) + 16 * c, masks[c], acc[i][c]);
      } else {
        _mm512_mask_storeu_ps(reinterpret_cast<float*>(out) + 16 * c, masks[c], acc[i][c]);
      }
    }
  }
}

// Splits the columns as fold_avx512 does, but hands on a byte offset instead of moved pointers,
// since FoldRows holds a pointer per row. Column 64 is at offset 128 for F16 and 256 for F32.
template <int R, bool Half>
GGML_TARGET_AVX512 void fold_rows_of_avx512(const FoldRows& rows, int64_t d_v, size_t v_stride, const int32_t* keys,
                                            int64_t n) {
  constexpr int64_t kElem = Half ? 2 : 4;
  for (int64_t d = 0; d < d_v; d += 64) {
    const int64_t left = d_v - d;
    const int nv = static_cast<int>(left >= 64 ? 4 : (left + 15) / 16);
    const __mmask16 last = vec::tail_mask(left - 16 * (nv - 1));
    const auto offset = static_cast<size_t>(d * kElem);
    switch (nv) {
      case 4: fold_rows_group_avx512<R, 4, Half>(rows, offset, last, v_stride, keys, n); break;
      case 3: fold_rows_group_avx512<R, 3, Half>(rows, offset, last, v_stride, keys, n); break;
      case 2: fold_rows_group_avx512<R, 2, Half>(rows, offset, last, v_stride, keys, n); break;
      default: fold_rows_group_avx512<R, 1, Half>(rows, offset, last, v_stride, keys, n); break;
    }
  }
}

template <bool Half>
GGML_TARGET_AVX512 void fold_rows_avx512(const FoldRows& rows, int64_t d_v, size_t v_stride, const int32_t* keys,
                                         int64_t n) {
  // Ties the switch to the limit: raising kFoldRowsMax stops the build until a case is added. The
  // default case stands for a count of 1.
  static_assert(kFoldRowsMax == 4, "one case per fold size");
  switch (rows.count) {
    case 4: fold_rows_of_avx512<4, Half>(rows, d_v, v_stride, keys, n); break;
    case 3: fold_rows_of_avx512<3, Half>(rows, d_v, v_stride, keys, n); break;
    case 2: fold_rows_of_avx512<2, Half>(rows, d_v, v_stride, keys, n); break;
    default: fold_rows_of_avx512<1, Half>(rows, d_v, v_stride, keys, n); break;
  }
}

GGML_TARGET_AVX512 void accumulate_rows_f16_avx512(const FoldRows& rows, int64_t d_v, size_t v_stride,
                                                   const int32_t* keys, int64_t n) {
  fold_rows_avx512<true>(rows, d_v, v_stride, keys, n);
}

GGML_TARGET_AVX512 void accumulate_rows_f32_avx512(const FoldRows& rows, int64_t d_v, size_t v_stride,
                                                   const int32_t* keys, int64_t n) {
  fold_rows_avx512<false>(rows, d_v, v_stride, keys, n);
}

// The spans' chains side by side; the same operations per column as fold_group_avx512, and the
// sums as the driver's loop computes them.
template <int R, bool Half>
GGML_TARGET_AVX512 inline void fold_spans_of_avx512(const FoldSpans& spans, size_t v_stride, const int32_t* keys,
                                                    int64_t n) {
  constexpr int64_t kElem = Half ? 2 : 4;
  constexpr int kNV = kFoldSpanVectors;
  __m512 acc[R][kNV];
  int nv[R];
  float sums[R];
  bool with_sum[R];
  const char* v[R];
  const float* rescale[R];
  const float* weight[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    // Spans may differ in width, counted in whole vectors of 16 columns. The count must not exceed
    // kFoldSpanVectors, as the loops go no further, and columns that do not fill a vector are not
    // handled here.
    nv[i] = spans.vectors[i];
    const auto* out = static_cast<const char*>(spans.out[i]);
#pragma GCC unroll 4
    for (int c = 0; c < kNV; ++c) {
      // Vectors past the span's width are zeroed only to have a defined value; the same test keeps
      // them out of the fold and the store.
      acc[i][c] = c < nv[i] ? load16_masked<Half>(out + 16 * c * kElem, 0xffff) : _mm512_setzero_ps();
    }
    // The sum is optional: a null pointer means the span does not track one. Where present, its
    // old value is the start, so a fold can go on over several runs of keys.
    with_sum[i] = spans.sum[i] != nullptr;
    sums[i] = with_sum[i] ? *spans.sum[i] : 0.0f;
    v[i] = spans.v[i];
    rescale[i] = spans.rescale[i];
    weight[i] = spans.weight[i];
  }
  for (int64_t t = 0; t < n; ++t) {
    const size_t at = static_cast<size_t>(keys[t]) * v_stride;
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      prefetch_row(v[i], v_stride, keys, t, n, 16 * kElem * nv[i]);
      const float r = rescale[i][t];
      const float w = weight[i][t];
      if (r != 1.0f) {
        const __m512 vs = _mm512_set1_ps(r);
#pragma GCC unroll 4
        for (int c = 0; c < kNV; ++c) {
          // The loop keeps its fixed count so that it can unroll, and the width is tested inside
          // it.
          if (c < nv[i]) {
            acc[i][c] = _mm512_mul_ps(acc[i][c], vs);
            if constexpr (Half) {
              acc[i][c] = through_half16(acc[i][c]);
            }
          }
        }
      }
      const __m512 vw = _mm512_set1_ps(w);
      const char* row = v[i] + at;
#pragma GCC unroll 4
      for (int c = 0; c < kNV; ++c) {
        if (c < nv[i]) {
          acc[i][c] = _mm512_add_ps(acc[i][c], _mm512_mul_ps(load16_masked<Half>(row + 16 * c * kElem, 0xffff), vw));
          if constexpr (Half) {
            acc[i][c] = through_half16(acc[i][c]);
          }
        }
      }
      if (with_sum[i]) {
        // Follows the same rescale and add as the columns, with 1 in place of a V element, which
        // makes it the divisor that turns the folded row into a softmax average. From 1, a step
        // with r = 0.5 and w = 1 gives 1.5, and one with r = 1 and w = 0.25 gives 1.75.
        sums[i] = sums[i] * r + w;
      }
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 4
    for (int c = 0; c < kNV; ++c) {
      if (c < nv[i]) {
        if constexpr (Half) {
          vec::store_half16_masked(static_cast<uint16_t*>(spans.out[i]) + 16 * c, 0xffff, acc[i][c]);
        } else {
          _mm512_storeu_ps(static_cast<float*>(spans.out[i]) + 16 * c, acc[i][c]);
        }
      }
    }
    // Written back only after the last key, and only for spans that gave a pointer.
    if (with_sum[i]) {
      *spans.sum[i] = sums[i];
    }
  }
}

template <bool Half>
GGML_TARGET_AVX512 void fold_spans_avx512(const FoldSpans& spans, size_t v_stride, const int32_t* keys, int64_t n) {
  // The second condition covers the steps of 16 columns and the full 16-bit masks written out in
  // fold_spans_of_avx512.
  static_assert(kFoldSpansMax == 3 && kFoldVectorWidth == 16, "one case per span count, 16 columns a vector");
  switch (spans.count) {
    case 3: fold_spans_of_avx512<3, Half>(spans, v_stride, keys, n); break;
    case 2: fold_spans_of_avx512<2, Half>(spans, v_stride, keys, n); break;
    default: fold_spans_of_avx512<1, Half>(spans, v_stride, keys, n); break;
  }
}

GGML_TARGET_AVX512 void accumulate_spans_f16_avx512(const FoldSpans& spans, size_t v_stride, const int32_t* keys,
                                                    int64_t n) {
  fold_spans_avx512<true>(spans, v_stride, keys, n);
}

GGML_TARGET_AVX512 void accumulate_spans_f32_avx512(const FoldSpans& spans, size_t v_stride, const int32_t* keys,
                                                    int64_t n) {
  fold_spans_avx512<false>(spans, v_stride, keys, n);
}

// ---- AVX2 ----

GGML_TARGET_AVX2 void widen_query_f16_avx2(const uint16_t* q, float* out, int64_t d_k) {
  // The same result as the AVX-512 version, with runs of 8 and up to 7 single elements after them.
  int64_t i = 0;
  for (; i + 8 <= d_k; i += 8) {
    _mm256_storeu_ps(out + i, chains::widen8_f16(q + i));
  }
  for (; i < d_k; ++i) {
    out[i] = half_to_float(q[i]);
  }
}

GGML_TARGET_AVX2 void scores_f16_avx2(const char* k_base, size_t k_stride, const int32_t* keys, int64_t n, int64_t d_k,
                                      const float* query, float* out) {
  using namespace chains;
  // There is no variant for a fixed width here. dot8 groups its additions by 8 lanes and dot16 by
  // 16, so the last bits of a score may differ between the two levels.
  for (int64_t t = 0; t < n; ++t) {
    prefetch_row(k_base, k_stride, keys, t, n, d_k * 2);
    out[t] = dot8<uint16_t, float, widen8_f16, load8_f32, half_to_float, plain>(
        static_cast<int>(d_k), key_row<uint16_t>(k_base, k_stride, keys[t]), query);
  }
}

GGML_TARGET_AVX2 void scores_f32_avx2(const char* k_base, size_t k_stride, const int32_t* keys, int64_t n, int64_t d_k,
                                      const float* query, float* out) {
  using namespace chains;
  for (int64_t t = 0; t < n; ++t) {
    prefetch_row(k_base, k_stride, keys, t, n, d_k * 4);
    out[t] = dot8<float, float, load8_f32, load8_f32, plain, plain>(static_cast<int>(d_k),
                                                                    key_row<float>(k_base, k_stride, keys[t]), query);
  }
}

// As through_half16.
GGML_TARGET_AVX2 inline __m256 through_half8(__m256 x) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Has no mask and reads 8 whole elements, which is why fold_avx2 sends only whole vectors this
// way.
template <bool Half>
GGML_TARGET_AVX2 inline __m256 load8(const char* p) {
  if constexpr (Half) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  }
}

// NV whole vectors of 8 elements; v_base already points at the first one.
template <int NV, bool Half>
GGML_TARGET_AVX2 inline void fold_group_avx2(void* o, const char* v_base, size_t v_stride, const int32_t* keys,
                                             const float* rescale, const float* weight, int64_t n) {
  constexpr int64_t kElem = Half ? 2 : 4;
  auto* out = static_cast<char*>(o);
  // Up to 8 accumulators, half of the 16 vector registers AVX2 has, which leaves room for the
  // factor and the loaded row.
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int c = 0; c < NV; ++c) {
    acc[c] = Half ? vec::load_half8(reinterpret_cast<const uint16_t*>(out) + 8 * c)
                  : _mm256_loadu_ps(reinterpret_cast<const float*>(out) + 8 * c);
  }
  for (int64_t t = 0; t < n; ++t) {
    prefetch_row(v_base, v_stride, keys, t, n, 8 * NV * kElem);
    const char* v = v_base + static_cast<size_t>(keys[t]) * v_stride;
    // As in fold_group_avx512, the old sum is rescaled before the new row joins it, and in the F16
    // case each operation is followed by its own rounding.
    if (rescale[t] != 1.0f) {
      const __m256 vs = _mm256_set1_ps(rescale[t]);
#pragma GCC unroll 8
      for (int c = 0; c < NV; ++c) {
        acc[c] = _mm256_mul_ps(acc[c], vs);
        if constexpr (Half) {
          acc[c] = through_half8(acc[c]);
        }
      }
    }
    const __m256 vw = _mm256_set1_ps(weight[t]);
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      acc[c] = _mm256_add_ps(acc[c], _mm256_mul_ps(load8<Half>(v + 8 * c * kElem), vw));
      if constexpr (Half) {
        acc[c] = through_half8(acc[c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < NV; ++c) {
    if constexpr (Half) {
      vec::store_half8(reinterpret_cast<uint16_t*>(out) + 8 * c, acc[c]);
    } else {
      _mm256_storeu_ps(reinterpret_cast<float*>(out) + 8 * c, acc[c]);
    }
  }
}

template <bool Half>
GGML_TARGET_AVX2 void fold_avx2(void* o, int64_t d_v, const char* v_base, size_t v_stride, const int32_t* keys,
                                const float* rescale, const float* weight, int64_t n) {
  constexpr int64_t kElem = Half ? 2 : 4;
  auto* out = static_cast<char*>(o);
  // Rounded down to a multiple of 8. For d_v = 100 it is 96: one group of 8 vectors, one of 4,
  // then columns 96 to 99 singly.
  const int64_t whole = d_v / 8 * 8;
  for (int64_t d = 0; d < whole; d += 64) {
    void* od = out + d * kElem;
    const char* vd = v_base + d * kElem;
    // Between 1 and 8, as the loop runs only while at least one whole vector is left; the default
    // case is 1.
    switch (std::min<int64_t>(whole - d, 64) / 8) {
      case 8: fold_group_avx2<8, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
      case 7: fold_group_avx2<7, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
      case 6: fold_group_avx2<6, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
      case 5: fold_group_avx2<5, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
      case 4: fold_group_avx2<4, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
      case 3: fold_group_avx2<3, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
      case 2: fold_group_avx2<2, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
      default: fold_group_avx2<1, Half>(od, vd, v_stride, keys, rescale, weight, n); break;
    }
  }
  // the elements past the last whole vector, one at a time as the portable update does them
  for (int64_t d = whole; d < d_v; ++d) {
    if constexpr (Half) {
      auto* o16 = reinterpret_cast<uint16_t*>(out);
      // Held as a float, but passed through F16 after the rescale and again after the addition, so
      // a tail column rounds at the same points as the vector columns.
      float x = half_to_float(o16[d]);
      for (int64_t t = 0; t < n; ++t) {
        const uint16_t* v = key_row<uint16_t>(v_base, v_stride, keys[t]);
        if (rescale[t] != 1.0f) {
          x = half_to_float(float_to_half(x * rescale[t]));
        }
        x = half_to_float(float_to_half(x + half_to_float(v[d]) * weight[t]));
      }
      o16[d] = float_to_half(x);
    } else {
      // The F32 case has no rounding step of its own beyond that of the float operations.
      auto* of = reinterpret_cast<float*>(out);
      float x = of[d];
      for (int64_t t = 0; t < n; ++t) {
        const float* v = key_row<float>(v_base, v_stride, keys[t]);
        if (rescale[t] != 1.0f) {
          x *= rescale[t];
        }
        x = x + v[d] * weight[t];
      }
      of[d] = x;
    }
  }
}

GGML_TARGET_AVX2 void accumulate_f16_avx2(uint16_t* o, int64_t d_v, const char* v_base, size_t v_stride,
                                          const int32_t* keys, const float* rescale, const float* weight, int64_t n) {
  fold_avx2<true>(o, d_v, v_base, v_stride, keys, rescale, weight, n);
}

GGML_TARGET_AVX2 void accumulate_f32_avx2(float* o, int64_t d_v, const char* v_base, size_t v_stride,
                                          const int32_t* keys, const float* rescale, const float* weight, int64_t n) {
  fold_avx2<false>(o, d_v, v_base, v_stride, keys, rescale, weight, n);
}

// Filled by position, so the order has to match the fields of FlashRowKernels. The F16 and F32
// versions of the scores, rows and spans kernels have the same signatures, so swapping such a pair
// would still compile.
const FlashRowKernels kAvx512 = {softmax_steps_avx512,        widen_query_f16_avx512,     scores_f16_avx512,
                                 scores_f32_avx512,           accumulate_f16_avx512,      accumulate_f32_avx512,
                                 accumulate_rows_f16_avx512,  accumulate_rows_f32_avx512, accumulate_spans_f16_avx512,
                                 accumulate_spans_f32_avx512, running_max_before_avx512};
// The four null entries are the rows and spans kernels; a caller has to test them before use and
// otherwise fold one row at a time. The softmax steps and the running maximum use the scalar loops
// at this level.
const FlashRowKernels kAvx2 = {softmax_steps_scalar,
                               widen_query_f16_avx2,
                               scores_f16_avx2,
                               scores_f32_avx2,
                               accumulate_f16_avx2,
                               accumulate_f32_avx2,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               running_max_before_scalar};

#endif

}  // namespace

// Both the level asked for and the level the machine supports must reach a table's level. Asking
// for AVX-512 where only AVX2 is supported therefore gives the AVX2 table. The tables are
// constants with static lifetime, so the caller frees nothing.
const FlashRowKernels* flash_row_kernels(int vec_level) {
#if GGML_VEC_X86
  if (vec_level >= kVecAvx512 && vec_level_supported() >= kVecAvx512) {
    return &kAvx512;
  }
  if (vec_level >= kVecAvx2 && vec_level_supported() >= kVecAvx2) {
    return &kAvx2;
  }
#else
  (void)vec_level;
#endif
  // Null tells the caller that no table fits and that it has to use portable code, as the two
  // functions below do.
  return nullptr;
}

}  // namespace ggml_core

// Runs the kernel of the active level through a plain C symbol, with the scalar loop standing in
// when there is no table. max_before is an input here and has to be filled first, for instance by
// ggml_compat_flash_running_max_before.
extern "C" void ggml_compat_flash_softmax_steps(const float* scores, const float* max_before, float* rescale,
                                                float* weight, int64_t n) {
  using namespace ggml_core;
  const FlashRowKernels* kern = flash_row_kernels(vec_level_active());
  (kern != nullptr ? kern->softmax_steps : softmax_steps_scalar)(scores, max_before, rescale, weight, n);
}

extern "C" float ggml_compat_flash_running_max_before(const float* scores, float* max_before, float running_max,
                                                      int64_t n) {
  using namespace ggml_core;
  const FlashRowKernels* kern = flash_row_kernels(vec_level_active());
  // The scalar loop is also what the AVX2 table holds, so the vector scan runs only when the
  // AVX-512 table is chosen.
  return (kern != nullptr ? kern->running_max_before : running_max_before_scalar)(scores, max_before, running_max, n);
}
