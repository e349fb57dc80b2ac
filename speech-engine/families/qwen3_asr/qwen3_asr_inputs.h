#pragma once
// Host-side inputs of the graphs: the mel frames cut into zero-padded chunks, the encoder masks,
// the prefill's tokens, positions and causal mask, and the limits every run keeps.

#include "speech-engine/families/qwen3_asr/qwen3_asr_decoder_graph.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::qwen3_asr {

// Tokens one utterance may generate, the prefill's first token included.
inline constexpr std::int32_t kGenerationBudget = 256;
// The smallest cache a run sizes for.
inline constexpr std::int32_t kKvFloor = 1024;
// The level of the performance reports.
inline constexpr int kLogPerf = 4;

// One utterance's bin-major mel matrix.
struct MelView {
  const std::vector<float>* mel = nullptr;
  std::int32_t n_frames = 0;
};

// [chunk_frames, n_mels, 1, n x n_chunks_max]: utterance j's chunk k is batch entry
// j x n_chunks_max + k, frames past the utterance's end zero.
std::vector<float> chunked_mel(const QwenAsrHParams& h, const std::vector<MelView>& utterances,
                               std::int32_t n_chunks_max);

// n blocks of padded x padded values: the first visible[j] columns of every row of block j are
// 0, the rest -infinity.
std::vector<float> padded_encoder_mask(std::int32_t padded, const std::vector<std::int32_t>& visible);

// Uploads F32 values into an F32 or F16 tensor.
void set_values(ggml_tensor* tensor, const std::vector<float>& values);

// The encoder inputs of one or several utterances (the mask all zeros for one utterance).
void set_encoder_inputs(ggml_tensor* mel_in, ggml_tensor* pos_emb, ggml_tensor* attn_mask, const QwenAsrHParams& h,
                        const std::vector<float>& mel, std::int32_t n_frames);

// Prompt tokens, encoder rows, positions 0 .. T - 1 and the causal mask of a prefill.
void set_prefill_inputs(const QwenAsrDecoderGraph& g, const std::vector<std::int32_t>& prompt,
                        const std::vector<float>& enc_out);

}  // namespace transcribe::qwen3_asr
