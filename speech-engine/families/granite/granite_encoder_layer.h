#pragma once
// The tensors of one Granite conformer layer as the model files name them, in file order, with
// the folded batch-norm pair the load adds. Both Granite families bind their encoder layers into
// this record; the pointers refer into the model's contexts and the record owns nothing.

#include "ggml.h"

namespace transcribe::granite {

struct GraniteEncoderLayer {
  ggml_tensor* norm_ff1_w = nullptr;    // [H]
  ggml_tensor* norm_ff1_b = nullptr;    // [H]
  ggml_tensor* ff1_up_w = nullptr;      // [H, F]
  ggml_tensor* ff1_up_b = nullptr;      // [F]
  ggml_tensor* ff1_down_w = nullptr;    // [F, H]
  ggml_tensor* ff1_down_b = nullptr;    // [H]
  ggml_tensor* norm_attn_w = nullptr;   // [H]
  ggml_tensor* norm_attn_b = nullptr;   // [H]
  ggml_tensor* attn_q_w = nullptr;      // [H, A]
  ggml_tensor* attn_kv_w = nullptr;     // [H, 2A]: keys, then values
  ggml_tensor* attn_out_w = nullptr;    // [A, H]
  ggml_tensor* attn_out_b = nullptr;    // [H]
  ggml_tensor* rel_pos_emb = nullptr;   // [head width, 2M + 1]
  ggml_tensor* norm_conv_w = nullptr;   // [H]
  ggml_tensor* norm_conv_b = nullptr;   // [H]
  ggml_tensor* pointwise1_w = nullptr;  // [1, H, 2I]
  ggml_tensor* pointwise1_b = nullptr;  // [2I]
  ggml_tensor* depthwise_w = nullptr;   // [K, 1, I]
  ggml_tensor* bn_w = nullptr;          // [I]
  ggml_tensor* bn_b = nullptr;          // [I]
  ggml_tensor* bn_mean = nullptr;       // [I]
  ggml_tensor* bn_var = nullptr;        // [I]
  ggml_tensor* pointwise2_w = nullptr;  // [1, I, H]
  ggml_tensor* pointwise2_b = nullptr;  // [H]
  ggml_tensor* bn_scale = nullptr;      // [I], folded at load
  ggml_tensor* bn_shift = nullptr;      // [I], folded at load
  ggml_tensor* norm_ff2_w = nullptr;    // [H]
  ggml_tensor* norm_ff2_b = nullptr;    // [H]
  ggml_tensor* ff2_up_w = nullptr;      // [H, F]
  ggml_tensor* ff2_up_b = nullptr;      // [F]
  ggml_tensor* ff2_down_w = nullptr;    // [F, H]
  ggml_tensor* ff2_down_b = nullptr;    // [H]
  ggml_tensor* norm_post_w = nullptr;   // [H]
  ggml_tensor* norm_post_b = nullptr;   // [H]
};

}  // namespace transcribe::granite
