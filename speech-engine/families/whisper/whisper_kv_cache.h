#pragma once
// The whisper decoder's key/value cache: self-attention rows per text position and the
// cross-attention keys and values of the current encoder output, for every decoder block, in one
// back-end buffer. Single (one utterance, cross rows padded to 256) or batched (B utterances).

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>

namespace transcribe::whisper {

struct WhisperKVCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  std::int32_t n_ctx = 0;
  std::int32_t n_batch = 1;
  std::int32_t n_past = 0;
  std::int32_t n_used = 0;
  std::int32_t n_cross = 0;
  std::int32_t n_cross_pad = 0;
  bool cross_ready = false;
};

// Allocates and zeroes a single cache on `backend`: self rows for n_ctx positions, cross rows for
// n_cross frames rounded up to 256, for n_layers blocks of width d_model. F32 or F16 only. Does
// not free an existing cache. False after a message.
bool kv_cache_init(WhisperKVCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_cross,
                   std::int32_t d_model, std::int32_t n_layers, ggml_type type);

// The batched form for n_batch utterances (exactly n_cross cross rows each); n_batch 1 or less is
// the single form. Frees the existing cache first.
bool kv_cache_init_batched(WhisperKVCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_cross,
                           std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch, ggml_type type);

// Releases the buffer and context and clears the counters (n_ctx stays). Safe on an empty cache.
void kv_cache_free(WhisperKVCache& cache);

}  // namespace transcribe::whisper
