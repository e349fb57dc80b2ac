/*
 * Creates and releases the decoders' key/value cache. Both initialisers go through one routine
 * that drops whatever the cache held, checks the sizes, creates a context for the tensor headers
 * and has the back end allocate both tensors in one buffer. They differ only in the sequence count
 * and the names they pass on. After a refusal or failure the cache holds no context, tensors or
 * buffer, so it can be initialised again.
 */
#include "speech-engine/blocks/causal_lm/kv_cache.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"

namespace transcribe::causal_lm {

namespace {

struct CacheNames {
  const char* op;
  const char* k;
  const char* v;
};

bool allocate(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_head_kv, std::int32_t head_dim,
              std::int32_t n_layers, std::int32_t n_utterances, std::int32_t kv_type, const CacheNames& names) {
  // Releasing before the checks means that a refused call also drops the old contents; n_ctx and
  // n_seq then still show the old sizes.
  kv_free(cache);
  if (kv_type != kKvTypeF32 && kv_type != kKvTypeF16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d", names.op, kv_type);
    return false;
  }
  if (backend == nullptr || n_ctx < 1 || n_head_kv < 1 || head_dim < 1 || n_layers < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: invalid args (backend=%s n_ctx=%d n_head_kv=%d head_dim=%d n_layers=%d)",
                   names.op, backend != nullptr ? "set" : "null", n_ctx, n_head_kv, head_dim, n_layers);
    return false;
  }
  // The context has room for two tensor headers and some slack. Its no_alloc flag is true, so the
  // tensor data comes from the back-end buffer instead.
  cache.ctx = ggml_init(ggml_init_params{2 * ggml_tensor_overhead() + 256, nullptr, true});
  if (cache.ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", names.op);
    return false;
  }
  const std::int32_t n_seq = n_utterances > 1 ? n_utterances : 1;
  // The first factor widens the whole product to 64 bits: 32768 positions x 8 heads x 128 x 32
  // layers x 2 sequences is 2147483648, one more than a 32-bit integer holds.
  const std::int64_t elements = std::int64_t{n_ctx} * n_head_kv * head_dim * n_layers * n_seq;
  const ggml_type type = kv_type == kKvTypeF16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  cache.k = ggml_new_tensor_1d(cache.ctx, type, elements);
  cache.v = ggml_new_tensor_1d(cache.ctx, type, elements);
  ggml_set_name(cache.k, names.k);
  ggml_set_name(cache.v, names.v);
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", names.op);
    // The tensor headers live in the context, so both pointers are cleared along with it.
    ggml_free(cache.ctx);
    cache.ctx = nullptr;
    cache.k = nullptr;
    cache.v = nullptr;
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.counters = {0, 0};
  cache.n_seq = n_seq;
  return true;
}

}  // namespace

bool kv_init(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_head_kv, std::int32_t head_dim,
             std::int32_t n_layers, std::int32_t kv_type) {
  return allocate(cache, backend, n_ctx, n_head_kv, head_dim, n_layers, 1, kv_type,
                  {"causal_lm kv_init", "kv_self_k", "kv_self_v"});
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_head_kv,
                     std::int32_t head_dim, std::int32_t n_layers, std::int32_t n_utterances, std::int32_t kv_type) {
  const bool batched = n_utterances > 1;
  return allocate(cache, backend, n_ctx, n_head_kv, head_dim, n_layers, n_utterances, kv_type,
                  {"causal_lm kv_init_batched", batched ? "kv_self_k_batched" : "kv_self_k",
                   batched ? "kv_self_v_batched" : "kv_self_v"});
}

void kv_free(KvCache& cache) {
  transcribe_free_buffer(cache.buffer);
  cache.buffer = nullptr;
  ggml_free(cache.ctx);
  cache.ctx = nullptr;
  cache.k = nullptr;
  cache.v = nullptr;
  cache.counters = {0, 0};
}

}  // namespace transcribe::causal_lm
