#pragma once
// The audio encoder's graphs: one window of mel frames (or many windows side by side) through two
// convolutions, learned positions, pre-norm transformer layers and a final layer norm, then the
// projector that stacks consecutive positions and maps them into the decoder's width. The
// builders only build; the run allocates, fills the input and computes.

#include "speech-engine/families/voxtral/voxtral_hparams.h"
#include "speech-engine/families/voxtral/voxtral_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::voxtral {

struct VoxtralEncoderGraph {
  ggml_tensor* mel_in = nullptr;    // "enc.mel.in", F32 [mels, n_mel_frames]
  ggml_tensor* proj_out = nullptr;  // "proj.out", F32 [H, max_source_positions / downsample]
  ggml_tensor* enc_out = nullptr;   // "enc.out", F32 [d, max_source_positions]
  ggml_tensor* proj_dump = nullptr;
  std::vector<ggml_tensor*> layer_outputs;  // "enc.block.%d.out"
  ggml_cgraph* graph = nullptr;
};

struct VoxtralEncoderBatchGraph {
  ggml_tensor* mel_in = nullptr;    // "enc.mel.in.batched", F32 [mels, n_mel_frames, n_chunks]
  ggml_tensor* proj_out = nullptr;  // "proj.out.batched", F32 [H, max_source_positions / downsample, n_chunks]
  ggml_cgraph* graph = nullptr;
};

// Self-attention of a window with every position seeing every other: x [d, T] (or [d, T, B] for
// B windows, flash only) -> [d, T] ([d, T, B]).
ggml_tensor* encoder_self_attn(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderLayer& layer,
                               std::int32_t n_heads, bool use_flash);
ggml_tensor* encoder_self_attn_batched(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderLayer& layer,
                                       std::int32_t n_heads);

// One window of n_mel_frames = 2 x max_source_positions frames.
VoxtralEncoderGraph encoder(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                            std::int32_t n_mel_frames, bool use_flash);

// n_chunks windows at once; flash attention only.
VoxtralEncoderBatchGraph encoder_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                         std::int32_t n_mel_frames, std::int32_t n_chunks, bool use_flash);

}  // namespace transcribe::voxtral
