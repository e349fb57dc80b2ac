#pragma once
// The graph of the parakeet FastConformer encoder over a whole utterance, a padded batch, or one
// window of a buffered stream. The builder only describes the computation in a metadata-only
// context the caller owns; the caller allocates it on its scheduler, fills the inputs it finds
// in the record, computes and reads enc_out.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/blocks/conformer/pre_encode.h"
#include "speech-engine/families/parakeet/parakeet_hparams.h"
#include "speech-engine/families/parakeet/parakeet_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::parakeet {

// One window of the buffered with-right-context stream; frames from `valid` on are padding.
struct RcWindow {
  std::int32_t left = 0;
  std::int32_t chunk = 0;
  std::int32_t right = 0;
  std::int32_t valid = 0;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;          // "mel.in" [T, num_mels, 1, B]
  ggml_tensor* pos_emb = nullptr;         // "pos_emb.in" [d_model, P]
  ggml_tensor* chunked_mask = nullptr;    // "attn.chunked_mask.in" [T', T']
  ggml_tensor* conv_pad_mask = nullptr;   // "conv.pad_mask.in" [T'] or "conv.pad_mask.batch.in" [T', 1, B]
  ggml_tensor* attn_pad_mask = nullptr;   // "attn.pad_mask.in" [T', 1, 1, B]
  ggml_tensor* prompt_one_hot = nullptr;  // "prompt.one_hot.in" [num_prompts, T', B]
  conformer::PreEncodeValidMasks valid_masks;
  ggml_tensor* enc_out = nullptr;  // "enc.prompted" or "enc.final", [d_model, T', B]
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_after_ff1 = nullptr;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_tensor* block0_after_ff2 = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  std::int32_t mid_index = -1;
  std::int32_t last_index = -1;
  ggml_tensor* final = nullptr;
  std::vector<ggml_tensor*> layer_outs;
  ggml_tensor* prompted = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> extra_taps;
  ggml_cgraph* graph = nullptr;
};

// The four convolution path flags for a back end, from the engine's switches.
conformer::ConvFlags encoder_conv_flags(const ParakeetHParams& h, const char* backend_name);

// The block configuration shared by every block of one graph. A streaming caller adds its
// per-layer caches through `per_layer` of run_encoder_blocks.
conformer::EncoderConfig encoder_block_config(const ParakeetHParams& h, conformer::ConvFlags flags,
                                              std::int32_t kv_code);

// Builds every block in order on `x`, storing each output in the record; `per_layer` (may be
// empty) adjusts the configuration of block i before it is built. Null when a block fails.
ggml_tensor* run_encoder_blocks(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positional,
                                const ParakeetTensors& tensors, const ParakeetHParams& h,
                                const conformer::EncoderConfig& base, bool taps, EncoderGraph& g,
                                const std::function<void(std::int32_t, conformer::EncoderConfig&)>& per_layer);

// The positional length the graph asks for at T' encoder frames.
std::int64_t positional_length(const ParakeetHParams& h, std::int64_t n_enc_frames, bool chunked);

// Encoder frames after the subsampling front for T mel frames.
std::int64_t subsampled_frames(std::int64_t n_mel_frames, bool causal);

// The prompt network over g.final (when the model has one) and the output marks: sets enc_out.
// False after a message.
bool finish_encoder_output(ggml_context* ctx, const ParakeetTensors& tensors, const ParakeetHParams& h,
                           std::int32_t batch, EncoderGraph& g);

// Expands g.graph from enc_out, and from enc.final too when the prompt network follows it.
void expand_encoder_output(EncoderGraph& g);

// On failure the record is empty (no mel_in, enc_out or graph) after a message.
EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetTensors& tensors, const ParakeetHParams& h,
                                 std::int32_t n_mel_frames, std::int32_t kv_code, const char* backend_name,
                                 const RcWindow* window, std::int32_t batch, bool padded);

}  // namespace transcribe::parakeet
