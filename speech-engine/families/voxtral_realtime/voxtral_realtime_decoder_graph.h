#pragma once
// The decoder graphs: a causal language model that advances one position per audio token, the
// input at each position being the fed token's embedding plus that position's audio token, its
// feed-forward norms taken from the session's delay scale. Prefill, one step, a verify pass over
// several draft tokens, and the batched prefill and step. The head is the token embedding.

#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::voxtral_realtime {

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids", I32 [T]
  ggml_tensor* audio = nullptr;      // "dec.audio_in", F32 [hidden, T]
  ggml_tensor* positions = nullptr;  // "dec.positions", I32 [T]
  ggml_tensor* mask = nullptr;       // "dec.attn_mask", F16 [T, T]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw", F32 [vocab] (null with all positions)
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_all = nullptr;  // "dec.logits_all", F32 [vocab, T] with all positions
  ggml_cgraph* graph = nullptr;
  std::int32_t T = 0;
};

struct PrefillBatchGraph {
  ggml_tensor* input_ids = nullptr;   // "dec.batched.input_ids", I32 [T, B]
  ggml_tensor* audio = nullptr;       // "dec.batched.audio_dense", F32 [hidden, T x B]
  ggml_tensor* positions = nullptr;   // "dec.batched.positions", I32 [T]
  ggml_tensor* mask = nullptr;        // "dec.batched.mask", F16 [T, T]
  ggml_tensor* cache_rows = nullptr;  // "dec.batched.kv_idx", I64 [T, B]
  ggml_tensor* last = nullptr;        // "dec.batched.last_idx", I32 [1, B]
  ggml_tensor* argmax = nullptr;      // "dec.batched.argmax", I32 [B]
  ggml_tensor* logits = nullptr;      // F32 [vocab, B]
  ggml_cgraph* graph = nullptr;
  std::int32_t T = 0;
  std::int32_t n_batch = 0;
};

struct StepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id", I32 [1]
  ggml_tensor* audio = nullptr;     // "step.audio_in", F32 [hidden, 1]
  ggml_tensor* position = nullptr;  // "step.position", I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx", I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask", F16 [K, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax", I32 [1]
  ggml_tensor* logits = nullptr;    // "step.logits", F32 [vocab]
  ggml_cgraph* graph = nullptr;
  std::int32_t n_kv = 0;
};

struct StepBatchGraph {
  ggml_tensor* input_ids = nullptr;   // "step.batched.input_ids", I32 [B]
  ggml_tensor* audio = nullptr;       // "step.batched.audio_in", F32 [hidden, B]
  ggml_tensor* positions = nullptr;   // "step.batched.position", I32 [B]
  ggml_tensor* cache_rows = nullptr;  // "step.batched.kv_idx", I64 [1, B]
  ggml_tensor* mask = nullptr;        // "step.batched.mask", F16 [K, 1, 1, B]
  ggml_tensor* argmax = nullptr;      // "step.batched.argmax", I32 [B]
  ggml_tensor* logits = nullptr;      // F32 [vocab, B]
  ggml_cgraph* graph = nullptr;
  std::int32_t n_kv = 0;
  std::int32_t n_batch = 0;
};

struct VerifyGraph {
  ggml_tensor* input_ids = nullptr;   // "verify.input_ids", I32 [T]
  ggml_tensor* audio = nullptr;       // "verify.audio", F32 [hidden, T]
  ggml_tensor* positions = nullptr;   // "verify.positions", I32 [T]
  ggml_tensor* cache_rows = nullptr;  // "verify.kv_idx", I64 [T]
  ggml_tensor* mask = nullptr;        // "verify.mask", F16 [K, T]
  ggml_tensor* argmax = nullptr;      // "verify.argmax", I32 [T]
  ggml_tensor* logits = nullptr;      // "verify.logits", F32 [vocab, T]
  ggml_cgraph* graph = nullptr;
  std::int32_t T = 0;
  std::int32_t n_kv = 0;
};

// The shared layer record of decoder layer `index`, its feed-forward norm taken from column
// `index` of `ada` when there is one, and the decoder's configuration.
causal_lm::LayerWeights decoder_layer(ggml_context* ctx, const Weights& w, std::int32_t index, ggml_tensor* ada);
causal_lm::HParams decoder_hparams(const HParams& h);

PrefillGraph prefill(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                     ggml_tensor* ada, bool flash, std::int32_t T, bool all_positions);

PrefillBatchGraph prefill_batched(ggml_context* ctx, const Weights& w, const HParams& h,
                                  const causal_lm::KvCache& cache, ggml_tensor* ada, bool flash, std::int32_t T,
                                  std::int32_t n_batch);

StepGraph step(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache, ggml_tensor* ada,
               bool flash, std::int32_t n_kv);

StepBatchGraph step_batched(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                            ggml_tensor* ada, bool flash, std::int32_t n_kv, std::int32_t n_batch);

VerifyGraph verify(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                   ggml_tensor* ada, bool flash, std::int32_t T, std::int32_t n_kv);

}  // namespace transcribe::voxtral_realtime
