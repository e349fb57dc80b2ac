// Direct depthwise 2-D convolution: channel c of the input convolved with kernel slice c, zeros
// outside the input. F32 data, F32 or F16 kernel (widened), F32 accumulation in a fixed order
// (kernel rows, then columns; taps outside the input skipped), so the result does not depend on
// the thread split. Any strides are honoured, which covers both the plain and the channel-major
// layouts; rows with packed elements and stride 1 along the width run on the vector unit, one
// output position per lane, adding the products in the same order (the compiler may fuse a
// multiply and its add there, which only changes the last bit).
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/conv_params.h"

namespace ggml_core {

namespace {

struct DwRow {
  const float* in;  // input channel c of image n, row-major with in_stride floats per row
  size_t in_stride;
  float* out;  // output row oh
  int64_t ow_n, iw_n, ih_n, kw_n, kh_n;
  int64_t oh;
  WindowParams w;
  const ggml_tensor* kernel;
  int64_t channel;
};

float kernel_tap(const DwRow& r, int64_t kw, int64_t kh) {
  return load_element(r.kernel->type, element_ptr(r.kernel, kw, kh, 0, r.channel));
}

#if GGML_VEC_X86

GGML_TARGET_AVX512 void dw_row_avx512(const DwRow& r) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int64_t ow = 0; ow < r.ow_n; ow += 16) {
    const __mmask16 out_mask = vec::tail_mask(r.ow_n - ow);
    __m512 acc = _mm512_setzero_ps();
    for (int64_t kh = 0; kh < r.kh_n; ++kh) {
      const int64_t ih = r.oh * r.w.s1 + kh * r.w.d1 - r.w.p1;
      if (ih < 0 || ih >= r.ih_n) {
        continue;
      }
      const float* in_row = r.in + static_cast<size_t>(ih) * r.in_stride;
      for (int64_t kw = 0; kw < r.kw_n; ++kw) {
        const int64_t iw0 = ow + kw * r.w.d0 - r.w.p0;
        const __m512i iw = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(iw0)));
        const __mmask16 valid = out_mask & _mm512_cmpge_epi32_mask(iw, _mm512_setzero_si512()) &
                                _mm512_cmplt_epi32_mask(iw, _mm512_set1_epi32(static_cast<int>(r.iw_n)));
        if (valid == 0) {
          continue;
        }
        const __m512 x = _mm512_maskz_loadu_ps(valid, in_row + iw0);
        const __m512 product = _mm512_mul_ps(x, _mm512_set1_ps(kernel_tap(r, kw, kh)));
        acc = _mm512_mask_add_ps(acc, valid, acc, product);
      }
    }
    _mm512_mask_storeu_ps(r.out + ow, out_mask, acc);
  }
}

GGML_TARGET_AVX2 void dw_row_avx2(const DwRow& r) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int64_t ow = 0; ow < r.ow_n; ow += 8) {
    const __m256i out_valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(r.ow_n - ow)), lanes);
    __m256 acc = _mm256_setzero_ps();
    for (int64_t kh = 0; kh < r.kh_n; ++kh) {
      const int64_t ih = r.oh * r.w.s1 + kh * r.w.d1 - r.w.p1;
      if (ih < 0 || ih >= r.ih_n) {
        continue;
      }
      const float* in_row = r.in + static_cast<size_t>(ih) * r.in_stride;
      for (int64_t kw = 0; kw < r.kw_n; ++kw) {
        const int64_t iw0 = ow + kw * r.w.d0 - r.w.p0;
        const __m256i iw = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(iw0)));
        const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(iw, _mm256_set1_epi32(-1)),
                                                _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(r.iw_n)), iw));
        const __m256i valid = _mm256_and_si256(inside, out_valid);
        if (_mm256_testz_si256(valid, valid)) {
          continue;
        }
        const __m256 x = _mm256_maskload_ps(in_row + iw0, valid);
        const __m256 product = _mm256_mul_ps(x, _mm256_set1_ps(kernel_tap(r, kw, kh)));
        acc = _mm256_blendv_ps(acc, _mm256_add_ps(acc, product), _mm256_castsi256_ps(valid));
      }
    }
    alignas(32) float result[8];
    _mm256_store_ps(result, acc);
    const int64_t n = r.ow_n - ow < 8 ? r.ow_n - ow : 8;
    for (int64_t k = 0; k < n; ++k) {
      r.out[ow + k] = result[k];
    }
  }
}

#endif

}  // namespace

bool conv_2d_dw_supported(const ggml_tensor* dst) {
  const ggml_tensor* kernel = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  return b->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 &&
         (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16) && kernel->ne[2] == 1 &&
         kernel->ne[3] == b->ne[2] && dst->ne[2] == b->ne[2] && dst->ne[3] == b->ne[3];
}

void compute_conv_2d_dw(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* kernel = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  GGML_ASSERT(conv_2d_dw_supported(dst));
  const WindowParams w = get_window_params(dst);
  const int64_t kw_n = kernel->ne[0];
  const int64_t kh_n = kernel->ne[1];
  const int64_t iw_n = b->ne[0];
  const int64_t ih_n = b->ne[1];
  // the vector rows need packed width elements, whole-float row strides and 32-bit indices
  [[maybe_unused]] const bool vector_rows = p.vec_level >= kVecAvx2 && w.s0 == 1 && b->nb[0] == sizeof(float) &&
                                            dst->nb[0] == sizeof(float) && b->nb[1] % sizeof(float) == 0 &&
                                            iw_n + dst->ne[0] + kw_n * static_cast<int64_t>(w.d0) < (int64_t{1} << 30);

  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t oh, c, n;
    row_coords(r, dst, oh, c, n);
#if GGML_VEC_X86
    if (vector_rows) {
      DwRow row{};
      row.in = reinterpret_cast<const float*>(element_ptr(b, 0, 0, c, n));
      row.in_stride = b->nb[1] / sizeof(float);
      row.out = reinterpret_cast<float*>(element_ptr(dst, 0, oh, c, n));
      row.ow_n = dst->ne[0];
      row.iw_n = iw_n;
      row.ih_n = ih_n;
      row.kw_n = kw_n;
      row.kh_n = kh_n;
      row.oh = oh;
      row.w = w;
      row.kernel = kernel;
      row.channel = c;
      if (p.vec_level >= kVecAvx512) {
        dw_row_avx512(row);
      } else {
        dw_row_avx2(row);
      }
      continue;
    }
#endif
    for (int64_t ow = 0; ow < dst->ne[0]; ++ow) {
      float sum = 0.0f;
      for (int64_t kh = 0; kh < kh_n; ++kh) {
        const int64_t ih = oh * w.s1 + kh * w.d1 - w.p1;
        if (ih < 0 || ih >= ih_n) {
          continue;
        }
        for (int64_t kw = 0; kw < kw_n; ++kw) {
          const int64_t iw = ow * w.s0 + kw * w.d0 - w.p0;
          if (iw < 0 || iw >= iw_n) {
            continue;
          }
          const float x = load_element(GGML_TYPE_F32, element_ptr(b, iw, ih, c, n));
          const float k = load_element(kernel->type, element_ptr(kernel, kw, kh, 0, c));
          sum += x * k;
        }
      }
      store_element(GGML_TYPE_F32, element_ptr(dst, ow, oh, c, n), sum);
    }
  }
}

}  // namespace ggml_core
