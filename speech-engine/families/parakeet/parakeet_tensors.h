#pragma once
// The parakeet tensor table: every weight the encoder and the heads read, looked up by name with
// its allowed element types and exact shape, so that graphs never meet a tensor they cannot use.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/blocks/conformer/pre_encode.h"
#include "speech-engine/families/parakeet/parakeet_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::parakeet {

// Slots of a block record (conformer::FamilyLayerWeights), by file tensor.
enum LayerSlot : std::size_t {
  kConvPointwise1Weight = 21,
  kConvPointwise2Weight = 25,
  kConvBnWeight = 27,
  kConvBnBias = 28,
  kConvBnRunningMean = 29,
  kConvBnRunningVar = 30,
  kBnScale = 31,
  kBnShift = 32,
};

using ParakeetLayerTensors = conformer::FamilyLayerWeights;

struct LstmLayerTensors {
  ggml_tensor* wx = nullptr;    // [H, 4H]
  ggml_tensor* wh = nullptr;    // [H, 4H]
  ggml_tensor* bias = nullptr;  // [4H], gates input, forget, cell, output
};

struct ParakeetTensors {
  conformer::PreEncodeWeights pre_encode;
  std::vector<ParakeetLayerTensors> layers;
  ggml_tensor* pred_embed = nullptr;  // [H, V]
  std::vector<LstmLayerTensors> lstm;
  ggml_tensor* joint_enc_weight = nullptr;  // [d, J]
  ggml_tensor* joint_enc_bias = nullptr;
  ggml_tensor* joint_pred_weight = nullptr;  // [H, J]
  ggml_tensor* joint_pred_bias = nullptr;
  ggml_tensor* joint_out_weight = nullptr;  // [J, V + durations]
  ggml_tensor* joint_out_bias = nullptr;
  ggml_tensor* ctc_weight = nullptr;  // [1, d, n_classes]
  ggml_tensor* ctc_bias = nullptr;
  ggml_tensor* prompt_mlp0_weight = nullptr;  // [d + num_prompts, prompt_hidden]
  ggml_tensor* prompt_mlp0_bias = nullptr;
  ggml_tensor* prompt_mlp2_weight = nullptr;  // [prompt_hidden, d]
  ggml_tensor* prompt_mlp2_bias = nullptr;
};

// Positions (mel bins or frames) left after one stride-2 stage of the subsampling front, and
// after all three.
std::int64_t subsampled_once(std::int64_t n, bool causal);
std::int64_t subsampled_mels(std::int64_t num_mels, bool causal);

// Looks up and checks every tensor the hparams call for. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_INVALID_ARGUMENT without a context; TRANSCRIBE_ERR_GGUF_LOAD after one message.
// Sets h.n_classes for a CTC head.
transcribe_status bind_tensors(ggml_context* weights, ParakeetHParams& h, ParakeetTensors& t);

// The shared block's weights record of one block; a layer-norm convolution norm reads the
// batch-norm weight and bias slots as its own.
conformer::LayerWeights to_conformer_layer(const ParakeetLayerTensors& layer, bool conv_layer_norm);

}  // namespace transcribe::parakeet
