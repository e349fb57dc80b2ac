#pragma once
// The language-model graphs: the prompt prefill with the audio embeddings spliced in place of the
// placeholder tokens (filling the key/value cache and giving the last position's logits), the
// one-token step on the cache, and their batched forms. The output head is the token embedding.

#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::qwen3_asr {

struct QwenAsrDecoderGraph {
  ggml_tensor* input_ids = nullptr;  // I32 [T_prompt]
  ggml_tensor* enc_out = nullptr;    // F32 [enc_output_dim, T_enc]
  ggml_tensor* positions = nullptr;  // I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // F32 [vocab_size]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t T_prompt = 0;
  std::int32_t T_enc = 0;
  std::int32_t prefix_len = 0;
  std::int32_t suffix_len = 0;
};

struct QwenAsrStepGraph {
  ggml_tensor* input_id = nullptr;  // I32 [1]
  ggml_tensor* position = nullptr;  // I32 [1]
  ggml_tensor* kv_idx = nullptr;    // I64 [1]
  ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // I32 [1]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
};

struct QwenAsrBatchPrefillGraph {
  ggml_tensor* input_ids = nullptr;    // I32 [T_prompt_max, n]
  ggml_tensor* audio_dense = nullptr;  // F32 [H, n x T_prompt_max]
  ggml_tensor* keep_mask = nullptr;    // F32 [1, n x T_prompt_max]
  ggml_tensor* positions = nullptr;    // I32 [T_prompt_max]
  ggml_tensor* mask = nullptr;         // F16 [T_prompt_max, T_prompt_max]
  ggml_tensor* kv_idx = nullptr;       // I64 [T_prompt_max, n]
  ggml_tensor* last_idx = nullptr;     // I32 [1, n]
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;  // I32 [n]
  ggml_cgraph* graph = nullptr;
  std::int32_t T_prompt_max = 0;
  std::int32_t T_enc_max = 0;
  std::int32_t n_batch = 0;
};

struct QwenAsrBatchStepGraph {
  ggml_tensor* input_ids = nullptr;  // I32 [n]
  ggml_tensor* position = nullptr;   // I32 [n]
  ggml_tensor* kv_idx = nullptr;     // I64 [1, n]
  ggml_tensor* mask = nullptr;       // F16 [max_n_kv, 1, 1, n]
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;  // I32 [n]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
  std::int32_t n_batch = 0;
};

// The shared layer record of decoder layer `layer`.
causal_lm::LayerWeights decoder_layer(const QwenAsrDecLayer& layer);
causal_lm::HParams decoder_hparams(const QwenAsrHParams& h);

QwenAsrDecoderGraph build_decoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                        const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_enc,
                                        std::int32_t prefix_len, std::int32_t suffix_len, bool flash,
                                        bool last_row_only, std::int32_t slot, std::int32_t n_slots);

QwenAsrStepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                  const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool flash);

QwenAsrBatchPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                     const QwenAsrHParams& h, const causal_lm::KvCache& cache,
                                                     std::int32_t T_prompt_max, std::int32_t T_enc_max,
                                                     std::int32_t n_batch, bool flash);

QwenAsrBatchStepGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                               const causal_lm::KvCache& cache, std::int32_t max_n_kv,
                                               std::int32_t n_batch, bool flash);

}  // namespace transcribe::qwen3_asr
