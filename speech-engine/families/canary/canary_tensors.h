#pragma once
// The canary tensor table: the subsampling front, the encoder blocks in the shared conformer slot
// order, the optional encoder-to-decoder projection and the pre-norm decoder, each looked up by
// name with its allowed element types and exact shape.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/blocks/conformer/pre_encode.h"
#include "speech-engine/blocks/encdec/decoder_graphs.h"
#include "speech-engine/families/canary/canary_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::canary {

using CanaryEncoderLayer = conformer::FamilyLayerWeights;
using CanaryDecoderLayer = encdec::DecoderLayer;

struct CanaryTensors {
  conformer::PreEncodeWeights pre_encode;
  std::vector<CanaryEncoderLayer> enc_layers;
  ggml_tensor* enc_proj_weight = nullptr;  // [E, D], only with encoder_decoder_proj
  ggml_tensor* enc_proj_bias = nullptr;
  ggml_tensor* token_embedding = nullptr;  // [D, V]
  ggml_tensor* pos_enc = nullptr;          // [D, max_position]
  ggml_tensor* embed_norm_weight = nullptr;
  ggml_tensor* embed_norm_bias = nullptr;
  std::vector<CanaryDecoderLayer> dec_layers;
  ggml_tensor* final_norm_weight = nullptr;
  ggml_tensor* final_norm_bias = nullptr;
  ggml_tensor* head_weight = nullptr;  // [D, V]
  ggml_tensor* head_bias = nullptr;
};

// Looks up and checks every tensor. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context; TRANSCRIBE_ERR_GGUF_LOAD after one message.
transcribe_status bind_tensors(ggml_context* weights, const CanaryHParams& h, CanaryTensors& t);

}  // namespace transcribe::canary
