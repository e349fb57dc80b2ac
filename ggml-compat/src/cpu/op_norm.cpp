// Row normalisation: norm (mean and variance) and rms_norm, F32. The sums run in double: for
// norm the sum of the values, then the squared deviations (formed in float); for rms_norm the
// squares (formed in float). The vector families keep these conventions with double lanes.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cmath>

namespace ggml_core {

namespace {

// compute_norm shares the rows of dst out among the threads and passes each whole row to one of
// three kernels, chosen by CPU level and by whether the floats lie side by side. Each kernel first
// reduces the row to a second moment, about zero for rms or about the mean otherwise, then writes
// the scaled values in a last pass. The kernels add in different orders, so their last bits can
// differ, but no row is split between threads, so the thread count does not change a result.
void norm_row_portable(const char* x, size_t x_stride, char* y, size_t y_stride, int64_t n, float eps, bool rms) {
  auto in = [&](int64_t i) { return load_element(GGML_TYPE_F32, x + static_cast<size_t>(i) * x_stride); };
  auto out = [&](int64_t i, float v) { store_element(GGML_TYPE_F32, y + static_cast<size_t>(i) * y_stride, v); };
  if (rms) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const float v = in(i);
      sum += static_cast<double>(v * v);
    }
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    // For the row 3, 4 with eps near 0, the mean square is 12.5 and the scale about 0.283, giving
    // about 0.85 and 1.13.
    const float scale = 1.0f / std::sqrt(mean + eps);
    for (int64_t i = 0; i < n; ++i) {
      out(i, in(i)*scale);
    }
    return;
  }
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    sum += static_cast<double>(in(i));
  }
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  double sum2 = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const float d = in(i)-mean;
    sum2 += static_cast<double>(d * d);
  }
  // Divides by n, not n - 1. The row 1, 3 has mean 2 and variance 1, so it becomes -1, 1 with a
  // tiny eps. When the variance is 0, eps alone keeps the divisor above zero.
  const float variance = static_cast<float>(sum2 / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + eps);
  // read everything before writing: dst may be a in place
  for (int64_t i = 0; i < n; ++i) {
    out(i, (in(i)-mean) * scale);
  }
}

#if GGML_VEC_X86

// Takes 16 floats a step, summed in two registers of eight doubles. The mask limits the last step
// to the values left, so nothing past the row is read or written: n = 20 leaves 4 lanes in the
// second step.
GGML_TARGET_AVX512 void norm_row_avx512(const float* x, float* y, int64_t n, float eps, bool rms) {
  __m512d lo = _mm512_setzero_pd();
  __m512d hi = _mm512_setzero_pd();
  float mean = 0.0f;
  if (rms) {
    for (int64_t i = 0; i < n; i += 16) {
      const __m512 v = _mm512_maskz_loadu_ps(vec::tail_mask(n - i), x + i);
      vec::add_widened16(_mm512_mul_ps(v, v), lo, hi);
    }
  } else {
    for (int64_t i = 0; i < n; i += 16) {
      vec::add_widened16(_mm512_maskz_loadu_ps(vec::tail_mask(n - i), x + i), lo, hi);
    }
    mean = static_cast<float>(_mm512_reduce_add_pd(_mm512_add_pd(lo, hi)) / static_cast<double>(n));
    const __m512 vmean = _mm512_set1_ps(mean);
    lo = _mm512_setzero_pd();
    hi = _mm512_setzero_pd();
    for (int64_t i = 0; i < n; i += 16) {
      const __mmask16 m = vec::tail_mask(n - i);
      // The subtraction is masked too. A plain one would turn each empty lane into 0 - mean and
      // add mean squared to the sum, 12 times over for n = 20.
      const __m512 d = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, x + i), vmean);
      vec::add_widened16(_mm512_mul_ps(d, d), lo, hi);
    }
  }
  // Both branches meet here: lo and hi hold squares for rms, squared deviations otherwise.
  const float moment = static_cast<float>(_mm512_reduce_add_pd(_mm512_add_pd(lo, hi)) / static_cast<double>(n));
  const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(moment + eps));
  const __m512 vmean = _mm512_set1_ps(mean);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = vec::tail_mask(n - i);
    __m512 v = _mm512_maskz_loadu_ps(m, x + i);
    if (!rms) {
      v = _mm512_sub_ps(v, vmean);
    }
    _mm512_mask_storeu_ps(y + i, m, _mm512_mul_ps(v, scale));
  }
}

// Full vectors cover the first n8 values and scalar loops the rest: n = 20 gives 16 and 4.
// tail_sum collects the scalar part and joins the lanes before the division.
GGML_TARGET_AVX2 void norm_row_avx2(const float* x, float* y, int64_t n, float eps, bool rms) {
  const int64_t n8 = n / 8 * 8;
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  double tail_sum = 0.0;
  float mean = 0.0f;
  if (rms) {
    for (int64_t i = 0; i < n8; i += 8) {
      const __m256 v = _mm256_loadu_ps(x + i);
      vec::add_widened8(_mm256_mul_ps(v, v), lo, hi);
    }
    for (int64_t i = n8; i < n; ++i) {
      tail_sum += static_cast<double>(x[i] * x[i]);
    }
  } else {
    for (int64_t i = 0; i < n8; i += 8) {
      vec::add_widened8(_mm256_loadu_ps(x + i), lo, hi);
    }
    for (int64_t i = n8; i < n; ++i) {
      tail_sum += static_cast<double>(x[i]);
    }
    mean = static_cast<float>((vec::hsum4d(_mm256_add_pd(lo, hi)) + tail_sum) / static_cast<double>(n));
    const __m256 vmean = _mm256_set1_ps(mean);
    // The lanes and tail_sum still hold the sum of the values, so they restart at zero for the
    // squared deviations.
    lo = _mm256_setzero_pd();
    hi = _mm256_setzero_pd();
    tail_sum = 0.0;
    for (int64_t i = 0; i < n8; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vmean);
      vec::add_widened8(_mm256_mul_ps(d, d), lo, hi);
    }
    for (int64_t i = n8; i < n; ++i) {
      const float d = x[i] - mean;
      tail_sum += static_cast<double>(d * d);
    }
  }
  const float moment = static_cast<float>((vec::hsum4d(_mm256_add_pd(lo, hi)) + tail_sum) / static_cast<double>(n));
  const float s = 1.0f / std::sqrt(moment + eps);
  const __m256 scale = _mm256_set1_ps(s);
  const __m256 vmean = _mm256_set1_ps(mean);
  for (int64_t i = 0; i < n8; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    if (!rms) {
      v = _mm256_sub_ps(v, vmean);
    }
    _mm256_storeu_ps(y + i, _mm256_mul_ps(v, scale));
  }
  for (int64_t i = n8; i < n; ++i) {
    y[i] = (rms ? x[i] : x[i] - mean) * s;
  }
}

#endif

}  // namespace

// Strides are not checked here, since the portable kernel can step over gaps between elements.
bool norm_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  return a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ggml_are_same_shape(a, dst);
}

void compute_norm(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  GGML_ASSERT(norm_supported(dst));
  const float eps = get_op_param_f32(dst, 0);
  const int64_t n = a->ne[0];
  const bool rms = dst->op == GGML_OP_RMS_NORM;
  // The vector kernels load and store consecutive floats, so both tensors need a 4-byte element
  // stride.
  [[maybe_unused]] const bool packed = a->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);

  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    const char* x = row_ptr(a, i1, i2, i3);
    char* y = row_ptr(dst, i1, i2, i3);
#if GGML_VEC_X86
    // The widest level is tested first, because a CPU level that passes this test could also pass
    // the AVX2 one.
    if (packed && p.vec_level >= kVecAvx512) {
      norm_row_avx512(reinterpret_cast<const float*>(x), reinterpret_cast<float*>(y), n, eps, rms);
      continue;
    }
    if (packed && p.vec_level >= kVecAvx2) {
      norm_row_avx2(reinterpret_cast<const float*>(x), reinterpret_cast<float*>(y), n, eps, rms);
      continue;
    }
#endif
    norm_row_portable(x, a->nb[0], y, dst->nb[0], n, eps, rms);
  }
}

}  // namespace ggml_core
