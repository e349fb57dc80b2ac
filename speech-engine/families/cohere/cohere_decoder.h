#pragma once
// The graphs of the cohere decoder around its caches: the cross keys and values of an utterance
// (or a padded batch), the decoder over n tokens (the prompt, or one token per step on CPU-like
// back ends), one step over a fixed window of cache rows (reused for every token on GPU back
// ends) and one step for every utterance of a batch. Builders only describe graphs.

#include "speech-engine/families/cohere/cohere_kv_cache.h"
#include "speech-engine/families/cohere/cohere_tensors.h"

#include "ggml.h"

#include <array>
#include <cstdint>

namespace transcribe::cohere {

inline constexpr std::size_t kDecoderTapSlots = 64;

struct CohereDecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (cross graphs)
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], n > 1 only
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;  // "dec.argmax" I32 [1]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::array<ggml_tensor*, kDecoderTapSlots> block_out{};
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct CohereStepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  std::int32_t n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct CohereBatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [n]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, n]
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [n_kv, 1, 1, n]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_enc_max, 1, 1, n]
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [n]
  std::int32_t n_kv = 0;
  std::int32_t n_batch = 0;
  ggml_cgraph* graph = nullptr;
};

CohereDecoderGraph build_cross_kv_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                        const CohereKvCache& cache, std::int32_t T_enc);

CohereDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t T_enc_max, std::int32_t n);

CohereDecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                          const CohereKvCache& cache, std::int32_t n_tokens, std::int32_t n_past,
                                          std::int32_t T_enc, bool want_argmax, bool flash);

CohereStepGraph build_step_graph(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                 const CohereKvCache& cache, std::int32_t max_n_kv, std::int32_t T_enc, bool flash);

CohereBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CohereTensors& t, const CohereHParams& h,
                                                const CohereKvCache& cache, std::int32_t n_kv, std::int32_t T_enc_max,
                                                std::int32_t n, bool flash);

}  // namespace transcribe::cohere
