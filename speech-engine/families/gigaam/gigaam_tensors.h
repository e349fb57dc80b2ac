#pragma once
// The gigaam tensor table: every weight the front end, the encoder and the two heads read, looked
// up by name with its allowed element types and exact shape.

#include "speech-engine/families/gigaam/gigaam_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::gigaam {

struct GigaamBlockTensors {
  ggml_tensor* norm_ff1_weight = nullptr;
  ggml_tensor* norm_ff1_bias = nullptr;
  ggml_tensor* ff1_linear1_weight = nullptr;  // [d_model, d_ff]
  ggml_tensor* ff1_linear1_bias = nullptr;
  ggml_tensor* ff1_linear2_weight = nullptr;  // [d_ff, d_model]
  ggml_tensor* ff1_linear2_bias = nullptr;
  ggml_tensor* norm_conv_weight = nullptr;
  ggml_tensor* norm_conv_bias = nullptr;
  ggml_tensor* conv_pointwise1_weight = nullptr;  // [1, d_model, 2 d_model]
  ggml_tensor* conv_pointwise1_bias = nullptr;
  ggml_tensor* conv_depthwise_weight = nullptr;  // [conv_kernel, 1, d_model]
  ggml_tensor* conv_depthwise_bias = nullptr;
  ggml_tensor* conv_ln_weight = nullptr;
  ggml_tensor* conv_ln_bias = nullptr;
  ggml_tensor* conv_pointwise2_weight = nullptr;  // [1, d_model, d_model]
  ggml_tensor* conv_pointwise2_bias = nullptr;
  ggml_tensor* norm_attn_weight = nullptr;
  ggml_tensor* norm_attn_bias = nullptr;
  ggml_tensor* attn_q_weight = nullptr;
  ggml_tensor* attn_q_bias = nullptr;
  ggml_tensor* attn_k_weight = nullptr;
  ggml_tensor* attn_k_bias = nullptr;
  ggml_tensor* attn_v_weight = nullptr;
  ggml_tensor* attn_v_bias = nullptr;
  ggml_tensor* attn_out_weight = nullptr;
  ggml_tensor* attn_out_bias = nullptr;
  ggml_tensor* norm_ff2_weight = nullptr;
  ggml_tensor* norm_ff2_bias = nullptr;
  ggml_tensor* ff2_linear1_weight = nullptr;
  ggml_tensor* ff2_linear1_bias = nullptr;
  ggml_tensor* ff2_linear2_weight = nullptr;
  ggml_tensor* ff2_linear2_bias = nullptr;
  ggml_tensor* norm_out_weight = nullptr;
  ggml_tensor* norm_out_bias = nullptr;
};

struct GigaamLstmLayer {
  ggml_tensor* wx = nullptr;    // [H, 4H]
  ggml_tensor* wh = nullptr;    // [H, 4H]
  ggml_tensor* bias = nullptr;  // [4H], gates input, forget, cell, output
};

struct GigaamTensors {
  ggml_tensor* mel_filterbank = nullptr;    // [n_freq, num_mels]
  ggml_tensor* window = nullptr;            // [win_length]
  ggml_tensor* pre_conv0_weight = nullptr;  // [subs_kernel_size, feat_in, d_model]
  ggml_tensor* pre_conv0_bias = nullptr;
  ggml_tensor* pre_conv2_weight = nullptr;  // [subs_kernel_size, d_model, d_model]
  ggml_tensor* pre_conv2_bias = nullptr;
  std::vector<GigaamBlockTensors> blocks;
  ggml_tensor* pred_embed = nullptr;  // [H, vocab]
  std::vector<GigaamLstmLayer> lstm;
  ggml_tensor* joint_enc_weight = nullptr;  // [d_model, J]
  ggml_tensor* joint_enc_bias = nullptr;
  ggml_tensor* joint_pred_weight = nullptr;  // [H, J]
  ggml_tensor* joint_pred_bias = nullptr;
  ggml_tensor* joint_out_weight = nullptr;  // [J, V]
  ggml_tensor* joint_out_bias = nullptr;
  ggml_tensor* ctc_weight = nullptr;  // [1, d_model, C]
  ggml_tensor* ctc_bias = nullptr;
};

// Looks up and checks every tensor the hyperparameters call for. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF_LOAD after the lookup's
// message.
transcribe_status bind_tensors(ggml_context* weights, const GigaamHParams& h, GigaamTensors& t);
transcribe_status bind_block_tensors(ggml_context* weights, const GigaamHParams& h, int block, GigaamBlockTensors& b);

}  // namespace transcribe::gigaam
