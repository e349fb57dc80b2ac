#pragma once
// The sensevoice encoder graph of one utterance or of a zero-padded batch: four query embeddings
// in front of the LFR features, the SAN-M stacks and the CTC head's log-probabilities. Only
// tensors and the graph are built here; the run allocates, fills the inputs and computes.

#include "speech-engine/families/sensevoice/sensevoice_hparams.h"
#include "speech-engine/families/sensevoice/sensevoice_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::sensevoice {

// Query frames in front of the features: language, event, emotion, text normalisation.
inline constexpr std::int32_t kPrefixFrames = 4;
// Room of the encoder graph.
inline constexpr std::size_t kEncoderGraphNodes = 8192;

struct SenseVoiceEncoderGraph {
  ggml_tensor* features = nullptr;       // F32 [D, T, B]
  ggml_tensor* lid_idx = nullptr;        // I32 [1]
  ggml_tensor* event_emo_idx = nullptr;  // I32 [2]
  ggml_tensor* textnorm_idx = nullptr;   // I32 [1]
  ggml_tensor* positions = nullptr;      // "pe.in" F32 [D, T + 4]
  ggml_tensor* attn_pad_mask = nullptr;  // [T + 4, 1, 1, B], masked batches only
  ggml_tensor* conv_pad_mask = nullptr;  // [1, T + 4, B]
  ggml_tensor* output = nullptr;         // "ctc.log_probs" [vocab, T + 4, B]
  // Named intermediates, for dumps.
  ggml_tensor* lid_emb = nullptr;
  ggml_tensor* event_emo_emb = nullptr;
  ggml_tensor* textnorm_emb = nullptr;
  ggml_tensor* with_prefix = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* encoders0_out = nullptr;
  ggml_tensor* encoders_first_out = nullptr;
  ggml_tensor* encoders_mid_out = nullptr;
  ggml_tensor* encoders_last_out = nullptr;
  ggml_tensor* after_norm_out = nullptr;
  ggml_tensor* tp_first_out = nullptr;
  ggml_tensor* tp_mid_out = nullptr;
  ggml_tensor* tp_last_out = nullptr;
  ggml_tensor* tp_norm_out = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Builds the graph for n_lfr_frames rows of n_batch utterances; masks only when padding_masks and
// n_batch > 1, flash attention otherwise. A record without graph or output (after a message) when
// it cannot be built.
SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& h,
                                           std::int32_t n_lfr_frames, std::int32_t n_batch, bool padding_masks);

}  // namespace transcribe::sensevoice
