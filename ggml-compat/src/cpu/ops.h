// Kernels of the CPU operations, one family per source file.
#pragma once

#include "ggml-compat/src/cpu/compute_params.h"

namespace ggml_core {

// op_binary.cpp: add, sub, mul, div with tiling of src1
void compute_binary(const ComputeParams& p, ggml_tensor* dst);
bool binary_supported(const ggml_tensor* dst);

// op_unary.cpp: unary functions, sqr, sqrt, log, scale, swiglu
void compute_unary(const ComputeParams& p, ggml_tensor* dst);
void compute_glu(const ComputeParams& p, ggml_tensor* dst);  // swiglu
bool unary_supported(const ggml_tensor* dst);

// op_reduce.cpp: sum, sum_rows, mean, argmax, repeat
void compute_reduce(const ComputeParams& p, ggml_tensor* dst);
bool reduce_supported(const ggml_tensor* dst);

// op_norm.cpp: norm, rms_norm
void compute_norm(const ComputeParams& p, ggml_tensor* dst);
bool norm_supported(const ggml_tensor* dst);

// op_softmax.cpp
void compute_soft_max(const ComputeParams& p, ggml_tensor* dst);
bool soft_max_supported(const ggml_tensor* dst);

// op_mul_mat.cpp: stage 0 converts or packs the activations, stage 1 computes the output tiles; a
// product over a few activation values runs in one stage, every part converting them for itself
int mul_mat_stages(const ggml_tensor* dst);
void compute_mul_mat(const ComputeParams& p, ggml_tensor* dst);
bool mul_mat_supported(const ggml_tensor* dst);
WorkNeeds mul_mat_work_needs(const ggml_tensor* dst);

// op_copy.cpp: dup, cont, cpy (with conversion)
void compute_copy(const ComputeParams& p, ggml_tensor* dst);
bool copy_supported(const ggml_tensor* dst);

// op_get_rows.cpp
void compute_get_rows(const ComputeParams& p, ggml_tensor* dst);
bool get_rows_supported(const ggml_tensor* dst);

// attention, rotary, row writes, concat, fill
// op_flash_attn.cpp
void compute_flash_attn_ext(const ComputeParams& p, ggml_tensor* dst);
bool flash_attn_ext_supported(const ggml_tensor* dst);
WorkNeeds flash_attn_ext_work_needs(const ggml_tensor* dst);
// A decoder step's few rows over many keys run in three stages when they do not split evenly over
// the parts, so that every part computes a share of them (the same bits as one stage); other
// nodes in one
int flash_attn_ext_stages(const ggml_tensor* dst, int n_parts, int vec_level);

// op_rope.cpp
void compute_rope(const ComputeParams& p, ggml_tensor* dst);
bool rope_supported(const ggml_tensor* dst);

// op_set_rows.cpp
void compute_set_rows(const ComputeParams& p, ggml_tensor* dst);
bool set_rows_supported(const ggml_tensor* dst);

// op_concat_fill.cpp
void compute_concat(const ComputeParams& p, ggml_tensor* dst);
bool concat_supported(const ggml_tensor* dst);
void compute_fill(const ComputeParams& p, ggml_tensor* dst);
bool fill_supported(const ggml_tensor* dst);

// padding, im2col, convolution, group norm
// op_pad.cpp
void compute_pad(const ComputeParams& p, ggml_tensor* dst);
bool pad_supported(const ggml_tensor* dst);

// op_im2col.cpp
void compute_im2col(const ComputeParams& p, ggml_tensor* dst);
bool im2col_supported(const ggml_tensor* dst);

// op_conv_dw.cpp: direct depthwise 2-D convolution
void compute_conv_2d_dw(const ComputeParams& p, ggml_tensor* dst);
bool conv_2d_dw_supported(const ggml_tensor* dst);

// op_group_norm.cpp
void compute_group_norm(const ComputeParams& p, ggml_tensor* dst);
bool group_norm_supported(const ggml_tensor* dst);

}  // namespace ggml_core
