/*
 * Hands the sizing, allocation and freeing of the decoder's key/value caches to the shared
 * encoder-decoder code, adding the cohere label to the allocation calls. A run first works out its
 * number of positions and then allocates with it. The cache is freed when its shape no longer fits
 * or the session ends.
 */
#include "speech-engine/families/cohere/cohere_kv_cache.h"

#include "speech-engine/blocks/encdec/decoder_passes.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/cohere/cohere_hparams.h"

namespace transcribe::cohere {

bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc,
                   std::int32_t hidden, std::int32_t dec_layers, std::int32_t kv_type) {
  // Checked before the shared code is reached, so an unknown type code ends in a clear message and
  // no allocation.
  if (kv_type != kKvTypeF32 && kv_type != kKvTypeF16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  return encdec::decoder_cache_init(cache, kLabel, backend, n_ctx, T_enc, hidden, dec_layers, kv_type);
}

bool kv_cache_init_batched(CohereKvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc,
                           std::int32_t hidden, std::int32_t dec_layers, std::int32_t n_batch, std::int32_t kv_type) {
  // Zero and negative counts also land here, so the batched layout is made for two utterances or
  // more.
  if (n_batch <= 1) {
    return kv_cache_init(cache, backend, n_ctx, T_enc, hidden, dec_layers, kv_type);
  }
  return encdec::decoder_cache_init_batched(cache, kLabel, backend, n_ctx, T_enc, hidden, dec_layers, n_batch, kv_type);
}

void kv_cache_free(CohereKvCache& cache) { encdec::decoder_cache_free(cache); }

std::int32_t single_cache_positions(std::int32_t session_n_ctx, std::int32_t max_seq_len) {
  return encdec::single_cache_positions(session_n_ctx, max_seq_len);
}

std::int32_t batch_cache_positions(std::int32_t session_n_ctx, std::int32_t max_seq_len, std::int32_t prompt_len,
                                   std::int32_t max_new_tokens) {
  return encdec::batch_cache_positions(session_n_ctx, max_seq_len, prompt_len, max_new_tokens);
}

}  // namespace transcribe::cohere
