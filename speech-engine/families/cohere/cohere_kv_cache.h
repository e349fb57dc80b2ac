#pragma once
// The decoder's key/value caches of one session: the shared decoder cache (self-attention rows
// for every decoder position, cross-attention rows for every encoder frame, layer by layer, for
// one utterance or a batch) under the cohere messages.

#include "speech-engine/blocks/encdec/decoder_cache.h"

#include "ggml-backend.h"

#include <cstdint>

namespace transcribe::cohere {

using CohereKvCache = encdec::DecoderCache;
using encdec::kKvTypeF16;
using encdec::kKvTypeF32;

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
