#pragma once
// The audio side of granite_speech: stacking mel frame pairs into encoder frames, the conformer
// encoder graph (block attention, convolution module, mid-stack CTC feedback, concatenated layer
// outputs) and the windowed query-transformer projector graph into the decoder width. Builders
// only build; the session allocates, fills the inputs and computes.

#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/families/granite/granite_hparams.h"
#include "speech-engine/families/granite/granite_tensors.h"
#include "speech-engine/include/transcribe.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::granite {

struct GraniteEncoderGraph {
  ggml_tensor* mel_in = nullptr;      // "enc.mel_in", F32 [Ein, T]
  ggml_tensor* dists = nullptr;       // "enc.attention_dists", I32 [C x C]
  ggml_tensor* block_mask = nullptr;  // "enc.last_block_mask", F32 [C, C, NB]
  ggml_tensor* zero_pad = nullptr;    // "enc.zero_pad", F32 [H, NB x C - T]; null without padding
  ggml_tensor* out = nullptr;         // "enc.out", F32 [E, T]
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input_linear = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_tap = nullptr;
  std::int32_t n_blocks = 0;
  std::int32_t last_valid = 0;  // valid frames of the last block
};

struct GraniteProjectorGraph {
  ggml_tensor* enc_in = nullptr;   // "proj.enc_in", F32 [E, T]
  ggml_tensor* enc_pad = nullptr;  // "proj.enc_pad", F32 [E, W x NW - T]; null without padding
  ggml_tensor* out = nullptr;      // "proj.out", F32 [D, q x NW]
  ggml_tensor* qformer_out = nullptr;
  ggml_tensor* out_tap = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t n_windows = 0;
  std::int32_t n_audio = 0;
  std::int32_t n_padded = 0;
};

// Log-mel features of the samples with frame pairs stacked: T vectors of 2 x mels values (frame
// 2i, then frame 2i + 1; an odd last frame is dropped). 1 without samples or with fewer than two
// frames; the front end's status; 4 for a buffer stride short of the frames.
transcribe_status mel_stack(const MelFrontend& frontend, const float* pcm, std::int32_t n_samples,
                            std::int32_t n_threads, std::vector<float>& out, std::int32_t& n_frames);

GraniteEncoderGraph encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, std::int32_t T);

// Fills the encoder's inputs (features, distances, block masks, zeros) after allocation.
void set_encoder_inputs(const GraniteEncoderGraph& g, const GraniteHParams& h, const std::vector<float>& features);

GraniteProjectorGraph projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, std::int32_t T);

// One post-norm query-transformer layer: self-attention among the queries of each window,
// cross-attention to the window's frames, feed-forward. queries [P, Lq, NW], windows [E, W, NW].
ggml_tensor* qformer_block(ggml_context* ctx, ggml_tensor* queries, ggml_tensor* windows, const GraniteQFormerLayer& l,
                           std::int32_t heads, std::int32_t head_dim, float eps);

}  // namespace transcribe::granite
