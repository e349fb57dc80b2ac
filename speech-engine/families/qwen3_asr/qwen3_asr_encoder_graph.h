#pragma once
// The audio encoder's graphs: mel frames cut into fixed chunks, a stride-2 convolution stack per
// chunk, a linear projection with positions restarting in every chunk, transformer layers over
// all the utterance's audio tokens and a two-layer projector into the decoder's width. The
// builders only build; the run allocates, fills the inputs and computes.

#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::qwen3_asr {

struct QwenAsrChunkLayout {
  std::int32_t n_frames = 0;
  std::int32_t chunk_frames = 0;  // 2 x enc_n_window
  std::int32_t n_chunks = 0;
  std::int32_t last_chunk_frames = 0;
  std::int32_t tokens_per_chunk = 0;
  std::int32_t last_chunk_tokens = 0;
  std::int32_t padded_tokens = 0;
  std::int32_t n_audio_tokens = 0;  // the utterance's real audio tokens (T_enc)
};

struct QwenAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // F32 [chunk_frames, n_mels, 1, n_chunks]
  ggml_tensor* pos_emb = nullptr;    // F32 [d, tokens_per_chunk]
  ggml_tensor* attn_mask = nullptr;  // [T_enc, T_enc], F16 with flash
  ggml_tensor* output = nullptr;     // [enc_output_dim, T_enc]
  ggml_tensor* subsample = nullptr;
  ggml_tensor* pos_add = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* ln_post = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_cgraph* graph = nullptr;
  QwenAsrChunkLayout layout;
};

struct QwenAsrBatchEncoderGraph {
  ggml_tensor* mel_in = nullptr;     // F32 [chunk_frames, n_mels, 1, n x n_chunks_max]
  ggml_tensor* pos_emb = nullptr;    // F32 [d, tokens_per_chunk]
  ggml_tensor* attn_mask = nullptr;  // [padded, padded, 1, n]
  ggml_tensor* output = nullptr;     // [enc_output_dim, padded, n]
  ggml_cgraph* graph = nullptr;
  std::int32_t n_batch = 0;
  std::int32_t n_chunks_max = 0;
  std::int32_t tokens_per_chunk = 0;
  std::int32_t padded_tokens = 0;
};

QwenAsrChunkLayout chunk_layout(std::int32_t n_frames, const QwenAsrHParams& h);

// positions rows of `channels` values: sines of the first half, cosines of the second; all zero
// for an odd or non-positive channel count.
std::vector<float> sinusoid_positions(std::int32_t channels, std::int32_t positions, double max_timescale);

// Every audio token sees every other one: T_enc x T_enc zeros.
std::vector<float> encoder_mask(const QwenAsrChunkLayout& layout);

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* conv, ggml_tensor* bias);

// One pre-norm transformer layer over x [d, T] or [d, T, B].
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncLayer& layer,
                           std::int32_t d_model, std::int32_t n_heads, bool flash);

QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                        const QwenAsrChunkLayout& layout, bool flash);

QwenAsrBatchEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                     const QwenAsrHParams& h, std::int32_t n_chunks_max,
                                                     std::int32_t n_batch, bool flash);

}  // namespace transcribe::qwen3_asr
