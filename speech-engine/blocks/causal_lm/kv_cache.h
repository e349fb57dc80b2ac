#pragma once
// The key/value cache of the causal language-model decoders: two flat tensors (keys and
// values) in one back-end buffer, so one allocation serves every layer and sequence and the
// builders reach any part of it through computed views.
//
// Layout: for layer L, sequence s and position p, the kvw = n_head_kv x head_dim values start
// at element ((L x n_seq + s) x n_ctx + p) x kvw, heads in order, each head_dim wide.

#include "ggml-backend.h"
#include "ggml.h"

#include <array>
#include <cstdint>

namespace transcribe::causal_lm {

// Element types of a cache.
inline constexpr std::int32_t kKvTypeF32 = 0;
inline constexpr std::int32_t kKvTypeF16 = 1;

struct KvCache {
  ggml_tensor* k = nullptr;  // "kv_self_k" ("kv_self_k_batched" for a cache of several utterances)
  ggml_tensor* v = nullptr;  // "kv_self_v" ("kv_self_v_batched")
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::int32_t n_ctx = 0;  // positions per sequence
  // The families' own bookkeeping; zeroed by kv_init and kv_free.
  std::array<std::int32_t, 2> counters{};
  std::int32_t n_seq = 0;  // sequences in the cache
};

// Allocates a zeroed cache of n_ctx positions for n_layers layers on the back end; kv_type 0 is
// F32, 1 is F16. A cache that already holds tensors is released first. False (with an error
// message, and the cache left without a context) for another element type, a missing back end,
// sizes below 1 or an allocation failure.
bool kv_init(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_head_kv, std::int32_t head_dim,
             std::int32_t n_layers, std::int32_t kv_type);

// As kv_init with one sequence per utterance; above one utterance the tensors carry the
// "_batched" names.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_head_kv,
                     std::int32_t head_dim, std::int32_t n_layers, std::int32_t n_utterances, std::int32_t kv_type);

// Frees the buffer and the context and clears the tensors and counters; n_ctx and n_seq stay.
void kv_free(KvCache& cache);

}  // namespace transcribe::causal_lm
