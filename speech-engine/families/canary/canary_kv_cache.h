#pragma once
// The canary decoder's key/value caches: the shared decoder cache under the canary messages.

#include "speech-engine/blocks/encdec/decoder_cache.h"

#include "ggml-backend.h"

#include <cstdint>

namespace transcribe::canary {

using KvCache = encdec::DecoderCache;
using encdec::kKvTypeF16;
using encdec::kKvTypeF32;

// One utterance's caches; false after a message.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc, std::int32_t d_model,
                   std::int32_t n_layers, std::int32_t kv_type);

// B utterances' caches (B <= 1 is kv_cache_init).
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc_max,
                           std::int32_t d_model, std::int32_t n_layers, std::int32_t B, std::int32_t kv_type);

void kv_cache_free(KvCache& cache);

// F32 caches for precision mode 1, else F16.
std::int32_t cache_type(std::int32_t precision);

}  // namespace transcribe::canary
