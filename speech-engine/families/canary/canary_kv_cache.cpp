/*
 * Forwards the canary decoder's cache calls to the shared encoder-decoder cache, adding kLabel so
 * that its messages name this family, and picks the element type from the session's precision
 * mode.
 */
#include "speech-engine/families/canary/canary_kv_cache.h"

#include "speech-engine/families/canary/canary_hparams.h"

namespace transcribe::canary {

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc, std::int32_t d_model,
                   std::int32_t n_layers, std::int32_t kv_type) {
  return encdec::decoder_cache_init(cache, kLabel, backend, n_ctx, T_enc, d_model, n_layers, kv_type);
}

bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc_max,
                           std::int32_t d_model, std::int32_t n_layers, std::int32_t B, std::int32_t kv_type) {
  return encdec::decoder_cache_init_batched(cache, kLabel, backend, n_ctx, T_enc_max, d_model, n_layers, B, kv_type);
}

void kv_cache_free(KvCache& cache) { encdec::decoder_cache_free(cache); }

// Every mode but 1 ends in F16, so unknown values need no error path.
std::int32_t cache_type(std::int32_t precision) { return precision == 1 ? kKvTypeF32 : kKvTypeF16; }

}  // namespace transcribe::canary
