// Element-wise functions of one operand, computed in float (F16/BF16 widened and rounded back).
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <gnu/libc-version.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace ggml_core {

namespace {

// Transforms tensors row by row with functions of one operand, plus the gated swiglu, working on
// the share of rows that split_range gives the calling part. compute_unary and compute_glu assert
// unary_supported, bring a row into float, transform it and leave the result in dst. apply_unary
// tries the AVX-512 helpers, then the AVX2 ones, then portable loops; a helper either declines
// with false before writing anything, or reports how far it got so that scalar code can finish.
// The erf helpers mix library calls with a vector erf and work in chunks that fit fixed stack
// buffers. ggml_compat_erf_floats offers the same erf on plain arrays.
constexpr float kSqrt2OverPi = 0.79788456080286535588f;
constexpr float kGeluCoef = 0.044715f;
constexpr float kInvSqrt2 = 0.70710678118654752440f;

float gelu_tanh(float x) { return 0.5f * x * (1.0f + std::tanh(kSqrt2OverPi * x * (1.0f + kGeluCoef * x * x))); }

// The CPU reads GELU from a table indexed by the half-precision input and holding half-precision
// results; rounding the same way keeps results close to other implementations.
const std::vector<uint16_t>& gelu_table() {
  // A function-local static is built once, on first use; threads arriving meanwhile wait for it,
  // so parts can share the table without a lock of their own.
  static const std::vector<uint16_t> table = [] {
    // One entry per 16-bit pattern, infinities and NaNs included, so an index from float_to_half
    // needs no range check.
    std::vector<uint16_t> t(65536);
    for (uint32_t h = 0; h < 65536; ++h) {
      t[h] = float_to_half(gelu_tanh(half_to_float(static_cast<uint16_t>(h))));
    }
    return t;
  }();
  return table;
}

float gelu_half_table(float x) {
  // The cutoffs also catch the infinities: gelu_tanh at minus infinity would be infinity times
  // zero, a NaN, where this gives 0. A NaN input fails both comparisons and goes through the
  // table.
  if (x <= -10.0f) {
    return 0.0f;
  }
  if (x >= 10.0f) {
    return x;
  }
  // The input's half-precision bits are the index: 1.0f has the bits 0x3C00, so entry 15360 is
  // read.
  return half_to_float(gelu_table()[float_to_half(x)]);
}

float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x * kInvSqrt2)); }

#if GGML_VEC_X86

// Below this the library's erff takes about 5 ns here, above it about 20 ns; below it the vector
// erf would also leave more than half of the arguments to erff (the margins in vec_math.h). So a
// run of groups whose arguments are all below it goes to erff in one plain loop, and only a group
// with an argument at or above it (or NaN) takes the vector erf; the arguments that one is unsure
// of are listed and taken from erff at the end of the chunk.
constexpr float kErfLibraryFastBelow = 1.25f;
// Sizes the stack buffers below, so a chunk must not be longer. It has to stay a multiple of 16:
// the AVX2 loops rely on full chunks leaving no remainder, and the AVX-512 loops on partial groups
// occurring only at the end.
constexpr int64_t kErfChunk = 1024;

// The vector erf gives the C library's erff only where its margins were measured: against
// another library's erff every argument takes that erff.
bool erf_margins_hold() {
  // Compared once and kept, as the C library does not change while the process runs.
  static const bool hold = std::strcmp(gnu_get_libc_version(), vec::kErfMarginLibrary) == 0;
  return hold;
}

// Built for the baseline processor, as the portable loop is.
__attribute__((noinline)) void erff_run(const float* t, float* e, int64_t n) {
  // n may be 0, which happens when a slow group comes first or directly follows another one.
  for (int64_t k = 0; k < n; ++k) {
    e[k] = std::erf(t[k]);
  }
}

// Writes e[0..n) for n up to kErfChunk, alternating between a run of fast groups and one slow
// group. t and e must not overlap: the redo pass at the end reads t again after e has been
// written.
GGML_TARGET_AVX512 void erf_chunk_avx512(const float* t, float* e, int64_t n) {
  alignas(64) int32_t redo[kErfChunk];
  int64_t n_redo = 0;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int64_t i = 0;
  while (i < n) {
    int64_t j = i;
    for (; j + 8 <= n; j += 8) {
      // Clearing the sign bit gives the absolute value, so one comparison covers both signs.
      const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_loadu_ps(t + j));
      // The predicate is "not less than, or unordered": exactly 1.25 and NaN both end the run,
      // while an ordinary >= would let NaN pass as fast.
      if (_mm256_cmp_ps_mask(a, _mm256_set1_ps(kErfLibraryFastBelow), _CMP_NLT_UQ) != 0) {
        break;
      }
    }
    // the tail group counts as slow: the vector erf takes it with a mask
    const auto lanes = static_cast<__mmask8>(n - j >= 8 ? 0xff : (1u << (n - j)) - 1u);
    // The fast run before the slow group is finished first; i to j covers whole groups only, since
    // the scan stops short of a partial one.
    erff_run(t + i, e + i, std::min(j, n) - i);
    if (j >= n) {
      break;
    }
    // Receives a bit for each lane whose vector result may differ from erff.
    __mmask8 unsure;
    _mm256_mask_storeu_ps(e + j, lanes, vec::erf8_libm(_mm256_maskz_loadu_ps(lanes, t + j), unsure));
    // Lanes beyond the tail were loaded as zero; a bit left set for one would list a position past
    // n.
    unsure &= lanes;
    const __m256i at = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(j)));
    // Compress packs the unsure positions to the front: with j = 16 and bits 0 and 5 set it stores
    // 16, 21 and six zeros, which the next store overwrites because n_redo grows by 2. The full
    // 8-wide store stays inside redo, as n_redo is at most j and j is at most 1016.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(redo + n_redo), _mm256_maskz_compress_epi32(unsure, at));
    n_redo += __builtin_popcount(unsure);
    i = j + 8;
  }
  // Replaces the unsure vector results, already stored in e, with the library's.
  for (int64_t k = 0; k < n_redo; ++k) {
    e[redo[k]] = std::erf(t[redo[k]]);
  }
}

// The same in groups of four; returns how many it did (whole groups only).
GGML_TARGET_AVX2 int64_t erf_chunk_avx2(const float* t, float* e, int64_t n) {
  int32_t redo[kErfChunk];
  int64_t n_redo = 0;
  const int64_t whole = n / 4 * 4;
  int64_t i = 0;
  while (i < whole) {
    int64_t j = i;
    for (; j < whole; j += 4) {
      const __m128 a = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_loadu_ps(t + j));
      if (_mm_movemask_ps(_mm_cmp_ps(a, _mm_set1_ps(kErfLibraryFastBelow), _CMP_NLT_UQ)) != 0) {
        break;
      }
    }
    erff_run(t + i, e + i, j - i);
    if (j >= whole) {
      break;
    }
    int unsure;
    _mm_storeu_ps(e + j, vec::erf4_libm(_mm_loadu_ps(t + j), unsure));
    // Walks the set bits from the lowest: for 0b1010 it appends j + 1 and j + 3, and left &= left
    // - 1 clears the bit just handled.
    for (unsigned left = static_cast<unsigned>(unsure); left != 0; left &= left - 1) {
      redo[n_redo++] = static_cast<int32_t>(j) + __builtin_ctz(left);
    }
    i = j + 4;
  }
  for (int64_t k = 0; k < n_redo; ++k) {
    e[redo[k]] = std::erf(t[redo[k]]);
  }
  // Elements from here to n, at most three, are untouched and belong to the caller.
  return whole;
}

// Covers the whole array, since the chunk function masks its tail. t and out must be separate
// arrays.
GGML_TARGET_AVX512 void erf_avx512(const float* t, float* out, int64_t n) {
  for (int64_t c = 0; c < n; c += kErfChunk) {
    erf_chunk_avx512(t + c, out + c, std::min(kErfChunk, n - c));
  }
}

// Returns how many leading elements were written. Keeping only the last chunk's count works
// because full chunks are multiples of four: for n = 1027 the second chunk has 3 elements and
// returns 0, so done is 1024 + 0.
GGML_TARGET_AVX2 int64_t erf_avx2(const float* t, float* out, int64_t n) {
  int64_t done = 0;
  for (int64_t c = 0; c < n; c += kErfChunk) {
    done = c + erf_chunk_avx2(t + c, out + c, std::min(kErfChunk, n - c));
  }
  return done;
}

// gelu_erf's float steps in its order, the erf from the chunks above.
GGML_TARGET_AVX512 void gelu_erf_avx512(float* x, int64_t n) {
  // x is overwritten in place, so the scaled arguments get their own buffer; that also keeps the
  // input and output of the erf chunk apart.
  alignas(64) float t[kErfChunk];
  alignas(64) float e[kErfChunk];
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 inv_sqrt2 = _mm512_set1_ps(kInvSqrt2);
  for (int64_t c = 0; c < n; c += kErfChunk) {
    const int64_t m = std::min(kErfChunk, n - c);
    float* xc = x + c;
    for (int64_t i = 0; i < m; i += 16) {
      // The mask keeps both the load and the store within the m elements of the chunk.
      const __mmask16 lanes = vec::tail_mask(m - i);
      _mm512_mask_storeu_ps(t + i, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, xc + i), inv_sqrt2));
    }
    erf_chunk_avx512(t, e, m);
    for (int64_t i = 0; i < m; i += 16) {
      const __mmask16 lanes = vec::tail_mask(m - i);
      const __m512 v = _mm512_maskz_loadu_ps(lanes, xc + i);
      // 0.5f * x * (1 + erf) groups as (0.5f * x) * (1 + erf) in the scalar code; another grouping
      // could round differently.
      const __m512 g = _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, _mm512_maskz_loadu_ps(lanes, e + i)));
      _mm512_mask_storeu_ps(xc + i, lanes, g);
    }
  }
}

// Handles whole groups of four in place and returns their count. For n = 1030 the chunks take 1024
// and 4 elements, so it returns 1028 and the caller computes the last two.
GGML_TARGET_AVX2 int64_t gelu_erf_avx2(float* x, int64_t n) {
  alignas(32) float t[kErfChunk];
  alignas(32) float e[kErfChunk];
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 inv_sqrt2 = _mm_set1_ps(kInvSqrt2);
  int64_t done = 0;
  for (int64_t c = 0; c + 4 <= n; c += kErfChunk) {
    // Rounded down to a multiple of four, so erf_chunk_avx2 completes all m elements and its
    // return value can be ignored.
    const int64_t m = std::min(kErfChunk, n - c) / 4 * 4;
    float* xc = x + c;
    for (int64_t i = 0; i < m; i += 4) {
      _mm_store_ps(t + i, _mm_mul_ps(_mm_loadu_ps(xc + i), inv_sqrt2));
    }
    erf_chunk_avx2(t, e, m);
    for (int64_t i = 0; i < m; i += 4) {
      const __m128 v = _mm_loadu_ps(xc + i);
      _mm_storeu_ps(xc + i, _mm_mul_ps(_mm_mul_ps(half, v), _mm_add_ps(one, _mm_load_ps(e + i))));
    }
    done = c + m;
  }
  return done;
}

// exp, sigmoid and silu with the vector exp, gelu_erf with the vector erf; false for the
// operations left to the portable loops.
GGML_TARGET_AVX512 bool apply_unary_avx512(ggml_unary_op op, float* x, int64_t n) {
  if (op == GGML_UNARY_OP_GELU_ERF) {
    // Declining here leads on to the AVX2 helper, which makes the same check and declines too, so
    // the portable loop with std::erf runs.
    if (!erf_margins_hold()) {
      return false;
    }
    gelu_erf_avx512(x, n);
    return true;
  }
  if (op != GGML_UNARY_OP_EXP && op != GGML_UNARY_OP_SIGMOID && op != GGML_UNARY_OP_SILU) {
    return false;
  }
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = vec::tail_mask(n - i);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
    __m512 r;
    if (op == GGML_UNARY_OP_EXP) {
      r = vec::exp16(v);
    } else {
      // Sigmoid and silu share the denominator 1 + exp(-v) and differ only in the numerator. For v
      // = 0 it is 2, giving 0.5 and 0.
      const __m512 d = _mm512_add_ps(one, vec::exp16(_mm512_sub_ps(_mm512_setzero_ps(), v)));
      r = _mm512_div_ps(op == GGML_UNARY_OP_SILU ? v : one, d);
    }
    _mm512_mask_storeu_ps(x + i, m, r);
  }
  return true;
}

// Same contract as the AVX-512 version: true means the whole row is done, false means x is
// unchanged.
GGML_TARGET_AVX2 bool apply_unary_avx2(ggml_unary_op op, float* x, int64_t n) {
  if (op == GGML_UNARY_OP_GELU_ERF) {
    if (!erf_margins_hold()) {
      return false;
    }
    // Starts at the count the vector code returned, so only the last n % 4 elements are computed
    // here.
    for (int64_t i = gelu_erf_avx2(x, n); i < n; ++i) {
      x[i] = gelu_erf(x[i]);
    }
    return true;
  }
  if (op != GGML_UNARY_OP_EXP && op != GGML_UNARY_OP_SIGMOID && op != GGML_UNARY_OP_SILU) {
    return false;
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  alignas(32) float tail[8] = {};
  for (int64_t i = 0; i < n; i += 8) {
    const int64_t k = n - i < 8 ? n - i : 8;
    float* at = x + i;
    // A short last group is worked on in the padded buffer, so the 8-wide load and store do not
    // reach past the row. With n = 19, the group at i = 16 copies k = 3 floats in and the same 3
    // back. The tail thus uses the same vector exp as the rest.
    if (k < 8) {
      std::memcpy(tail, at, static_cast<size_t>(k) * sizeof(float));
      at = tail;
    }
    const __m256 v = _mm256_loadu_ps(at);
    __m256 r;
    if (op == GGML_UNARY_OP_EXP) {
      r = vec::exp8(v);
    } else {
      const __m256 d = _mm256_add_ps(one, vec::exp8(_mm256_sub_ps(_mm256_setzero_ps(), v)));
      r = _mm256_div_ps(op == GGML_UNARY_OP_SILU ? v : one, d);
    }
    _mm256_storeu_ps(at, r);
    if (k < 8) {
      std::memcpy(x + i, tail, static_cast<size_t>(k) * sizeof(float));
    }
  }
  return true;
}

// silu(gate) * linear with the vector exp.
GGML_TARGET_AVX512 void swiglu_avx512(const float* gate, const float* linear, float* out, int64_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = vec::tail_mask(n - i);
    const __m512 g = _mm512_maskz_loadu_ps(m, gate + i);
    const __m512 d = _mm512_add_ps(one, vec::exp16(_mm512_sub_ps(_mm512_setzero_ps(), g)));
    _mm512_mask_storeu_ps(out + i, m, _mm512_mul_ps(_mm512_div_ps(g, d), _mm512_maskz_loadu_ps(m, linear + i)));
  }
}

// Does whole groups of eight and returns their count; compute_glu finishes the rest with the
// scalar formula.
GGML_TARGET_AVX2 int64_t swiglu_avx2(const float* gate, const float* linear, float* out, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 g = _mm256_loadu_ps(gate + i);
    const __m256 d = _mm256_add_ps(one, vec::exp8(_mm256_sub_ps(_mm256_setzero_ps(), g)));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_div_ps(g, d), _mm256_loadu_ps(linear + i)));
  }
  return i;
}

#endif

// Must agree with the switch in apply_unary: an operation listed here without a case there would
// pass unary_supported and then abort during the compute.
bool unary_op_supported(ggml_unary_op op) {
  switch (op) {
    case GGML_UNARY_OP_ABS:
    case GGML_UNARY_OP_SGN:
    case GGML_UNARY_OP_NEG:
    case GGML_UNARY_OP_STEP:
    case GGML_UNARY_OP_TANH:
    case GGML_UNARY_OP_RELU:
    case GGML_UNARY_OP_SIGMOID:
    case GGML_UNARY_OP_GELU:
    case GGML_UNARY_OP_SILU:
    case GGML_UNARY_OP_EXP:
    case GGML_UNARY_OP_GELU_ERF: return true;
    default: return false;
  }
}

// Replaces x[0..n) in place. The order of attempts matters only for speed and rounding, since a
// helper that returns false has not touched x.
void apply_unary(int vec_level, ggml_unary_op op, float* x, int64_t n) {
#if GGML_VEC_X86
  if (vec_level >= kVecAvx512 && apply_unary_avx512(op, x, n)) {
    return;
  }
  if (vec_level >= kVecAvx2 && apply_unary_avx2(op, x, n)) {
    return;
  }
#else
  (void)vec_level;
#endif
  switch (op) {
    case GGML_UNARY_OP_ABS:
      for (int64_t i = 0; i < n; ++i) x[i] = std::fabs(x[i]);
      return;
    case GGML_UNARY_OP_SGN:
      // NaN fails both comparisons and gives 0, as do both zeros.
      for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? 1.0f : (x[i] < 0.0f ? -1.0f : 0.0f);
      return;
    case GGML_UNARY_OP_NEG:
      for (int64_t i = 0; i < n; ++i) x[i] = -x[i];
      return;
    case GGML_UNARY_OP_STEP:
      for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? 1.0f : 0.0f;
      return;
    case GGML_UNARY_OP_TANH:
      for (int64_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
      return;
    case GGML_UNARY_OP_RELU:
      // NaN also becomes 0 here, because the comparison is false for it.
      for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
      return;
    case GGML_UNARY_OP_SIGMOID:
      for (int64_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
      return;
    case GGML_UNARY_OP_GELU:
      for (int64_t i = 0; i < n; ++i) x[i] = gelu_half_table(x[i]);
      return;
    case GGML_UNARY_OP_SILU:
      for (int64_t i = 0; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
      return;
    case GGML_UNARY_OP_EXP:
      for (int64_t i = 0; i < n; ++i) x[i] = std::exp(x[i]);
      return;
    case GGML_UNARY_OP_GELU_ERF:
      for (int64_t i = 0; i < n; ++i) x[i] = gelu_erf(x[i]);
      return;
    default: GGML_ABORT("unary operation %s is not supported on the CPU", ggml_unary_op_name(op));
  }
}

// The same memory row for row (an operation in place).
bool same_rows(const ggml_tensor* a, const ggml_tensor* b) {
  // nb[0] is not compared, so a caller must check the element strides itself, as compute_unary
  // does.
  return a->data == b->data && a->nb[1] == b->nb[1] && a->nb[2] == b->nb[2] && a->nb[3] == b->nb[3];
}

// No byte of one lies within the span of the other.
bool disjoint(const ggml_tensor* a, const ggml_tensor* b) {
  const auto* a0 = static_cast<const char*>(a->data);
  const auto* b0 = static_cast<const char*>(b->data);
  // Spans that merely touch count as disjoint: 64 bytes at offset 0 and a tensor starting at
  // offset 64 pass.
  return a0 + ggml_nbytes(a) <= b0 || b0 + ggml_nbytes(b) <= a0;
}

}  // namespace

// Serves both compute functions, which assert it. For operations other than GLU and UNARY it
// checks just types and shape, so true does not by itself mean compute_unary has a case for the
// operation.
bool unary_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  // Handled before the same-shape test, which swiglu would fail: its one source holds gate and
  // linear side by side, so a source 512 wide gives a result 256 wide.
  if (dst->op == GGML_OP_GLU) {
    return is_float_like(a->type) && dst->type == a->type && dst->src[1] == nullptr &&
           ggml_get_glu_op(dst) == GGML_GLU_OP_SWIGLU && dst->ne[0] * 2 == a->ne[0] && ggml_nrows(dst) == ggml_nrows(a);
  }
  if (!is_float_like(a->type) || dst->type != a->type || !ggml_are_same_shape(a, dst)) {
    return false;
  }
  if (dst->op == GGML_OP_UNARY) {
    return unary_op_supported(ggml_get_unary_op(dst));
  }
  return true;
}

// Scratch must hold 3n floats: the source row takes the first 2n and the result the last n, so
// neither half is overwritten while still needed. For n = 256 that is 768 floats.
void compute_glu(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  GGML_ASSERT(unary_supported(dst));
  const int64_t n = dst->ne[0];
  const bool swapped = get_op_param_i32(dst, 1) != 0;
  float* row = static_cast<float*>(p.scratch);
  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    load_row(a, row_ptr(a, i1, i2, i3), 2 * n, row);
    // Unswapped, the first half is the gate that goes through silu; swapped, the second half is.
    const float* gate = swapped ? row + n : row;
    const float* linear = swapped ? row : row + n;
    int64_t done = 0;
#if GGML_VEC_X86
    if (p.vec_level >= kVecAvx512) {
      swiglu_avx512(gate, linear, row + 2 * n, n);
      done = n;
    } else if (p.vec_level >= kVecAvx2) {
      done = swiglu_avx2(gate, linear, row + 2 * n, n);
    }
#endif
    // Takes whatever the vector code left: the whole row without vector support, up to seven
    // elements after AVX2, none after AVX-512.
    for (int64_t i = done; i < n; ++i) {
      row[2 * n + i] = gate[i] / (1.0f + std::exp(-gate[i])) * linear[i];
    }
    store_row(dst, row_ptr(dst, i1, i2, i3), n, row + 2 * n);
  }
}

void compute_unary(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  GGML_ASSERT(unary_supported(dst));
  const int64_t ne0 = dst->ne[0];
  float* row = static_cast<float*>(p.scratch);
  // These parameter slots are read as scale and bias only for GGML_OP_SCALE.
  const float scale = dst->op == GGML_OP_SCALE ? get_op_param_f32(dst, 0) : 0.0f;
  const float bias = dst->op == GGML_OP_SCALE ? get_op_param_f32(dst, 1) : 0.0f;

  // Float rows are worked on where they are written: copied once (or not at all in place)
  // rather than into the scratch row and back.
  const bool direct = a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float) &&
                      dst->nb[0] == sizeof(float) && (same_rows(a, dst) || disjoint(a, dst));
  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    if (direct) {
      // In direct mode row no longer points to scratch but into dst, so the operations below write
      // the final result.
      row = reinterpret_cast<float*>(row_ptr(dst, i1, i2, i3));
      const char* from = row_ptr(a, i1, i2, i3);
      // In place the two pointers are equal and the copy is skipped. Otherwise direct guarantees
      // that the tensors do not overlap, which memcpy requires.
      if (from != reinterpret_cast<const char*>(row)) {
        std::memcpy(row, from, static_cast<size_t>(ne0) * sizeof(float));
      }
    } else {
      load_row(a, row_ptr(a, i1, i2, i3), ne0, row);
    }
    switch (dst->op) {
      case GGML_OP_UNARY: apply_unary(p.vec_level, ggml_get_unary_op(dst), row, ne0); break;
      case GGML_OP_SQR:
        for (int64_t i = 0; i < ne0; ++i) row[i] = row[i] * row[i];
        break;
      case GGML_OP_SQRT:
        for (int64_t i = 0; i < ne0; ++i) row[i] = std::sqrt(row[i]);
        break;
      case GGML_OP_LOG:
        for (int64_t i = 0; i < ne0; ++i) row[i] = std::log(row[i]);
        break;
      case GGML_OP_SCALE:
        // Not just a shortcut: adding 0.0f would turn a product of -0.0f into +0.0f.
        if (bias == 0.0f) {
          for (int64_t i = 0; i < ne0; ++i) row[i] = row[i] * scale;
        } else {
          for (int64_t i = 0; i < ne0; ++i) row[i] = row[i] * scale + bias;
        }
        break;
      default: GGML_ABORT("not an element-wise operation: %s", ggml_op_name(dst->op));
    }
    if (!direct) {
      store_row(dst, row_ptr(dst, i1, i2, i3), ne0, row);
    }
  }
}

}  // namespace ggml_core

// Writes erf of t[0..n) to out, which must not overlap t, because unsure elements are read from t
// again after their group has been stored.
extern "C" void ggml_compat_erf_floats(const float* t, float* out, int64_t n) {
  int64_t done = 0;
#if GGML_VEC_X86
  // Level 0 turns the vector paths off when the margins do not hold, leaving the whole array to
  // the std::erf loop.
  const int level = ggml_core::erf_margins_hold() ? ggml_core::vec_level_active() : 0;
  if (level >= ggml_core::kVecAvx512) {
    ggml_core::erf_avx512(t, out, n);
    done = n;
  } else if (level >= ggml_core::kVecAvx2) {
    done = ggml_core::erf_avx2(t, out, n);
  }
#endif
  for (int64_t i = done; i < n; ++i) {
    out[i] = std::erf(t[i]);
  }
}
