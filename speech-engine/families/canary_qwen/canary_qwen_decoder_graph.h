#pragma once
// The language-model graphs: the prompt prefill with the projected audio frames in place of the
// placeholder tokens (filling the key/value cache and giving the logits after the prompt), the
// one-token step on the cache, and their batched forms. The output head is the token embedding.

#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"
#include "speech-engine/families/canary_qwen/canary_qwen_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::canary_qwen {

struct CanaryQwenDecoderGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids" I32 [T_prompt]
  ggml_tensor* audio_in = nullptr;   // "dec.audio_in" F32 [H, T_audio]; null for T_audio 0
  ggml_tensor* positions = nullptr;  // "dec.positions" I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask" F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw.gen0" F32 [V]
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_again = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t T_prompt = 0;
  std::int32_t T_audio = 0;
  std::int32_t prefix_len = 0;
  std::int32_t suffix_len = 0;
};

struct CanaryQwenStepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id" I32 [1]
  ggml_tensor* position = nullptr;  // "step.position" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  ggml_tensor* logits = nullptr;    // "step.logits" F32 [V]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
};

struct CanaryQwenPrefillBatchedGraph {
  causal_lm::BatchedPrefillTensors inputs;  // last: rows of the flattened [H, T_max x n] state
  ggml_tensor* logits = nullptr;            // F32 [V, n]
  ggml_tensor* argmax = nullptr;            // I32 [n]
  ggml_cgraph* graph = nullptr;
  std::int32_t T_max = 0;
  std::int32_t T_audio_max = 0;
  std::int32_t n_utt = 0;
};

struct CanaryQwenStepBatchedGraph {
  causal_lm::BatchedStepTensors inputs;
  ggml_tensor* logits = nullptr;  // F32 [V, n]
  ggml_tensor* argmax = nullptr;  // I32 [n]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
  std::int32_t n_utt = 0;
};

// The shared block record of one decoder layer, and the decoder's configuration.
causal_lm::LayerWeights decoder_layer(const CanaryQwenDecLayer& layer);
causal_lm::HParams decoder_hparams(const CanaryQwenHParams& h);

// last_only: the last layer carries only the final prompt position past its attention.
CanaryQwenDecoderGraph build_decoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                           const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_audio,
                                           std::int32_t prefix_len, std::int32_t suffix_len, bool flash,
                                           bool last_only);

CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                     const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool flash);

CanaryQwenPrefillBatchedGraph build_prefill_batched_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                          std::int32_t T_max, std::int32_t T_audio_max,
                                                          std::int32_t n_utt, bool flash);

CanaryQwenStepBatchedGraph build_step_batched_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                    std::int32_t max_n_kv, std::int32_t n_utt, bool flash);

}  // namespace transcribe::canary_qwen
