// CPU type traits: the quantiser each type uses on the CPU and its dot product with the
// activation format (vec_dot_type). The dot products and activation quantisers go through the
// kernel family in use (mm_kernels.h), so callers of the traits get the vector kernels too.
#include "ggml-compat/src/cpu/mm_kernels.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/quants.h"
#include "ggml-cpu.h"

#include <cstring>

using namespace ggml_core;

namespace {

// Plain copy of k floats; the two buffers must not overlap.
void from_float_f32(const float* x, void* y, int64_t k) { std::memcpy(y, x, static_cast<size_t>(k) * sizeof(float)); }

void from_float_f16(const float* x, void* y, int64_t k) { ggml_fp32_to_fp16_row(x, static_cast<ggml_fp16_t*>(y), k); }

void from_float_bf16(const float* x, void* y, int64_t k) { ggml_fp32_to_bf16_row(x, static_cast<ggml_bf16_t*>(y), k); }

// Truncates toward zero, so 2.9 becomes 2; each value must fit int32.
void from_float_i32(const float* x, void* y, int64_t k) {
  auto* out = static_cast<int32_t*>(y);
  for (int64_t i = 0; i < k; ++i) {
    out[i] = static_cast<int32_t>(x[i]);
  }
}

// The type is a template argument because the table needs plain function pointers. The family is
// looked up on each call, so building the table does not tie it to one.
template <ggml_type Type>
void dispatched_vec_dot(int n, float* s, size_t bs, const void* x, size_t bx, const void* y, size_t by, int nrc) {
  active_mul_mat_kernels().vec_dot[Type](n, s, bs, x, bx, y, by, nrc);
}

// Used for the Q8 formats that activations are converted to; the other quantised types bind their
// reference quantisers directly.
template <ggml_type Type>
void dispatched_quantize(const float* x, void* y, int64_t k) {
  active_mul_mat_kernels().quantize[Type](x, y, k);
}

ggml_type_traits_cpu make(ggml_from_float_t from_float, ggml_vec_dot_t vec_dot, ggml_type vec_dot_type) {
  return ggml_type_traits_cpu{from_float, vec_dot, vec_dot_type, 1};
}

struct CpuTraitsTable {
  // Value-initialised, so a type the constructor does not list has null function pointers; callers
  // must check before calling.
  ggml_type_traits_cpu entries[GGML_TYPE_COUNT]{};

  CpuTraitsTable() {
    entries[GGML_TYPE_F32] = make(from_float_f32, dispatched_vec_dot<GGML_TYPE_F32>, GGML_TYPE_F32);
    entries[GGML_TYPE_F16] = make(from_float_f16, dispatched_vec_dot<GGML_TYPE_F16>, GGML_TYPE_F16);
    entries[GGML_TYPE_BF16] = make(from_float_bf16, dispatched_vec_dot<GGML_TYPE_BF16>, GGML_TYPE_BF16);
    // The last argument is the format the second operand must be in. Types with block minimums
    // (Q4_1, Q5_1) pair with Q8_1, which also stores the scaled sum of its quants that the minimum
    // term needs.
    entries[GGML_TYPE_Q4_0] = make(quantize_row_q4_0_ref, dispatched_vec_dot<GGML_TYPE_Q4_0>, GGML_TYPE_Q8_0);
    entries[GGML_TYPE_Q4_1] = make(quantize_row_q4_1_ref, dispatched_vec_dot<GGML_TYPE_Q4_1>, GGML_TYPE_Q8_1);
    entries[GGML_TYPE_Q5_0] = make(quantize_row_q5_0_ref, dispatched_vec_dot<GGML_TYPE_Q5_0>, GGML_TYPE_Q8_0);
    entries[GGML_TYPE_Q5_1] = make(quantize_row_q5_1_ref, dispatched_vec_dot<GGML_TYPE_Q5_1>, GGML_TYPE_Q8_1);
    entries[GGML_TYPE_Q8_0] =
        make(dispatched_quantize<GGML_TYPE_Q8_0>, dispatched_vec_dot<GGML_TYPE_Q8_0>, GGML_TYPE_Q8_0);
    // No dot product of its own: it serves as the second operand for Q4_1 and Q5_1.
    entries[GGML_TYPE_Q8_1] = make(dispatched_quantize<GGML_TYPE_Q8_1>, nullptr, GGML_TYPE_Q8_1);
    // The K types pair with Q8_K, whose stored sums over groups of 16 quants let a dot apply
    // minimums or offsets without another pass over the quants.
    entries[GGML_TYPE_Q2_K] = make(quantize_row_q2_K_ref, dispatched_vec_dot<GGML_TYPE_Q2_K>, GGML_TYPE_Q8_K);
    entries[GGML_TYPE_Q3_K] = make(quantize_row_q3_K_ref, dispatched_vec_dot<GGML_TYPE_Q3_K>, GGML_TYPE_Q8_K);
    entries[GGML_TYPE_Q4_K] = make(quantize_row_q4_K_ref, dispatched_vec_dot<GGML_TYPE_Q4_K>, GGML_TYPE_Q8_K);
    entries[GGML_TYPE_Q5_K] = make(quantize_row_q5_K_ref, dispatched_vec_dot<GGML_TYPE_Q5_K>, GGML_TYPE_Q8_K);
    entries[GGML_TYPE_Q6_K] = make(quantize_row_q6_K_ref, dispatched_vec_dot<GGML_TYPE_Q6_K>, GGML_TYPE_Q8_K);
    entries[GGML_TYPE_Q8_K] = make(dispatched_quantize<GGML_TYPE_Q8_K>, nullptr, GGML_TYPE_F32);
    entries[GGML_TYPE_I32] = make(from_float_i32, nullptr, GGML_TYPE_F32);
  }
};

const CpuTraitsTable kCpuTraits;

}  // namespace

namespace ggml_core {

// Each family starts as a copy of the one below and overrides what it has, so a slot AVX-512
// leaves alone keeps the AVX2 kernel, or failing that the portable one. The level must be 0 to 2
// and one the processor can run.
const MulMatKernels& mul_mat_kernels(VecLevel level) {
  struct Tables {
    MulMatKernels family[3];
    Tables() {
      install_portable_kernels(family[0]);
      family[1] = family[0];
      install_avx2_kernels(family[1]);
      // Must follow the AVX2 install, or this family would inherit portable kernels only.
      family[2] = family[1];
      install_avx512_kernels(family[2]);
    }
  };
  // Built once on the first call, even with several threads calling; the returned reference stays
  // valid until the program exits.
  static const Tables tables;
  return tables.family[static_cast<int>(level)];
}

}  // namespace ggml_core

extern "C" {

// The result points into the shared table, so the caller must not free it.
const struct ggml_type_traits_cpu* ggml_get_type_traits_cpu(enum ggml_type type) {
  GGML_ASSERT(type >= 0 && type < GGML_TYPE_COUNT);
  return &kCpuTraits.entries[type];
}

}  // extern "C"
