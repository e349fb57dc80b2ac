#pragma once
// The encoder graph of one utterance or of a zero-padded batch: two stride-2 convolutions, then
// conformer blocks with rotary self-attention and a layer-norm convolution module. Only tensors
// and the graph are built here; the run allocates, fills the inputs and computes.

#include "speech-engine/families/gigaam/gigaam_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::gigaam {

struct GigaamEncoderGraph {
  ggml_tensor* mel_in = nullptr;         // "mel.in" [T, num_mels, B]
  ggml_tensor* attn_pad_mask = nullptr;  // [T2, 1, 1, B], masked batches only
  ggml_tensor* conv_pad_mask = nullptr;  // [T2, 1, B, 1]
  ggml_tensor* stage1_mask = nullptr;    // [T1, 1, B]
  ggml_tensor* stage2_mask = nullptr;    // [T2, 1, B]
  ggml_tensor* positions = nullptr;      // I32 [T2]
  ggml_tensor* subsample_out = nullptr;  // [D, T2, B]
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  std::int32_t mid_index = -1;
  ggml_tensor* last_out = nullptr;
  std::int32_t last_index = -1;
  ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [D, T2, B]
  ggml_tensor* enc_out = nullptr;  // "enc.out" [T2, D, B]
  ggml_cgraph* graph = nullptr;
};

// Room of the encoder graph.
inline constexpr std::size_t kEncoderGraphNodes = 8192;

// Frames after one and after both subsampling stages.
inline std::int32_t stage1_frames(std::int32_t t) { return (t - 1) / 2 + 1; }
inline std::int32_t stage2_frames(std::int32_t t) { return (t - 1) / 4 + 1; }

// Builds the graph for T mel frames of B utterances; masks only when `masked` and B > 1. An
// empty record (after a message) for a missing context or T < 1.
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamTensors& t, const GigaamHParams& h,
                                       std::int32_t n_mel_frames, const char* backend_name, std::int32_t batch,
                                       bool masked);

// Self-attention with rotary positions on the queries' and keys' input: a [D, T2, B], positions
// I32 [T2], pad mask additive [T2, 1, 1, B] or null. Flash attention on non-CPU back ends when
// nothing is masked.
ggml_tensor* rotary_mhsa(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const GigaamBlockTensors& w,
                         std::int32_t d_model, std::int32_t n_heads, bool non_cpu, ggml_tensor* pad_mask);

// Writes 1 at frames t < min(T_s, n_b) of utterance b and 0 after, n_b its mel frame count halved
// `halvings` times as the subsampling convolutions do. A mask of the wrong type or size is left
// alone.
void fill_stage_mask(ggml_tensor* mask, const std::vector<std::int32_t>& frame_counts, int halvings);

// Whether the named back end is a non-CPU one: a name without "CPU" (no name counts as CPU).
bool is_non_cpu_backend(const char* backend_name);

}  // namespace transcribe::gigaam
