#include "speech-engine/families/cohere/cohere_kv_cache.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"

#include <algorithm>

namespace transcribe::cohere {
namespace {

bool make(CohereKvCache& cache, ggml_backend_t backend, std::int64_t self_elements, std::int64_t cross_elements,
          ggml_type type, bool report) {
  cache.ctx = ggml_init(ggml_init_params{4 * ggml_tensor_overhead() + 256, nullptr, true});
  if (cache.ctx == nullptr) {
    if (report) transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: ggml_init failed");
    return false;
  }
  cache.view.kv_self_k = ggml_new_tensor_1d(cache.ctx, type, self_elements);
  cache.view.kv_self_v = ggml_new_tensor_1d(cache.ctx, type, self_elements);
  cache.view.kv_cross_k = ggml_new_tensor_1d(cache.ctx, type, cross_elements);
  cache.view.kv_cross_v = ggml_new_tensor_1d(cache.ctx, type, cross_elements);
  ggml_set_name(cache.view.kv_self_k, "kv_self_k");
  ggml_set_name(cache.view.kv_self_v, "kv_self_v");
  ggml_set_name(cache.view.kv_cross_k, "kv_cross_k");
  ggml_set_name(cache.view.kv_cross_v, "kv_cross_v");
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    if (report) transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: buffer alloc failed");
    kv_cache_free(cache);
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_past = 0;
  cache.cross_ready = false;
  return true;
}

}  // namespace

bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc,
                   std::int32_t hidden, std::int32_t dec_layers, std::int32_t kv_type) {
  if (kv_type != kKvTypeF32 && kv_type != kKvTypeF16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  const ggml_type type = kv_type == kKvTypeF32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const std::int64_t per_layer = static_cast<std::int64_t>(hidden) * dec_layers;
  if (!make(cache, backend, per_layer * n_ctx, per_layer * T_enc, type, true)) {
    return false;
  }
  cache.n_ctx = n_ctx;
  cache.view.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.n_batch = 1;
  const std::size_t bytes = ggml_nbytes(cache.view.kv_self_k) + ggml_nbytes(cache.view.kv_self_v) +
                            ggml_nbytes(cache.view.kv_cross_k) + ggml_nbytes(cache.view.kv_cross_v);
  transcribe_log(TRANSCRIBE_LOG_INFO,
                 "cohere kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                 static_cast<double>(bytes) / 1048576.0, kv_type == kKvTypeF32 ? "f32" : "f16", n_ctx, dec_layers,
                 T_enc, dec_layers);
  return true;
}

bool kv_cache_init_batched(CohereKvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t T_enc,
                           std::int32_t hidden, std::int32_t dec_layers, std::int32_t n_batch, std::int32_t kv_type) {
  if (n_batch <= 1) {
    return kv_cache_init(cache, backend, n_ctx, T_enc, hidden, dec_layers, kv_type);
  }
  if (kv_type != kKvTypeF32 && kv_type != kKvTypeF16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache(batched): unsupported kv_type");
    return false;
  }
  const ggml_type type = kv_type == kKvTypeF32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const std::int64_t per_layer = static_cast<std::int64_t>(hidden) * dec_layers * n_batch;
  if (!make(cache, backend, per_layer * n_ctx, per_layer * T_enc, type, false)) {
    return false;
  }
  cache.n_ctx = n_ctx;
  cache.view.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.n_batch = n_batch;
  return true;
}

void kv_cache_free(CohereKvCache& cache) {
  transcribe_free_buffer(cache.buffer);
  cache.buffer = nullptr;
  if (cache.ctx != nullptr) {
    ggml_free(cache.ctx);
    cache.ctx = nullptr;
  }
  cache.view = encdec::KvCache{};
  cache.n_past = 0;
  cache.n_batch = 1;
  cache.cross_ready = false;
}

std::int32_t single_cache_positions(std::int32_t session_n_ctx, std::int32_t max_seq_len) {
  return session_n_ctx > 0 && session_n_ctx < max_seq_len ? session_n_ctx : max_seq_len;
}

std::int32_t batch_cache_positions(std::int32_t session_n_ctx, std::int32_t max_seq_len, std::int32_t prompt_len,
                                   std::int32_t max_new_tokens) {
  std::int64_t cap = 1024;
  while (cap < static_cast<std::int64_t>(prompt_len) + max_new_tokens) cap *= 2;
  return static_cast<std::int32_t>(std::min<std::int64_t>(cap, single_cache_positions(session_n_ctx, max_seq_len)));
}

}  // namespace transcribe::cohere
