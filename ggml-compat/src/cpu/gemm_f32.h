// Packed F32 GEMM for mul_mat with F32, F16 and BF16 weights and many activation rows.
#pragma once

#include "ggml-compat/src/cpu/compute_params.h"
#include "ggml-compat/src/cpu/mm_kernels.h"

namespace ggml_core {

// Whether the product's types and shape suit the packed GEMM (any family that has one).
bool gemm_suits(const ggml_tensor* dst);

// Work buffers big enough for the GEMM of every kernel family this processor can run.
WorkNeeds gemm_work_needs(const ggml_tensor* dst);

// Stage 0 packs the activations, stage 1 computes the tiles.
void compute_mul_mat_gemm(const ComputeParams& p, ggml_tensor* dst, const MulMatKernels& k);

}  // namespace ggml_core
