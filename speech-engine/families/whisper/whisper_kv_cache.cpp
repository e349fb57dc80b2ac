/*
 * Builds and releases the decoder's key/value cache as four flat tensors that share one metadata
 * context and one back-end buffer. Each init function checks the element type, works out the
 * sizes, lets allocate do the ggml work and sets the counters last. The single form rounds the
 * cross rows up to a multiple of 256, while the batched form keeps them exact and multiplies by
 * the batch size. kv_cache_free drops the tensors and their storage together, leaving a struct
 * that can be initialised again.
 */
#include "speech-engine/families/whisper/whisper_kv_cache.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"

namespace transcribe::whisper {
namespace {

// Writes to the cache only after every step has succeeded, so a failure leaves its fields as they
// were. The order of `names` must match the tensor order: self keys, self values, cross keys,
// cross values.
bool allocate(WhisperKVCache& cache, ggml_backend_t backend, std::int64_t self_elements, std::int64_t cross_elements,
              ggml_type type, const char* const names[4], const char* init_failed, const char* alloc_failed) {
  // The context has room for four tensor headers and no data: no_alloc is true, so the rows live
  // in the back-end buffer.
  ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", init_failed);
    return false;
  }
  ggml_tensor* tensors[4] = {
      ggml_new_tensor_1d(ctx, type, self_elements),
      ggml_new_tensor_1d(ctx, type, self_elements),
      ggml_new_tensor_1d(ctx, type, cross_elements),
      ggml_new_tensor_1d(ctx, type, cross_elements),
  };
  for (int i = 0; i < 4; ++i) {
    ggml_set_name(tensors[i], names[i]);
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", alloc_failed);
    ggml_free(ctx);
    return false;
  }
  ggml_backend_buffer_clear(buf, 0);
  cache.self_k = tensors[0];
  cache.self_v = tensors[1];
  cache.cross_k = tensors[2];
  cache.cross_v = tensors[3];
  cache.ctx = ctx;
  cache.buf = buf;
  return true;
}

}  // namespace

bool kv_cache_init(WhisperKVCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_cross,
                   std::int32_t d_model, std::int32_t n_layers, ggml_type type) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)",
                   static_cast<int>(type));
    return false;
  }
  // Adding 255 and clearing the low eight bits rounds up: 1500 frames give 1755 and then 1536,
  // while 256 stays 256.
  const std::int32_t n_cross_pad = (n_cross + 255) & ~255;
  static const char* const kNames[4] = {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
  const std::int64_t self_elements = std::int64_t{n_ctx} * d_model * n_layers;
  const std::int64_t cross_elements = std::int64_t{n_cross_pad} * d_model * n_layers;
  if (!allocate(cache, backend, self_elements, cross_elements, type, kNames, "whisper kv_cache: ggml_init failed",
                "whisper kv_cache: buffer alloc failed")) {
    return false;
  }
  cache.n_ctx = n_ctx;
  cache.n_batch = 1;
  cache.n_past = 0;
  cache.n_used = 0;
  cache.n_cross = n_cross;
  cache.n_cross_pad = n_cross_pad;
  // The cross rows hold only zeros at this point, so they must not be taken for an encoder output.
  cache.cross_ready = false;
  return true;
}

bool kv_cache_init_batched(WhisperKVCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_cross,
                           std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch, ggml_type type) {
  if (n_batch <= 1) {
    return kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type);
  }
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
    return false;
  }
  // Freed after the type check, so a refused type leaves the existing cache intact.
  kv_cache_free(cache);
  static const char* const kNames[4] = {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"};
  // The first factor is widened so that the whole product is 64-bit. Cross rows of 1500 frames,
  // width 1280 and 32 layers come to 61,440,000 elements, and 35 utterances of that already exceed
  // 32 bits.
  const std::int64_t self_elements = std::int64_t{n_ctx} * d_model * n_layers * n_batch;
  const std::int64_t cross_elements = std::int64_t{n_cross} * d_model * n_layers * n_batch;
  if (!allocate(cache, backend, self_elements, cross_elements, type, kNames,
                "whisper kv_cache(batched): ggml_init failed", "whisper kv_cache(batched): buffer alloc failed")) {
    return false;
  }
  cache.n_ctx = n_ctx;
  cache.n_batch = n_batch;
  cache.n_past = 0;
  cache.n_used = 0;
  cache.n_cross = n_cross;
  cache.n_cross_pad = n_cross;
  cache.cross_ready = false;
  return true;
}

void kv_cache_free(WhisperKVCache& cache) {
  transcribe_free_buffer(cache.buf);
  cache.buf = nullptr;
  if (cache.ctx != nullptr) {
    ggml_free(cache.ctx);
    cache.ctx = nullptr;
  }
  // The tensor headers lived in the context just freed, so these pointers would dangle.
  cache.self_k = nullptr;
  cache.self_v = nullptr;
  cache.cross_k = nullptr;
  cache.cross_v = nullptr;
  cache.n_batch = 1;
  cache.n_past = 0;
  cache.n_used = 0;
  cache.n_cross = 0;
  cache.n_cross_pad = 0;
  cache.cross_ready = false;
}

}  // namespace transcribe::whisper
