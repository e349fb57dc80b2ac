// The op families the Vulkan device computes: for each, whether a node of that family is
// supported (types, shapes, parameters) and the recording of its dispatches. op_table.cpp maps
// a node's op to its family.
#pragma once

#include "ggml.h"

namespace ggml_compat::vulkan {

class Recorder;

// add, sub, mul, div, scale, sqr, sqrt, log; gelu, gelu_erf, silu, relu, sigmoid, tanh, exp,
// neg, abs; swiglu
bool elementwise_supported(const ggml_tensor* node);
bool record_elementwise(Recorder& recorder, const ggml_tensor* node);

bool copy_supported(const ggml_tensor* node);  // cpy, dup, cont
bool record_copy(Recorder& recorder, const ggml_tensor* node);

bool get_rows_supported(const ggml_tensor* node);
bool record_get_rows(Recorder& recorder, const ggml_tensor* node);

bool set_rows_supported(const ggml_tensor* node);
bool record_set_rows(Recorder& recorder, const ggml_tensor* node);

bool norm_supported(const ggml_tensor* node);  // norm, rms_norm
bool record_norm(Recorder& recorder, const ggml_tensor* node);

bool soft_max_supported(const ggml_tensor* node);
bool record_soft_max(Recorder& recorder, const ggml_tensor* node);

bool mul_mat_supported(const ggml_tensor* node);
bool record_mul_mat(Recorder& recorder, const ggml_tensor* node);

bool rope_supported(const ggml_tensor* node);
bool record_rope(Recorder& recorder, const ggml_tensor* node);

bool im2col_supported(const ggml_tensor* node);
bool record_im2col(Recorder& recorder, const ggml_tensor* node);

bool pad_supported(const ggml_tensor* node);
bool record_pad(Recorder& recorder, const ggml_tensor* node);

bool concat_supported(const ggml_tensor* node);
bool record_concat(Recorder& recorder, const ggml_tensor* node);

bool flash_attn_supported(const ggml_tensor* node);
bool record_flash_attn(Recorder& recorder, const ggml_tensor* node);

bool conv_2d_dw_supported(const ggml_tensor* node);
bool record_conv_2d_dw(Recorder& recorder, const ggml_tensor* node);

bool repeat_fill_supported(const ggml_tensor* node);  // repeat, fill
bool record_repeat_fill(Recorder& recorder, const ggml_tensor* node);

}  // namespace ggml_compat::vulkan
