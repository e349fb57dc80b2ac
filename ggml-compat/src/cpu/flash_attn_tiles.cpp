// AVX2 and AVX-512 kernels of the tiled flash-attention recipe.
#include "ggml-compat/src/cpu/flash_attn_tiles.h"

#include "ggml-compat/src/cpu/vec_math.h"

#include <algorithm>
#include <cmath>

namespace ggml_core {

namespace {

#if GGML_VEC_X86

// ---- AVX-512: 16 keys per vector, 4 vectors per tile row ----

// R query rows against the 64 keys of a tile: 4R accumulators, one fused multiply-add chain from
// zero over d_k for every score.
template <int R>
GGML_TARGET_AVX512 inline void scores_rows_avx512(const float* q, int64_t d_k, const float* kt, float* s) {
  // One accumulator vector per query row and per 16 keys: acc[r][c] gathers row r's scores of keys
  // 16c to 16c + 15. They stay in registers over the whole d loop and reach s once, at the end, so
  // s is overwritten rather than added to, and a d_k of 0 gives zeros.
  __m512 acc[R][4];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      acc[r][c] = _mm512_setzero_ps();
    }
  }
  for (int64_t d = 0; d < d_k; ++d) {
    // The tile is stored by dimension: the 64 keys' values of element d lie side by side at kt + d
    // * kTileKeys, so key j's element d is kt[d * 64 + j]. That is what lets one broadcast query
    // element multiply 16 keys at once with no horizontal sum.
    const float* k = kt + d * kTileKeys;
    const __m512 k0 = _mm512_loadu_ps(k);
    const __m512 k1 = _mm512_loadu_ps(k + 16);
    const __m512 k2 = _mm512_loadu_ps(k + 32);
    const __m512 k3 = _mm512_loadu_ps(k + 48);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 qv = _mm512_set1_ps(q[r * d_k + d]);
      acc[r][0] = _mm512_fmadd_ps(qv, k0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(qv, k1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(qv, k2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(qv, k3, acc[r][3]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      // Full vectors are stored, so each row of s needs room for kTileKeys floats even when the
      // tile holds fewer real keys; the unused lanes are dealt with by finish_scores, which is
      // given the real count.
      _mm512_storeu_ps(s + r * kTileKeys + 16 * c, acc[r][c]);
    }
  }
}

// Six rows keep 24 accumulators and the four key vectors in the 32 registers.
constexpr int kScoreRowsAvx512 = 6;

// Cuts the query rows into groups of six and a remainder, each size with its own instantiation so
// that the accumulator count is fixed at compile time. With n_q = 8 the first pass takes rows 0 to
// 5 and the second, at i = 6, takes case 2. Rows of q are packed d_k apart, rows of s kTileKeys
// apart.
GGML_TARGET_AVX512 void scores_avx512(const float* q, int64_t n_q, int64_t d_k, const float* kt, float* s) {
  for (int64_t i = 0; i < n_q; i += kScoreRowsAvx512) {
    const float* qi = q + i * d_k;
    float* si = s + i * kTileKeys;
    switch (std::min<int64_t>(kScoreRowsAvx512, n_q - i)) {
      case 6: scores_rows_avx512<6>(qi, d_k, kt, si); break;
      case 5: scores_rows_avx512<5>(qi, d_k, kt, si); break;
      case 4: scores_rows_avx512<4>(qi, d_k, kt, si); break;
      case 3: scores_rows_avx512<3>(qi, d_k, kt, si); break;
      case 2: scores_rows_avx512<2>(qi, d_k, kt, si); break;
      default: scores_rows_avx512<1>(qi, d_k, kt, si); break;
    }
  }
}

// Turns raw dot products into soft-max inputs in place, row[j] * scale + slope * mask[j], with the
// half-float mask term added after scaling and left out when mask is null. Returns the largest of
// the first n results, which exp_row takes as its max. An n of 0 returns -INFINITY.
GGML_TARGET_AVX512 float finish_scores_avx512(float* row, int64_t n, float scale, const uint16_t* mask, float slope) {
  const __m512 vs = _mm512_set1_ps(scale);
  const __m512 vslope = _mm512_set1_ps(slope);
  __m512 vmax = _mm512_set1_ps(-INFINITY);
  for (int64_t j = 0; j < n; j += 16) {
    // Lanes at or past n are neither loaded from row or mask, nor stored, nor counted in the
    // maximum. For n = 40 the steps at j = 0 and 16 are full and the one at j = 32 covers 8 lanes.
    const __mmask16 m = vec::tail_mask(n - j);
    __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, row + j), vs);
    if (mask != nullptr) {
      x = _mm512_add_ps(x, _mm512_mul_ps(vslope, vec::load_half16_masked(mask + j, m)));
    }
    _mm512_mask_storeu_ps(row + j, m, x);
    // The masked maximum matters because the zeroing load leaves 0 in the lanes past n, and that 0
    // would win over a row whose real scores are all negative.
    vmax = _mm512_mask_max_ps(vmax, m, vmax, x);
  }
  return _mm512_reduce_max_ps(vmax);
}

// Replaces each score by exp(score - max) and returns the sum of the results, leaving the division
// by a total to the caller. Scores 1, 3, 2 with max 3 become about 0.135, 1 and 0.368, sum 1.503.
// The max has to be at least every score in the row, and finite: -INFINITY minus itself is NaN.
GGML_TARGET_AVX512 float exp_row_avx512(float* row, int64_t n, float max) {
  const __m512 vm = _mm512_set1_ps(max);
  __m512 sum = _mm512_setzero_ps();
  for (int64_t j = 0; j < n; j += 16) {
    const __mmask16 m = vec::tail_mask(n - j);
    // row[j] - max is at most 0 unless something is NaN
    const __m512 e =
        _mm512_maskz_mov_ps(m, vec::exp16_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + j), vm)));
    // Lanes past n were zeroed in e, so they add nothing to the sum, and the masked store leaves
    // their memory as it was.
    _mm512_mask_storeu_ps(row + j, m, e);
    sum = _mm512_add_ps(sum, e);
  }
  return _mm512_reduce_add_ps(sum);
}

// R rows of NV vectors of 16 each (the last cut to last_mask), sharing each value row's loads.
template <int R, int NV>
GGML_TARGET_AVX512 inline void accumulate_rows_group_avx512(float* const* o, __mmask16 last_mask, const float* alpha,
                                                            const float* const* p, int64_t n, const float* v,
                                                            size_t v_stride) {
  // Holds a block of the output rows in registers while all n value rows are folded in, so the
  // output is loaded and stored once per block instead of once per key.
  __m512 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m512 va = _mm512_set1_ps(alpha[r]);
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      const __mmask16 m = c == NV - 1 ? last_mask : static_cast<__mmask16>(0xffff);
      // The old output is scaled by alpha before any key is added, giving o * alpha + sum of p[j]
      // * v[j]. The multiply is done even for an alpha of 0, so o must already hold finite values:
      // 0 times infinity or NaN is NaN. With n = 0 the row is just rescaled.
      acc[r][c] = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, o[r] + 16 * c), va);
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    // v_stride counts floats, not bytes, since it is added to a float pointer.
    const float* vj = v + static_cast<size_t>(j) * v_stride;
    __m512 vv[NV];
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      const __mmask16 m = c == NV - 1 ? last_mask : static_cast<__mmask16>(0xffff);
      vv[c] = _mm512_maskz_loadu_ps(m, vj + 16 * c);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 pj = _mm512_set1_ps(p[r][j]);
#pragma GCC unroll 8
      for (int c = 0; c < NV; ++c) {
        acc[r][c] = _mm512_fmadd_ps(pj, vv[c], acc[r][c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      const __mmask16 m = c == NV - 1 ? last_mask : static_cast<__mmask16>(0xffff);
      // The last vector is stored under its mask because output rows are packed d_v apart: a full
      // store would overwrite the start of the next row.
      _mm512_mask_storeu_ps(o[r] + 16 * c, m, acc[r][c]);
    }
  }
}

// Walks the columns in blocks of 64, each block making its own pass over the n value rows, and
// picks the vector count for the last one. For d_v = 100 the first block has four full vectors;
// the second has 36 columns left, so nv = (36 + 15) / 16 = 3 and the last mask covers 36 - 32 = 4
// lanes.
template <int R>
GGML_TARGET_AVX512 void accumulate_rows_fixed_avx512(float* const* o, int64_t d_v, const float* alpha,
                                                     const float* const* p, int64_t n, const float* v,
                                                     size_t v_stride) {
  for (int64_t d = 0; d < d_v; d += 64) {
    const int64_t left = d_v - d;
    const int nv = static_cast<int>(left >= 64 ? 4 : (left + 15) / 16);
    const __mmask16 last = vec::tail_mask(left - 16 * (nv - 1));
    float* od[R];
    for (int r = 0; r < R; ++r) {
      od[r] = o[r] + d;
    }
    switch (nv) {
      case 4: accumulate_rows_group_avx512<R, 4>(od, last, alpha, p, n, v + d, v_stride); break;
      case 3: accumulate_rows_group_avx512<R, 3>(od, last, alpha, p, n, v + d, v_stride); break;
      case 2: accumulate_rows_group_avx512<R, 2>(od, last, alpha, p, n, v + d, v_stride); break;
      default: accumulate_rows_group_avx512<R, 1>(od, last, alpha, p, n, v + d, v_stride); break;
    }
  }
}

// Six rows of four vectors keep 24 accumulators and the four value vectors in registers.
constexpr int kRowsAvx512 = 6;

// Updates the output rows listed in rows, six at a time, so that rows needing no update can be
// left out. An entry of rows indexes o, p and alpha alike, so those arrays are laid out for the
// full set of rows, not for the list. An index must not repeat within a group: both copies would
// start from the same old output and the later store would discard the other's sum.
GGML_TARGET_AVX512 void accumulate_rows_avx512(float* o, int64_t d_v, const int32_t* rows, int64_t n_rows,
                                               const float* alpha, const float* p, int64_t n, const float* v,
                                               size_t v_stride) {
  for (int64_t r0 = 0; r0 < n_rows; r0 += kRowsAvx512) {
    const int group = static_cast<int>(std::min<int64_t>(kRowsAvx512, n_rows - r0));
    float* og[kRowsAvx512];
    const float* pg[kRowsAvx512];
    float ag[kRowsAvx512];
    for (int r = 0; r < group; ++r) {
      const int64_t row = rows[r0 + r];
      og[r] = o + row * d_v;
      pg[r] = p + row * kTileKeys;
      ag[r] = alpha[row];
    }
    switch (group) {
      case 6: accumulate_rows_fixed_avx512<6>(og, d_v, ag, pg, n, v, v_stride); break;
      case 5: accumulate_rows_fixed_avx512<5>(og, d_v, ag, pg, n, v, v_stride); break;
      case 4: accumulate_rows_fixed_avx512<4>(og, d_v, ag, pg, n, v, v_stride); break;
      case 3: accumulate_rows_fixed_avx512<3>(og, d_v, ag, pg, n, v, v_stride); break;
      case 2: accumulate_rows_fixed_avx512<2>(og, d_v, ag, pg, n, v, v_stride); break;
      default: accumulate_rows_fixed_avx512<1>(og, d_v, ag, pg, n, v, v_stride); break;
    }
  }
}

// ---- AVX2: 8 keys per vector; scores in two halves of 32 keys ----

GGML_TARGET_AVX2 void scores_avx2(const float* q, int64_t n_q, int64_t d_k, const float* kt, float* s) {
  // Halving the tile is what makes two query rows fit in 16 registers: 8 accumulators, 4 key
  // vectors and one broadcast make 13, where two rows over all 64 keys would need 16 for the
  // accumulators alone. Each half makes its own pass over the query rows and writes its own 32
  // columns of s.
  for (int64_t half = 0; half < kTileKeys; half += 32) {
    int64_t i = 0;
    for (; i + 2 <= n_q; i += 2) {
      __m256 acc[2][4];
#pragma GCC unroll 8
      for (auto& row : acc) {
#pragma GCC unroll 8
        for (__m256& a : row) {
          a = _mm256_setzero_ps();
        }
      }
      const float* q0 = q + i * d_k;
      for (int64_t d = 0; d < d_k; ++d) {
        const float* k = kt + d * kTileKeys + half;
        const __m256 k0 = _mm256_loadu_ps(k);
        const __m256 k1 = _mm256_loadu_ps(k + 8);
        const __m256 k2 = _mm256_loadu_ps(k + 16);
        const __m256 k3 = _mm256_loadu_ps(k + 24);
#pragma GCC unroll 8
        for (int r = 0; r < 2; ++r) {
          const __m256 qv = _mm256_broadcast_ss(q0 + r * d_k + d);
          acc[r][0] = _mm256_fmadd_ps(qv, k0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(qv, k1, acc[r][1]);
          acc[r][2] = _mm256_fmadd_ps(qv, k2, acc[r][2]);
          acc[r][3] = _mm256_fmadd_ps(qv, k3, acc[r][3]);
        }
      }
#pragma GCC unroll 8
      for (int r = 0; r < 2; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < 4; ++c) {
          _mm256_storeu_ps(s + (i + r) * kTileKeys + half + 8 * c, acc[r][c]);
        }
      }
    }
    // Takes the last row when n_q is odd. With a single row no key vector is shared, so each is
    // loaded right where it is multiplied.
    for (; i < n_q; ++i) {
      __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      const float* q0 = q + i * d_k;
      for (int64_t d = 0; d < d_k; ++d) {
        const float* k = kt + d * kTileKeys + half;
        const __m256 qv = _mm256_broadcast_ss(q0 + d);
#pragma GCC unroll 8
        for (int c = 0; c < 4; ++c) {
          acc[c] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + 8 * c), acc[c]);
        }
      }
#pragma GCC unroll 8
      for (int c = 0; c < 4; ++c) {
        _mm256_storeu_ps(s + i * kTileKeys + half + 8 * c, acc[c]);
      }
    }
  }
}

GGML_TARGET_AVX2 float finish_scores_avx2(float* row, int64_t n, float scale, const uint16_t* mask, float slope) {
  // rows are kTileKeys long, so whole vectors can be read; lanes past n are left out of the max
  const __m256 vs = _mm256_set1_ps(scale);
  // Same formula as the AVX-512 version, but lanes past n are handled differently: here they are
  // written as -INFINITY up to the end of the last vector, and exp_row_avx2 depends on that.
  const __m256 vslope = _mm256_set1_ps(slope);
  __m256 vmax = _mm256_set1_ps(-INFINITY);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  alignas(32) uint16_t mask_tail[8];
  for (int64_t j = 0; j < n; j += 8) {
    __m256 x = _mm256_mul_ps(_mm256_loadu_ps(row + j), vs);
    if (mask != nullptr) {
      const uint16_t* m = mask + j;
      // The mask row, unlike the score row, is not read past n, so a partial last vector goes
      // through a zero-filled copy. For n = 20, the step at j = 16 copies mask[16] to mask[19] and
      // fills the other four entries with 0.
      if (j + 8 > n) {
        for (int64_t k = 0; k < 8; ++k) {
          mask_tail[k] = j + k < n ? mask[j + k] : 0;
        }
        m = mask_tail;
      }
      x = _mm256_add_ps(x, _mm256_mul_ps(vslope, vec::load_half8(m)));
    }
    // A lane is valid when its index is below n - j; with n = 20 and j = 16 lanes 0 to 3 pass. The
    // blend then puts -INFINITY in the others, which can't raise the maximum.
    const __m256 valid = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - j)), lane));
    x = _mm256_blendv_ps(_mm256_set1_ps(-INFINITY), x, valid);
    _mm256_storeu_ps(row + j, x);
    vmax = _mm256_max_ps(vmax, x);
  }
  return vec::hmax8(vmax);
}

// Same result as exp_row_avx512, but without a tail mask, so it must run after finish_scores_avx2
// on the same row with the same n. It also needs a finite max, or the padding lanes would become
// -INFINITY minus -INFINITY, which is NaN, and spoil the sum.
GGML_TARGET_AVX2 float exp_row_avx2(float* row, int64_t n, float max) {
  // lanes past n hold -inf (finish_scores), so exp gives 0 there
  const __m256 vm = _mm256_set1_ps(max);
  __m256 sum = _mm256_setzero_ps();
  for (int64_t j = 0; j < n; j += 8) {
    const __m256 e = vec::exp8(_mm256_sub_ps(_mm256_loadu_ps(row + j), vm));
    _mm256_storeu_ps(row + j, e);
    sum = _mm256_add_ps(sum, e);
  }
  return vec::hsum8(sum);
}

// R rows of NV vectors of 8 each, sharing each value row's loads.
template <int R, int NV>
GGML_TARGET_AVX2 inline void accumulate_rows_group_avx2(float* const* o, const float* alpha, const float* const* p,
                                                        int64_t n, const float* v, size_t v_stride) {
  __m256 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m256 va = _mm256_set1_ps(alpha[r]);
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      acc[r][c] = _mm256_mul_ps(_mm256_loadu_ps(o[r] + 8 * c), va);
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    const float* vj = v + static_cast<size_t>(j) * v_stride;
    // The probabilities are broadcast before the column loop and one value vector is loaded at a
    // time: for three rows of four vectors that is 12 accumulators, 3 broadcasts and 1 value
    // vector, exactly the 16 registers.
    __m256 pj[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      pj[r] = _mm256_broadcast_ss(p[r] + j);
    }
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      const __m256 vv = _mm256_loadu_ps(vj + 8 * c);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        acc[r][c] = _mm256_fmadd_ps(pj[r], vv, acc[r][c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) {
      _mm256_storeu_ps(o[r] + 8 * c, acc[r][c]);
    }
  }
}

// Walks the columns in blocks of 32 with whole vectors and no tail mask, so d_v has to be a
// multiple of 8. For d_v = 48 the first block takes four vectors and the second, with 16 columns
// left, takes case 2.
template <int R>
GGML_TARGET_AVX2 void accumulate_rows_fixed_avx2(float* const* o, int64_t d_v, const float* alpha,
                                                 const float* const* p, int64_t n, const float* v, size_t v_stride) {
  for (int64_t d = 0; d < d_v; d += 32) {
    const int64_t left = d_v - d;
    float* od[R];
    for (int r = 0; r < R; ++r) {
      od[r] = o[r] + d;
    }
    switch (left >= 32 ? 4 : left / 8) {
      case 4: accumulate_rows_group_avx2<R, 4>(od, alpha, p, n, v + d, v_stride); break;
      case 3: accumulate_rows_group_avx2<R, 3>(od, alpha, p, n, v + d, v_stride); break;
      case 2: accumulate_rows_group_avx2<R, 2>(od, alpha, p, n, v + d, v_stride); break;
      default: accumulate_rows_group_avx2<R, 1>(od, alpha, p, n, v + d, v_stride); break;
    }
  }
}

// Three rows of four vectors: twelve accumulators, with room for a value vector and broadcasts.
constexpr int kRowsAvx2 = 3;

// Works as accumulate_rows_avx512 does, with groups of three, and has the same rule against
// repeated indexes within a group.
GGML_TARGET_AVX2 void accumulate_rows_avx2(float* o, int64_t d_v, const int32_t* rows, int64_t n_rows,
                                           const float* alpha, const float* p, int64_t n, const float* v,
                                           size_t v_stride) {
  for (int64_t r0 = 0; r0 < n_rows; r0 += kRowsAvx2) {
    const int group = static_cast<int>(std::min<int64_t>(kRowsAvx2, n_rows - r0));
    float* og[kRowsAvx2];
    const float* pg[kRowsAvx2];
    float ag[kRowsAvx2];
    for (int r = 0; r < group; ++r) {
      const int64_t row = rows[r0 + r];
      og[r] = o + row * d_v;
      pg[r] = p + row * kTileKeys;
      ag[r] = alpha[row];
    }
    switch (group) {
      case 3: accumulate_rows_fixed_avx2<3>(og, d_v, ag, pg, n, v, v_stride); break;
      case 2: accumulate_rows_fixed_avx2<2>(og, d_v, ag, pg, n, v, v_stride); break;
      default: accumulate_rows_fixed_avx2<1>(og, d_v, ag, pg, n, v, v_stride); break;
    }
  }
}

// The entries are positional, so they must follow the member order of FlashTileKernels. Kernels of
// the two families should not be mixed on one row, since each exp_row relies on how its own
// finish_scores treats the lanes past n.
const FlashTileKernels kAvx512 = {scores_avx512, finish_scores_avx512, exp_row_avx512, accumulate_rows_avx512};
const FlashTileKernels kAvx2 = {scores_avx2, finish_scores_avx2, exp_row_avx2, accumulate_rows_avx2};

#endif

}  // namespace

// Both the requested level and the processor must reach a family for it to be chosen, so a request
// for AVX-512 on a processor with only AVX2 gets the AVX2 table. The wider family is tested first
// so that a level meeting both gets it. The caller must handle a null result, and must not free
// the table, which is static.
const FlashTileKernels* flash_tile_kernels(int vec_level) {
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
  return nullptr;
}

}  // namespace ggml_core
