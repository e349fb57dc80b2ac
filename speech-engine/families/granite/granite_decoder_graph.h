#pragma once
// The language-model graphs of granite_speech: the prompt prefill with the projected audio in
// the gap between prefix and suffix (filling the key/value cache, giving the last position's
// logits), the one-token step, and their batched forms (flash attention only). Embeddings are
// scaled by the embedding multiplier, scores by the attention multiplier, residual branches by
// the residual multiplier, and the logits divided by the logits scaling.

#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/families/granite/granite_hparams.h"
#include "speech-engine/families/granite/granite_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::granite {

struct GraniteDecoderGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids", I32 [T]
  ggml_tensor* audio = nullptr;      // "dec.audio_features", F32 [D, n_audio]
  ggml_tensor* positions = nullptr;  // "dec.positions", I32 [T]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask", F16 [T, T]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw", F32 [V]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t T_prompt = 0;
  std::int32_t n_audio = 0;
  std::int32_t prefix = 0;
  std::int32_t suffix = 0;
};

struct GraniteStepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id", I32 [1]
  ggml_tensor* position = nullptr;  // "step.position", I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx", I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask", F16 [N, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax", I32 [1]
  ggml_tensor* logits = nullptr;    // "step.logits", F32 [V]
  ggml_cgraph* graph = nullptr;
  std::int32_t n_kv = 0;
};

struct GranitePrefillBatchGraph {
  causal_lm::BatchedPrefillTensors inputs;  // last: each utterance's own last prompt position
  ggml_tensor* logits = nullptr;            // F32 [V, B]
  ggml_tensor* argmax = nullptr;            // I32 [B]
  ggml_cgraph* graph = nullptr;
  std::int32_t T_max = 0;
  std::int32_t n_audio_max = 0;
  std::int32_t n_batch = 0;
};

struct GraniteStepBatchGraph {
  causal_lm::BatchedStepTensors inputs;
  ggml_tensor* logits = nullptr;  // F32 [V, B]
  ggml_tensor* argmax = nullptr;  // I32 [B]
  ggml_cgraph* graph = nullptr;
  std::int32_t n_kv = 0;
  std::int32_t n_batch = 0;
};

// The shared layer record of a decoder layer and the decoder's configuration.
causal_lm::LayerWeights decoder_layer(const GraniteDecoderLayer& layer);
causal_lm::HParams decoder_config(const GraniteHParams& h);

GraniteDecoderGraph decoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                            const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t n_audio,
                            std::int32_t prefix, std::int32_t suffix, bool flash);

GraniteStepGraph step(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                      const causal_lm::KvCache& cache, std::int32_t n_kv, bool flash);

GranitePrefillBatchGraph prefill_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                                         const causal_lm::KvCache& cache, std::int32_t T_max, std::int32_t n_audio_max,
                                         std::int32_t n_batch, bool flash);

GraniteStepBatchGraph step_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                                   const causal_lm::KvCache& cache, std::int32_t n_kv, std::int32_t n_batch,
                                   bool flash);

}  // namespace transcribe::granite
