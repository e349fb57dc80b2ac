#pragma once
// The language-model graphs: the prompt prefill with the projected audio spliced in place of the
// placeholder tokens (filling the key/value cache and giving the last position's logits), the
// one-token step on the cache, and their batched forms. The head is its own matrix.

#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/families/voxtral/voxtral_hparams.h"
#include "speech-engine/families/voxtral/voxtral_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::voxtral {

struct VoxtralDecoderGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids", I32 [T_prompt]
  ggml_tensor* enc_out = nullptr;    // "dec.enc_out", F32 [H, T_enc]
  ggml_tensor* positions = nullptr;  // "dec.positions", I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask", F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw", F32 [vocab_size]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t T_prompt = 0;
  std::int32_t T_enc = 0;
  std::int32_t prefix = 0;
  std::int32_t suffix = 0;
};

struct VoxtralStepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id", I32 [1]
  ggml_tensor* position = nullptr;  // "step.position", I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx", I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask", F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax", I32 [1]
  ggml_tensor* logits = nullptr;    // "step.logits", F32 [vocab_size]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
};

struct VoxtralPrefillBatchGraph {
  causal_lm::BatchedPrefillTensors inputs;  // last: each utterance's own last prompt position
  ggml_tensor* argmax = nullptr;            // I32 [B]
  ggml_tensor* logits = nullptr;            // F32 [vocab_size, B]
  ggml_cgraph* graph = nullptr;
  std::int32_t T_max = 0;
  std::int32_t N_max = 0;
  std::int32_t n_batch = 0;
};

struct VoxtralStepBatchGraph {
  causal_lm::BatchedStepTensors inputs;
  ggml_tensor* argmax = nullptr;  // I32 [B]
  ggml_tensor* logits = nullptr;  // F32 [vocab_size, B]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
  std::int32_t n_batch = 0;
};

// The shared layer record of a decoder layer and the decoder's configuration.
causal_lm::LayerWeights decoder_layer(const VoxtralDecoderLayer& layer);
causal_lm::HParams decoder_hparams(const VoxtralHParams& h);

VoxtralDecoderGraph decoder(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                            const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_enc,
                            std::int32_t prefix, std::int32_t suffix, bool use_flash, bool last_position_only);

VoxtralStepGraph step(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                      const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool use_flash);

VoxtralPrefillBatchGraph prefill_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                         const causal_lm::KvCache& cache, std::int32_t T_max, std::int32_t N_max,
                                         std::int32_t n_batch, bool use_flash);

VoxtralStepBatchGraph step_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                   const causal_lm::KvCache& cache, std::int32_t max_n_kv, std::int32_t n_batch,
                                   bool use_flash);

}  // namespace transcribe::voxtral
