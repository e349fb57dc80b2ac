#pragma once
// The decoder's key/value caches of one session: self-attention rows for every decoder position
// and cross-attention rows for every encoder frame, layer by layer, for one utterance or a batch.
// The attention builders read the tensors through `view`.

#include "speech-engine/blocks/encdec/kv_cache.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>

namespace transcribe::cohere {

struct CohereKvCache {
  encdec::KvCache view;  // "kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v" and n_ctx
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;  // on the model's primary back end, zeroed when made
  std::int32_t n_ctx = 0;
  std::int32_t n_past = 0;
  std::int32_t T_enc = 0;
  std::int32_t n_batch = 1;
  bool cross_ready = false;

  bool allocated() const { return buffer != nullptr; }
};

// Element types of the caches, in the runtime's numbering.
inline constexpr std::int32_t kKvTypeF32 = 0;
inline constexpr std::int32_t kKvTypeF16 = 1;

// One utterance's caches; false after a message.
bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc,
                   std::int32_t hidden, std::int32_t dec_layers, std::int32_t kv_type);

// n_batch utterances' caches (n_batch <= 1 is kv_cache_init).
bool kv_cache_init_batched(CohereKvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc,
                           std::int32_t hidden, std::int32_t dec_layers, std::int32_t n_batch, std::int32_t kv_type);

void kv_cache_free(CohereKvCache& cache);

// Positions of a single run's self cache: the session's n_ctx when it is positive and below the
// model's, else the model's.
std::int32_t single_cache_positions(std::int32_t session_n_ctx, std::int32_t max_seq_len);

// Positions of a batch run's self caches: the smaller of the single rule and the first power of
// two from 1024 that holds the prompt and the generation cap.
std::int32_t batch_cache_positions(std::int32_t session_n_ctx, std::int32_t max_seq_len, std::int32_t prompt_len,
                                   std::int32_t max_new_tokens);

}  // namespace transcribe::cohere
