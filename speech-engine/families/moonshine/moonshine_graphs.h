#pragma once
// The moonshine computation graphs: the encoder over raw audio, the projection of the encoder
// output into the cross cache (single and batched), the decoder over new tokens, and the
// fixed-shape one-token step graph with its batched form. Builders only describe a graph in the
// session's metadata-only graph context; a record without a graph means failure (logged).
//
// Tensors named "enc.…", "dec.…" and "step.…" are the graphs' inputs and outputs; "kept" taps
// survive the computation only while tensor dumping is on.

#include "speech-engine/blocks/moonshine/kv_cache.h"
#include "speech-engine/families/moonshine/moonshine_hparams.h"
#include "speech-engine/families/moonshine/moonshine_weights.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine {

struct MoonshineEncoderGraph {
  ggml_tensor* audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
  ggml_tensor* pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]
  ggml_tensor* out = nullptr;       // "enc.final" F32 [D, T_enc]
  ggml_tensor* tap_audio = nullptr;
  ggml_tensor* tap_conv1 = nullptr;
  ggml_tensor* tap_groupnorm = nullptr;
  ggml_tensor* tap_conv2 = nullptr;
  ggml_tensor* tap_conv3 = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* tap_final = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t T_enc = 0;
};

struct MoonshineDecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n_tokens]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n_tokens], more than one token only
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out", cross K/V graphs only
  ggml_tensor* logits = nullptr;       // "dec.logits" (log-softmax head) or the raw logits (argmax head)
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1], argmax head only
  ggml_tensor* tap_token_emb = nullptr;
  ggml_tensor* tap_embed_sum = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* tap_out_before_head = nullptr;
  ggml_tensor* tap_logits_raw = nullptr;
  ggml_tensor* tap_logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct MoonshineStepGraph {
  ggml_tensor* token_ids = nullptr;   // "step.token_id" [1] or "step.token_ids" [B]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_id" [1] or "step.pos_ids" [B]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1] or [1, B]
  ggml_tensor* self_mask = nullptr;   // "step.mask" F16 [max_n_kv, 1] or "step.self_mask" [max_n_kv, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_max, 1, 1, B], batched only
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [1] or [B]
  std::int32_t max_n_kv = 0;
  std::int32_t n_batch = 1;
  ggml_cgraph* graph = nullptr;
};

// Encoder frames of the stem for n_samples samples, or 0 when the audio is too short.
std::int32_t encoder_frames(const MoonshineHParams& h, std::int32_t n_samples);

MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                          std::int32_t n_samples, bool flash);

MoonshineDecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                           const KvCache& cache, std::int32_t T_enc);

MoonshineDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& h, const KvCache& cache, std::int32_t T_max,
                                                   std::int32_t B);

// argmax_head true: "dec.argmax" of the last token's raw logits; false: log-softmax "dec.logits".
MoonshineDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                             const KvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                             std::int32_t T_enc, bool argmax_head, bool flash);

MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                    const KvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash);

MoonshineStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& h,
                                            const KvCache& cache, std::int32_t max_n_kv, std::int32_t T_max,
                                            std::int32_t B, bool flash);

}  // namespace transcribe::moonshine
