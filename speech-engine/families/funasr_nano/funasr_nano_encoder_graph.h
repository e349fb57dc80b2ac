#pragma once
// The audio graphs: the SAN-M encoder over the stacked feature frames and the adaptor that maps
// encoder frames to the decoder's width. Builders only build; the run allocates, uploads and
// computes.

#include "speech-engine/families/funasr_nano/funasr_nano_hparams.h"
#include "speech-engine/families/funasr_nano/funasr_nano_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::funasr_nano {

inline constexpr std::size_t kEncoderGraphNodes = 8192;
inline constexpr std::size_t kAdaptorGraphNodes = 2048;

struct FunAsrNanoEncoderGraph {
  ggml_tensor* features = nullptr;   // "frontend.in", F32 [enc_d_input, T]
  ggml_tensor* positions = nullptr;  // "pe.in", F32 [enc_d_input, T]
  ggml_tensor* output = nullptr;     // "enc.tp_norm.out", F32 [enc_d_model, T]
  ggml_tensor* stacked_input = nullptr;
  ggml_tensor* embed = nullptr;
  ggml_tensor* first_layer = nullptr;
  ggml_tensor* main0 = nullptr;
  ggml_tensor* main_mid = nullptr;
  ggml_tensor* main_last = nullptr;
  ggml_tensor* after_norm = nullptr;
  ggml_tensor* tp0 = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_tensor* tp_norm = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct FunAsrNanoAdaptorGraph {
  ggml_tensor* input = nullptr;   // "adaptor.enc_in", F32 [ad_encoder_dim, T]
  ggml_tensor* output = nullptr;  // "adaptor.out", F32 [ad_llm_dim, T]
  ggml_tensor* linear1 = nullptr;
  ggml_tensor* linear2 = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* final = nullptr;
  ggml_cgraph* graph = nullptr;
};

FunAsrNanoEncoderGraph encoder(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                               std::int32_t T_lfr);

FunAsrNanoAdaptorGraph adaptor(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                               std::int32_t T_lfr);

// Full self-attention of every frame over every frame, no positions, no mask: [width, T].
ggml_tensor* adaptor_self_attn(ggml_context* ctx, ggml_tensor* x, const FunAsrNanoAdaptorBlock& block,
                               std::int32_t n_heads, std::int32_t d_head, std::int32_t width);

// The adaptor frames spliced into the prompt: one per eight stacked frames (rounded up) at the low
// frame rate, else one per frame.
std::int32_t audio_token_count(std::int32_t T_lfr, bool use_low_frame_rate);

}  // namespace transcribe::funasr_nano
