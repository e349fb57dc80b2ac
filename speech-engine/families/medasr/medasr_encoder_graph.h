#pragma once
// The medasr encoder graph of one utterance or of a zero-padded batch: a dense layer, two "valid"
// stride-2 convolutions and a dense layer, then macaron blocks with rotary self-attention and a
// batch-norm convolution module, a final norm and the CTC projection. Only tensors and the graph
// are built here; the run allocates, fills the inputs and computes.

#include "speech-engine/families/medasr/medasr_tensors.h"

#include "ggml.h"

#include <array>
#include <cstdint>
#include <vector>

namespace transcribe::medasr {

struct MedAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;              // "mel.in" F32 [num_mels, T, 1, B]
  ggml_tensor* positions = nullptr;           // "enc.positions" I32 [T2]
  std::vector<ggml_tensor*> bn_scale;         // "enc.block.%d.conv_bn.scale" F32 [hidden]
  std::vector<ggml_tensor*> bn_shift;         // "enc.block.%d.conv_bn.bias" F32 [hidden]
  ggml_tensor* attn_pad_mask = nullptr;       // "enc.attn_pad_mask" F32 [T2, 1, 1, B], padded batches only
  ggml_tensor* conv_pad_mask = nullptr;       // "enc.conv_pad_mask" F32 [T2, 1, B, 1]
  ggml_tensor* subsampling_out = nullptr;     // [hidden, T2, B]
  std::array<ggml_tensor*, 4> block0_taps{};  // post_ff1, post_attn, post_conv, post_ff2
  std::vector<ggml_tensor*> block_outs;       // "enc.block.%d.out"
  ggml_tensor* out_norm_out = nullptr;        // [hidden, T2, B]
  ggml_tensor* logits_raw = nullptr;          // "enc.ctc_logits.raw" F32 [vocab_size, T2, B]
  ggml_tensor* logits = nullptr;              // "enc.ctc_logits" [T2, vocab_size, B]
  ggml_cgraph* graph = nullptr;
};

// Room of the encoder graph.
inline constexpr std::size_t kEncoderGraphNodes = 8192;

// Names of block 0's taps, in the order of MedAsrEncoderGraph::block0_taps.
inline constexpr std::array<const char*, 4> kBlock0TapNames = {"enc.block.0.post_ff1", "enc.block.0.post_attn",
                                                               "enc.block.0.post_conv", "enc.block.0.post_ff2"};

// Depthwise padding of the convolution module: (K - 1) / 2 on the left, the rest on the right, so
// an even kernel pads one frame more on the right.
inline std::int32_t conv_pad_left(std::int32_t kernel) { return (kernel - 1) / 2; }
inline std::int32_t conv_pad_right(std::int32_t kernel) { return kernel - 1 - (kernel - 1) / 2; }

// Builds the graph for T feature frames of B utterances; pad masks only when `padded` and B > 1.
// An empty record (after a message) for a missing context, T < 1, or T too short to leave an
// encoder frame; a record without a graph when a shared builder refuses.
MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrTensors& t, const MedAsrHParams& h,
                                       std::int32_t n_mel_frames, const char* backend_name, std::int32_t batch,
                                       bool padded);

// Rotary self-attention over h [hidden, T, B] with positions I32 [T]; pad_mask additive
// [T, 1, 1, B] (hides padded keys) or null. Flash attention when `flash` and nothing is masked.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* h, ggml_tensor* positions, const MedAsrBlockTensors& w,
                       const MedAsrHParams& hp, bool flash, ggml_tensor* pad_mask);

// down · SiLU(up · h), no biases.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* h, ggml_tensor* up, ggml_tensor* down);

}  // namespace transcribe::medasr
