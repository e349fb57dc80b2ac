#pragma once
// The sensevoice weights, bound by name out of the weight context with their element types and
// exact shapes checked.

#include "speech-engine/families/sensevoice/sanm/sanm_layer.h"
#include "speech-engine/families/sensevoice/sensevoice_hparams.h"

#include "ggml.h"

#include <vector>

namespace transcribe::sensevoice {

struct SenseVoiceWeights {
  ggml_tensor* cmvn_shift = nullptr;  // [d_input]
  ggml_tensor* cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;            // query table [d_input, 16]
  SanmLayerWeights encoders0;              // input width d_input
  std::vector<SanmLayerWeights> encoders;  // n_blocks - 1 layers
  ggml_tensor* after_norm_weight = nullptr;
  ggml_tensor* after_norm_bias = nullptr;
  std::vector<SanmLayerWeights> tp_encoders;  // tp_blocks layers
  ggml_tensor* tp_norm_weight = nullptr;
  ggml_tensor* tp_norm_bias = nullptr;
  ggml_tensor* ctc_weight = nullptr;  // [d_model, vocab_size]
  ggml_tensor* ctc_bias = nullptr;
};

// Binds every tensor; needs vocab_size set. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for a
// null context; TRANSCRIBE_ERR_GGUF_LOAD after one message at the first tensor that does not fit.
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& h, SenseVoiceWeights& w);

}  // namespace transcribe::sensevoice
