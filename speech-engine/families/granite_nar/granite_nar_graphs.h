#pragma once
// The three graphs of one granite_speech_nar recognition: the self-conditioned encoder with its
// two CTC heads, the windowed query projector over the captured layers, and the bidirectional
// decoder over the audio embeddings and the text slots. Builders only build; the run allocates,
// fills the inputs and computes.

#include "speech-engine/families/granite_nar/granite_nar_hparams.h"
#include "speech-engine/families/granite_nar/granite_nar_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::granite_nar {

struct GraniteNarEncoderGraph {
  ggml_tensor* mel_in = nullptr;           // "enc.mel_in", F32 [enc_input_dim, T]
  ggml_tensor* attention_dists = nullptr;  // "enc.attention_dists", I32 [C x C]
  ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask", F32 [C, C, n_blocks]
  ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad", F32 [hidden, n_blocks x C - T]; null without padding
  ggml_tensor* cat_out = nullptr;          // "enc.cat_out", F32 [hidden x captures, T]
  ggml_tensor* ctc_logits = nullptr;       // "enc.ctc_logits", F32 [character classes, T]
  ggml_tensor* ctc_bpe_logits = nullptr;   // "enc.ctc_bpe_logits", F32 [BPE classes, T]; null without the head
  ggml_tensor* mid_blank_probs = nullptr;  // "enc.mid_blank_probs", F32 [T]
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input_linear_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_prev_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* ctc_logits_tap = nullptr;
  ggml_tensor* block0_post_ff1 = nullptr;
  ggml_tensor* block0_post_attn = nullptr;
  ggml_tensor* block0_post_conv = nullptr;
  ggml_tensor* block0_post_ff2 = nullptr;
  std::int32_t n_blocks = 0;
  std::int32_t last_block_len = 0;
};

struct GraniteNarProjectorGraph {
  ggml_tensor* enc_in = nullptr;    // "proj.enc_in", F32 [captures x encoder_dim, T]
  ggml_tensor* pad_zero = nullptr;  // "proj.t_pad_zero", F32 [P, n_pad]; null without padding
  ggml_tensor* out = nullptr;       // "proj.out", F32 [llm_dim, n_queries]
  ggml_tensor* qformer_out = nullptr;
  ggml_tensor* out_tap = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t n_windows = 0;
  std::int32_t n_queries = 0;
  std::int32_t n_pad = 0;
};

struct GraniteNarDecoderGraph {
  ggml_tensor* audio_in = nullptr;   // "dec.audio_in", F32 [dec_hidden, n_audio]
  ggml_tensor* text_ids = nullptr;   // "dec.text_ids", I32 [n_text]
  ggml_tensor* positions = nullptr;  // "dec.positions", I32 [n_total]
  ggml_tensor* logits = nullptr;     // "dec.text_logits", F32 [vocab, n_text]
  ggml_tensor* flat_embeds = nullptr;
  ggml_tensor* logits_tap = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t n_audio = 0;
  std::int32_t n_text = 0;
  std::int32_t n_total = 0;
};

struct GraniteNarDecoderConfig {
  std::int32_t n_heads = 0;
  std::int32_t n_kv_heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t max_position_embeddings = 0;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  float attention_multiplier = 0.0f;
  float residual_multiplier = 0.0f;
};

GraniteNarEncoderGraph& encoder(GraniteNarEncoderGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                const GraniteNarHParams& h, std::int32_t T);

GraniteNarProjectorGraph& projector(GraniteNarProjectorGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                    const GraniteNarHParams& h, std::int32_t T);

GraniteNarDecoderGraph& decoder(GraniteNarDecoderGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                const GraniteNarHParams& h, std::int32_t n_audio, std::int32_t n_text);

// One decoder layer over x [dec_hidden, N]: full (unmasked) attention with rotary positions and
// grouped key/value heads, then the gated feed-forward, each branch scaled into the residual.
ggml_tensor* decoder_block(ggml_context* ctx, ggml_tensor* x, const GraniteNarDecoderLayer& layer,
                           const GraniteNarDecoderConfig& config, std::int32_t N, ggml_tensor* positions);

// Fills the encoder's table inputs (distances, block masks, zeros) after allocation; the
// features go to mel_in.
void set_encoder_inputs(const GraniteNarEncoderGraph& g, const GraniteNarHParams& h,
                        const std::vector<float>& features);

}  // namespace transcribe::granite_nar
