// add, sub, mul, div: per element in float, src1 tiled over src0 (index modulo its shape). Each
// element is one IEEE operation, so the vector families give the same bits as the portable loop.
#include "ggml-compat/src/cpu/ops.h"
#include "ggml-compat/src/cpu/row_io.h"
#include "ggml-compat/src/cpu/vec_math.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <algorithm>

namespace ggml_core {

namespace {

// y_step 1: y is a row like x; 0: y[0] for every element
template <typename Op>
void run_portable(const float* x, const float* y, int64_t y_step, float* out, int64_t n, Op op) {
  for (int64_t i = 0; i < n; ++i) {
    out[i] = op(x[i], y[i * y_step]);
  }
}

#if GGML_VEC_X86

GGML_TARGET_AVX512 void run_avx512(ggml_op op, const float* x, const float* y, int64_t y_step, float* out, int64_t n) {
  const __m512 y0 = _mm512_set1_ps(y[0]);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = vec::tail_mask(n - i);
    const __m512 a = _mm512_maskz_loadu_ps(m, x + i);
    const __m512 b = y_step == 0 ? y0 : _mm512_mask_loadu_ps(_mm512_set1_ps(1.0f), m, y + i);
    __m512 r;
    switch (op) {
      case GGML_OP_ADD: r = _mm512_add_ps(a, b); break;
      case GGML_OP_SUB: r = _mm512_sub_ps(a, b); break;
      case GGML_OP_MUL: r = _mm512_mul_ps(a, b); break;
      default: r = _mm512_div_ps(a, b); break;
    }
    _mm512_mask_storeu_ps(out + i, m, r);
  }
}

GGML_TARGET_AVX2 int64_t run_avx2(ggml_op op, const float* x, const float* y, int64_t y_step, float* out, int64_t n) {
  const __m256 y0 = _mm256_set1_ps(y[0]);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(x + i);
    const __m256 b = y_step == 0 ? y0 : _mm256_loadu_ps(y + i);
    __m256 r;
    switch (op) {
      case GGML_OP_ADD: r = _mm256_add_ps(a, b); break;
      case GGML_OP_SUB: r = _mm256_sub_ps(a, b); break;
      case GGML_OP_MUL: r = _mm256_mul_ps(a, b); break;
      default: r = _mm256_div_ps(a, b); break;
    }
    _mm256_storeu_ps(out + i, r);
  }
  return i;
}

#endif

// out[i] = x[i] op y[i * y_step] for n packed floats (out may be x).
void run(int vec_level, ggml_op op, const float* x, const float* y, int64_t y_step, float* out, int64_t n) {
  if (n <= 0) {
    return;
  }
  int64_t done = 0;
#if GGML_VEC_X86
  if (vec_level >= kVecAvx512) {
    run_avx512(op, x, y, y_step, out, n);
    return;
  }
  if (vec_level >= kVecAvx2) {
    done = run_avx2(op, x, y, y_step, out, n);
  }
#else
  (void)vec_level;
#endif
  x += done;
  y += done * y_step;
  out += done;
  n -= done;
  switch (op) {
    case GGML_OP_ADD: run_portable(x, y, y_step, out, n, [](float a, float b) { return a + b; }); return;
    case GGML_OP_SUB: run_portable(x, y, y_step, out, n, [](float a, float b) { return a - b; }); return;
    case GGML_OP_MUL: run_portable(x, y, y_step, out, n, [](float a, float b) { return a * b; }); return;
    case GGML_OP_DIV: run_portable(x, y, y_step, out, n, [](float a, float b) { return a / b; }); return;
    default: GGML_ABORT("not a binary operation: %s", ggml_op_name(op));
  }
}

// One row: y (ne10 packed floats) tiled over the ne0 elements of x.
void run_tiled(int vec_level, ggml_op op, const float* x, const float* y, float* out, int64_t ne0, int64_t ne10) {
  if (ne10 == 1) {
    run(vec_level, op, x, y, 0, out, ne0);
    return;
  }
  for (int64_t i = 0; i < ne0; i += ne10) {
    run(vec_level, op, x + i, y, 1, out + i, std::min(ne10, ne0 - i));
  }
}

}  // namespace

bool binary_supported(const ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  if (dst->type != a->type || !is_float_like(a->type) || !ggml_can_repeat(b, a)) {
    return false;
  }
  // a F16/BF16 may take an F32 b; otherwise all three share the type
  return b->type == a->type || b->type == GGML_TYPE_F32;
}

void compute_binary(const ComputeParams& p, ggml_tensor* dst) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  GGML_ASSERT(binary_supported(dst));
  if (dst->op != GGML_OP_ADD && dst->op != GGML_OP_SUB && dst->op != GGML_OP_MUL && dst->op != GGML_OP_DIV) {
    GGML_ABORT("not a binary operation: %s", ggml_op_name(dst->op));
  }
  const int64_t ne0 = dst->ne[0];
  const int64_t ne10 = b->ne[0];
  float* row_a = static_cast<float*>(p.scratch);
  float* row_b = row_a + ne0;
  const bool packed_f32 = a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && a->nb[0] == sizeof(float) &&
                          b->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float);

  int64_t r0, r1;
  split_range(ggml_nrows(dst), p.ith, p.nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    int64_t i1, i2, i3;
    row_coords(r, dst, i1, i2, i3);
    const char* a_row = row_ptr(a, i1, i2, i3);
    const char* b_row = row_ptr(b, i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
    char* out_row = row_ptr(dst, i1, i2, i3);
    if (packed_f32) {
      // straight from the operands: each element is read before it is written
      run_tiled(p.vec_level, dst->op, reinterpret_cast<const float*>(a_row), reinterpret_cast<const float*>(b_row),
                reinterpret_cast<float*>(out_row), ne0, ne10);
      continue;
    }
    load_row(a, a_row, ne0, row_a);
    load_row(b, b_row, ne10, row_b);
    run_tiled(p.vec_level, dst->op, row_a, row_b, row_a, ne0, ne10);
    store_row(dst, out_row, ne0, row_a);
  }
}

}  // namespace ggml_core
