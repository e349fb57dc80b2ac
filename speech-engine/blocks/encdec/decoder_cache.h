#pragma once
// The decoder's key/value caches as a session owns them: self-attention rows for every decoder
// position and cross-attention rows for every encoder frame, layer by layer, for one utterance or
// a batch, in one zeroed buffer on the model's primary back end. The attention builders read the
// tensors through `view` (layout in kv_cache.h).

#include "speech-engine/blocks/encdec/kv_cache.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>

namespace transcribe::encdec {

struct DecoderCache {
  KvCache view;  // "kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v" and n_ctx
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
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

// One utterance's caches. False after one message that starts with `label` (an element type
// other than kKvTypeF32 or kKvTypeF16: "%s kv_cache: unsupported kv_type=%d"); on success logs
// the size line at info level.
bool decoder_cache_init(DecoderCache& cache, const char* label, ggml_backend_t backend, std::int32_t n_ctx,
                        std::int32_t T_enc, std::int32_t d_model, std::int32_t n_layers, std::int32_t kv_type);

// n_batch utterances' caches (n_batch <= 1 is decoder_cache_init). Only an unsupported element
// type is logged.
bool decoder_cache_init_batched(DecoderCache& cache, const char* label, ggml_backend_t backend, std::int32_t n_ctx,
                                std::int32_t T_enc, std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch,
                                std::int32_t kv_type);

// Frees the buffer and context and returns the cache to its empty state (batch size 1).
void decoder_cache_free(DecoderCache& cache);

}  // namespace transcribe::encdec
