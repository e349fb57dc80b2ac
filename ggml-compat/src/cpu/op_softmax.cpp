// softmax over rows of (scale * x + slope * mask), with ALiBi slopes per head when max_bias > 0.
// Optional sinks (src[2], F32, one per head) join the normalisation as one more logit. Per row:
// the logits in float, their maximum, e = exp(x - max) (the vector families use their own exp,
// the portable one libm), the sum of e in double, then e times 1/sum.
#include "ggml-compat/src/cpu/alibi.h"
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cmath>
#include <cstring>

namespace ggml_core {

namespace {

// One row's inputs after the logits were loaded into w.
struct SoftMaxRow {
  // Scratch row, overwritten in place: logits, then exponentials, then the normalised values.
  float* w;
  int64_t n;
  float scale;
  float slope;
  const char* mask;     // NULL: no mask
  ggml_type mask_type;  // F32 or F16, elements packed
  bool has_sink;
  // Read only when has_sink is set. It joins as it is, without scale or mask.
  float sink;
};

void soft_max_portable(const SoftMaxRow& r, size_t mask_stride) {
  float* w = r.w;
  const int64_t n = r.n;
  for (int64_t i = 0; i < n; ++i) {
    w[i] *= r.scale;
  }
  if (r.mask != nullptr) {
    for (int64_t i = 0; i < n; ++i) {
      w[i] += r.slope * load_element(r.mask_type, r.mask + static_cast<size_t>(i) * mask_stride);
    }
  }
  // Subtracting a finite maximum keeps every exponent at or below 0, so exp can't overflow, and
  // the largest logit contributes exactly 1 to the sum.
  float max = -INFINITY;
  for (int64_t i = 0; i < n; ++i) {
    max = std::fmax(max, w[i]);
  }
  // The sink has to enter the maximum before the subtraction, or a large sink would give an
  // exponent above 0.
  if (r.has_sink) {
    max = std::fmax(max, r.sink);
  }
  // The sink adds to the sum but gets no output element, so the row then totals less than 1. One
  // logit 0 with a sink of 0 gives 1 / 2 = 0.5.
  double sum = r.has_sink ? static_cast<double>(std::exp(r.sink - max)) : 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const float e = std::exp(w[i] - max);
    w[i] = e;
    sum += static_cast<double>(e);
  }
  const float inv_sum = static_cast<float>(1.0 / sum);
  for (int64_t i = 0; i < n; ++i) {
    w[i] *= inv_sum;
  }
}

#if GGML_VEC_X86

// Same steps as the portable version, 16 lanes at a time. The last, partial group uses a lane mask
// instead of a scalar loop: for n = 20 the second round handles 4 elements.
GGML_TARGET_AVX512 void soft_max_avx512(const SoftMaxRow& r) {
  float* w = r.w;
  const int64_t n = r.n;
  const __m512 scale = _mm512_set1_ps(r.scale);
  const __m512 slope = _mm512_set1_ps(r.slope);
  __m512 vmax = _mm512_set1_ps(-INFINITY);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = vec::tail_mask(n - i);
    __m512 x = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, w + i), scale);
    if (r.mask != nullptr) {
      const __m512 mv = r.mask_type == GGML_TYPE_F16
                            ? vec::load_half16_masked(reinterpret_cast<const uint16_t*>(r.mask) + i, m)
                            : _mm512_maskz_loadu_ps(m, reinterpret_cast<const float*>(r.mask) + i);
      x = _mm512_add_ps(x, _mm512_mul_ps(slope, mv));
    }
    _mm512_mask_storeu_ps(w + i, m, x);
    // Lanes past the row hold 0 here. The masked maximum ignores them; otherwise a row of only
    // negative logits, such as -5 and -3, would get 0 as its maximum instead of -3.
    vmax = _mm512_mask_max_ps(vmax, m, vmax, x);
  }
  float max = _mm512_reduce_max_ps(vmax);
  if (r.has_sink) {
    max = std::fmax(max, r.sink);
  }
  const __m512 vm = _mm512_set1_ps(max);
  __m512d lo = _mm512_setzero_pd();
  __m512d hi = _mm512_setzero_pd();
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = vec::tail_mask(n - i);
    // In lanes past the row the exponential would be exp(0 - max), not 0, so they are cleared
    // before they reach the sum.
    const __m512 e = _mm512_maskz_mov_ps(m, vec::exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, w + i), vm)));
    _mm512_mask_storeu_ps(w + i, m, e);
    vec::add_widened16(e, lo, hi);
  }
  double sum = _mm512_reduce_add_pd(_mm512_add_pd(lo, hi));
  if (r.has_sink) {
    sum += static_cast<double>(std::exp(r.sink - max));
  }
  const __m512 inv_sum = _mm512_set1_ps(static_cast<float>(1.0 / sum));
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = vec::tail_mask(n - i);
    _mm512_mask_storeu_ps(w + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, w + i), inv_sum));
  }
}

// scale * x + slope * mask for eight logits
GGML_TARGET_AVX2 inline __m256 logits8(const SoftMaxRow& r, const float* x_at, const void* mask_at, __m256 scale,
                                       __m256 slope) {
  __m256 x = _mm256_mul_ps(_mm256_loadu_ps(x_at), scale);
  // Whether a mask exists and its type come from r, but the data comes from mask_at, since the
  // caller may pass a padded copy instead of the row itself.
  if (r.mask != nullptr) {
    const __m256 mv = r.mask_type == GGML_TYPE_F16 ? vec::load_half8(static_cast<const uint16_t*>(mask_at))
                                                   : _mm256_loadu_ps(static_cast<const float*>(mask_at));
    x = _mm256_add_ps(x, _mm256_mul_ps(slope, mv));
  }
  return x;
}

// Whole groups of eight are processed in w, while the remainder stays in the local tail array
// through all the passes and returns to w only at the end. For n = 20, n8 is 16 and rest is 4.
GGML_TARGET_AVX2 void soft_max_avx2(const SoftMaxRow& r) {
  float* w = r.w;
  const int64_t n = r.n;
  const int64_t n8 = n / 8 * 8;
  const __m256 scale = _mm256_set1_ps(r.scale);
  const __m256 slope = _mm256_set1_ps(r.slope);
  // the tail runs through the same vector code from a padded copy
  alignas(32) float tail[8];
  alignas(32) uint16_t tail_mask16[8] = {};
  alignas(32) float tail_mask32[8] = {};
  const int64_t rest = n - n8;
  __m256 vmax = _mm256_set1_ps(-INFINITY);
  for (int64_t i = 0; i < n8; i += 8) {
    // The mask pointer is a byte pointer, so the element index is scaled by the element size.
    const void* mask_at = r.mask == nullptr ? nullptr : r.mask + static_cast<size_t>(i) * ggml_type_size(r.mask_type);
    const __m256 x = logits8(r, w + i, mask_at, scale, slope);
    _mm256_storeu_ps(w + i, x);
    vmax = _mm256_max_ps(vmax, x);
  }
  if (rest > 0) {
    for (int64_t k = 0; k < 8; ++k) {
      tail[k] = k < rest ? w[n8 + k] : 0.0f;
    }
    const void* mask_at = nullptr;
    if (r.mask != nullptr) {
      const size_t es = ggml_type_size(r.mask_type);
      // Only the elements left in the row are copied, so nothing past the mask row is read. The
      // other lanes keep their initial zeros.
      std::memcpy(r.mask_type == GGML_TYPE_F16 ? static_cast<void*>(tail_mask16) : static_cast<void*>(tail_mask32),
                  r.mask + static_cast<size_t>(n8) * es, static_cast<size_t>(rest) * es);
      mask_at =
          r.mask_type == GGML_TYPE_F16 ? static_cast<const void*>(tail_mask16) : static_cast<const void*>(tail_mask32);
    }
    __m256 x = logits8(r, tail, mask_at, scale, slope);
    // lanes past the row take -inf: no effect on the maximum, exp gives 0
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // A lane is valid when rest is greater than its number: with rest = 3, lanes 0, 1 and 2.
    const __m256 valid = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rest)), lane));
    x = _mm256_blendv_ps(_mm256_set1_ps(-INFINITY), x, valid);
    _mm256_store_ps(tail, x);
    vmax = _mm256_max_ps(vmax, x);
  }
  float max = vec::hmax8(vmax);
  if (r.has_sink) {
    max = std::fmax(max, r.sink);
  }
  const __m256 vm = _mm256_set1_ps(max);
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  for (int64_t i = 0; i < n8; i += 8) {
    const __m256 e = vec::exp8(_mm256_sub_ps(_mm256_loadu_ps(w + i), vm));
    _mm256_storeu_ps(w + i, e);
    vec::add_widened8(e, lo, hi);
  }
  if (rest > 0) {
    // The tail array still holds the finished logits, with -inf in the unused lanes, so the full
    // vector can be summed without a further mask.
    const __m256 e = vec::exp8(_mm256_sub_ps(_mm256_load_ps(tail), vm));
    _mm256_store_ps(tail, e);
    vec::add_widened8(e, lo, hi);
  }
  double sum = vec::hsum4d(_mm256_add_pd(lo, hi));
  if (r.has_sink) {
    sum += static_cast<double>(std::exp(r.sink - max));
  }
  const float inv = static_cast<float>(1.0 / sum);
  const __m256 inv_sum = _mm256_set1_ps(inv);
  for (int64_t i = 0; i < n8; i += 8) {
    _mm256_storeu_ps(w + i, _mm256_mul_ps(_mm256_loadu_ps(w + i), inv_sum));
  }
  // Copies back only the remaining elements; a full vector store here would write past the row's n
  // floats.
  for (int64_t k = 0; k < rest; ++k) {
    w[n8 + k] = tail[k] * inv;
  }
}

#endif

}  // namespace

bool soft_max_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* mask = dst->src[1];
  if (a->type != GGML_TYPE_F32 || dst->type != GGML_TYPE_F32 || !ggml_are_same_shape(a, dst)) {
    return false;
  }
  const ggml_tensor* sinks = dst->src[2];
  // Sinks are looked up by the row's dim 2 index, so there must be at least a->ne[2] of them.
  if (sinks != nullptr && (sinks->type != GGML_TYPE_F32 || sinks->ne[0] < a->ne[2])) {
    return false;
  }
  return mask == nullptr || mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16;
}

// Each source row is loaded into scratch, normalised there by one of the kernels, and then stored
// to the destination. The scratch buffer must hold n floats.
void compute_soft_max(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* mask = dst->src[1];
  const ggml_tensor* sinks = dst->src[2];
  GGML_ASSERT(soft_max_supported(dst));
  const float scale = get_op_param_f32(dst, 0);
  const float max_bias = get_op_param_f32(dst, 1);
  const int64_t n = a->ne[0];

  const AlibiSlopes slopes(max_bias, a->ne[2]);
  // the vector families read the mask row as packed elements
  [[maybe_unused]] const bool vector =
      p.vec_level >= kVecAvx2 && (mask == nullptr || mask->nb[0] == ggml_type_size(mask->type));

  float* w = static_cast<float*>(p.scratch);
  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    load_row(a, row_ptr(a, i1, i2, i3), n, w);
    // Value initialisation leaves mask null and has_sink false, which is how the kernels know that
    // an input is absent.
    SoftMaxRow row{};
    row.w = w;
    row.n = n;
    row.scale = scale;
    row.slope = slopes(i2);
    if (mask != nullptr) {
      // The mask repeats over dims 2 and 3, so one with ne[2] = 1 serves every head. Dim 1 is not
      // wrapped, so the mask needs a row for each i1.
      row.mask = row_ptr(mask, i1, i2 % mask->ne[2], i3 % mask->ne[3]);
      row.mask_type = mask->type;
    }
    if (sinks != nullptr) {
      row.has_sink = true;
      std::memcpy(&row.sink, static_cast<const char*>(sinks->data) + i2 * sinks->nb[0], sizeof row.sink);
    }
#if GGML_VEC_X86
    // A mask with unpacked elements clears the vector flag and sends the row to the portable
    // kernel at any vector level.
    if (vector && p.vec_level >= kVecAvx512) {
      soft_max_avx512(row);
    } else if (vector) {
      soft_max_avx2(row);
    } else
#endif
    {
      // Without a mask the stride is never used, so 0 will do.
      soft_max_portable(row, mask != nullptr ? mask->nb[0] : 0);
    }
    store_row(dst, row_ptr(dst, i1, i2, i3), n, w);
  }
}

}  // namespace ggml_core
