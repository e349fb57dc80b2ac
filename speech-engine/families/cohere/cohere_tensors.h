#pragma once
// The cohere tensor table: the subsampling front, the encoder blocks in the shared conformer
// slot order, the encoder-to-decoder projection and the decoder, each looked up by name with its
// allowed element types and exact shape.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/blocks/conformer/pre_encode.h"
#include "speech-engine/blocks/encdec/decoder_graphs.h"
#include "speech-engine/families/cohere/cohere_hparams.h"

#include "ggml.h"

#include <cstddef>
#include <vector>

namespace transcribe::cohere {

using CohereEncoderLayer = conformer::FamilyLayerWeights;

// Slots of a decoder block, by file tensor: the shared pre-norm decoder's layer.
using enum encdec::DecoderSlot;
using CohereDecoderLayer = encdec::DecoderLayer;

struct CohereTensors {
  conformer::PreEncodeWeights pre_encode;
  std::vector<CohereEncoderLayer> enc_layers;
  ggml_tensor* enc_dec_proj_weight = nullptr;  // [d_model, H]
  ggml_tensor* enc_dec_proj_bias = nullptr;
  ggml_tensor* token_embedding = nullptr;  // [H, V], also the output projection
  ggml_tensor* pos_enc = nullptr;          // [H, max_seq_len]
  ggml_tensor* embed_norm_weight = nullptr;
  ggml_tensor* embed_norm_bias = nullptr;
  std::vector<CohereDecoderLayer> dec_layers;
  ggml_tensor* final_norm_weight = nullptr;
  ggml_tensor* final_norm_bias = nullptr;
  ggml_tensor* head_bias = nullptr;  // [V]
};

// Looks up and checks every tensor. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a
// context; TRANSCRIBE_ERR_GGUF_LOAD after one message.
transcribe_status bind_tensors(ggml_context* weights, const CohereHParams& h, CohereTensors& t);

}  // namespace transcribe::cohere
