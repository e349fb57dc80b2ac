#pragma once
// Graph builders for one decoder layer of the causal language models (RMS norm, rotary
// positions, grouped-query attention over the key/value cache, gated feed-forward): prompt
// prefill, batched prefill, one-token step, batched step and multi-token verification.
//
// Each builder adds nodes to the graph, writes the layer's new keys and values into the cache
// (the writes are expanded into the graph, keys before values, so they run before the
// attention that reads them) and returns the layer's output. Arguments it refuses (including a
// null input from a failed earlier layer) give one error line and a null result.

#include "speech-engine/blocks/causal_lm/kv_cache.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::causal_lm {

struct HParams {
  std::int32_t n_head = 0;
  std::int32_t n_head_kv = 0;  // n_head is a multiple of it
  std::int32_t head_dim = 0;
  std::int32_t n_ctx_orig = 0;  // handed to the rotary embedding
  float rms_eps = 1e-6f;
  float rope_theta = 10000.0f;
  // Attention score scale; 0 keeps 1 / sqrt(head_dim).
  float attn_scale = 0.0f;
  // Multiplier of each residual branch (attention and feed-forward) before it is added.
  float residual_scale = 1.0f;
};

// One layer's weights; projections have no biases. ggml layout: a projection from width a to
// width b is [a, b].
struct LayerWeights {
  ggml_tensor* attn_norm = nullptr;  // [d]
  ggml_tensor* ffn_norm = nullptr;   // [d]
  ggml_tensor* wq = nullptr;         // [d, n_head x head_dim]
  ggml_tensor* wk = nullptr;         // [d, n_head_kv x head_dim]
  ggml_tensor* wv = nullptr;         // [d, n_head_kv x head_dim]
  ggml_tensor* wo = nullptr;         // [n_head x head_dim, d]
  ggml_tensor* q_norm = nullptr;     // optional [head_dim]: per-head RMS norm of the queries
  ggml_tensor* k_norm = nullptr;     // optional [head_dim]: per-head RMS norm of the keys
  ggml_tensor* gate_up = nullptr;    // [d, 2 x intermediate], gate rows first
  ggml_tensor* down = nullptr;       // [intermediate, d]
  ggml_tensor* ffn_scale = nullptr;  // optional [d]: second multiplier after the feed-forward norm
};

struct PrefillOptions {
  std::uint8_t flash = 0;
  // Keep only the final position's output (the families set it on the last layer).
  std::uint8_t last_token_only = 0;
  std::int32_t seq = 0;    // the sequence of the cache the prompt fills
  std::int32_t n_seq = 1;  // sequences of the cache layout
};

// The prompt of one sequence: x [d, T] at positions (I32 [T]); keys and values go to positions
// 0 to T - 1 of (layer, options.seq); mask [T, >= T] (F16 for flash). Result [d, T], or [d, 1]
// with last_token_only.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                           const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t T,
                           ggml_tensor* mask, ggml_tensor* positions, const PrefillOptions& options);

// The prompts of B utterances of one length: x [d, T, B], positions I32 [T] shared, cache rows
// I64 [T, B]; mask F16 [T, >= T, 1, B or 1]. Flash only. Result [d, T, B].
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                   const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t T,
                                   std::int32_t B, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                   bool flash);

// One token of a single sequence: x [d, 1] at position (I32 [1]) written to cache row (I64 [1]);
// attends positions 0 to n_kv - 1 under mask [n_kv, >= 1]. Result [d, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w, const HParams& hp,
                        const KvCache& cache, std::int32_t layer, std::int32_t n_kv, ggml_tensor* mask,
                        ggml_tensor* position, ggml_tensor* row, bool flash);

// One token per utterance: x [d, B], positions I32 [B], cache rows I64 [1, B]; attends positions
// 0 to n_kv - 1 of each utterance under mask F16 [n_kv, >= 1, 1, B or 1]. Flash only. Result [d, B].
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                                const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t n_kv,
                                std::int32_t B, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows,
                                bool flash);

// T_v tokens of a single sequence checked at once: x [d, T_v], positions I32 [T_v], cache rows
// I64 [T_v]; attends positions 0 to n_kv - 1 under mask [n_kv, >= T_v]. Result [d, T_v].
ggml_tensor* block_verify(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                          const HParams& hp, const KvCache& cache, std::int32_t layer, std::int32_t T_v,
                          std::int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);

}  // namespace transcribe::causal_lm
