#pragma once
// The language-model graphs: the prompt prefill with the adaptor frames spliced in place of the
// placeholder positions (filling the key/value cache and giving the last position's logits), the
// one-token step on the cache, and their batched forms. The head is the token embedding.

#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/families/funasr_nano/funasr_nano_hparams.h"
#include "speech-engine/families/funasr_nano/funasr_nano_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::funasr_nano {

struct FunAsrNanoDecoderGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids", I32 [T_prompt]
  ggml_tensor* audio = nullptr;      // "dec.audio_in", F32 [H, T_audio]; none when T_audio is 0
  ggml_tensor* positions = nullptr;  // "dec.positions", I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask", F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw.prefill", F32 [vocab]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* spliced = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_tap = nullptr;
  ggml_cgraph* graph = nullptr;
  std::int32_t T_prompt = 0;
  std::int32_t T_audio = 0;
  std::int32_t prefix_len = 0;
  std::int32_t suffix_len = 0;
};

struct FunAsrNanoStepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id", I32 [1]
  ggml_tensor* position = nullptr;  // "step.position", I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx", I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask", F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax", I32 [1]
  ggml_tensor* logits = nullptr;    // "step.logits", F32 [vocab]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
};

struct FunAsrNanoPrefillBatchGraph {
  causal_lm::BatchedPrefillTensors inputs;  // last: each utterance's own last prompt position
  ggml_tensor* logits = nullptr;            // F32 [vocab, N]
  ggml_tensor* argmax = nullptr;            // I32 [N]
  ggml_cgraph* graph = nullptr;
  std::int32_t T = 0;
  std::int32_t A_max = 0;
  std::int32_t N = 0;
};

struct FunAsrNanoStepBatchGraph {
  causal_lm::BatchedStepTensors inputs;
  ggml_tensor* logits = nullptr;  // F32 [vocab, N]
  ggml_tensor* argmax = nullptr;  // I32 [N]
  ggml_cgraph* graph = nullptr;
  std::int32_t max_n_kv = 0;
  std::int32_t N = 0;
};

// The shared layer record of a decoder layer and the decoder's configuration.
causal_lm::LayerWeights decoder_layer(const FunAsrNanoDecoderLayer& layer);
causal_lm::HParams decoder_hparams(const FunAsrNanoHParams& h);

FunAsrNanoDecoderGraph decoder(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                               const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_audio,
                               std::int32_t prefix_len, std::int32_t suffix_len, bool flash, bool last_only);

FunAsrNanoStepGraph step(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                         const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool flash);

FunAsrNanoPrefillBatchGraph prefill_batched(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                                            const causal_lm::KvCache& cache, std::int32_t T, std::int32_t A_max,
                                            std::int32_t N, bool flash);

FunAsrNanoStepBatchGraph step_batched(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                                      const causal_lm::KvCache& cache, std::int32_t max_n_kv, std::int32_t N,
                                      bool flash);

}  // namespace transcribe::funasr_nano
