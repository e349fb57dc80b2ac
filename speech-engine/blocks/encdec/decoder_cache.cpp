/*
 * Sizes, allocates and releases the decoder's key/value tensors. Both init functions check the
 * element type, compute element counts in 64 bits and pass them to one helper, which creates four
 * flat tensors, backs them with one buffer and zeroes it; the dimensions are recorded only after
 * that succeeds. An init overwrites the context and buffer pointers without releasing what they
 * held, so a cache already in use has to go through decoder_cache_free first.
 */
#include "speech-engine/blocks/encdec/decoder_cache.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"

namespace transcribe::encdec {
namespace {

// The element counts are totals over all layers and utterances. `report` is false on the batched
// path, where an allocation failure shows only in the return value.
bool make(DecoderCache& cache, const char* label, ggml_backend_t backend, std::int64_t self_elements,
          std::int64_t cross_elements, ggml_type type, bool report) {
  // Room for exactly four tensor headers plus 256 spare bytes, so a further tensor needs a larger
  // count. The final `true` is no_alloc: the context holds metadata only, and the data lives in
  // the back-end buffer.
  cache.ctx = ggml_init(ggml_init_params{4 * ggml_tensor_overhead() + 256, nullptr, true});
  if (cache.ctx == nullptr) {
    if (report) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", label);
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
  // Allocates for the tensors already present in ctx, so all four must exist by now.
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    if (report) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", label);
    decoder_cache_free(cache);
    return false;
  }
  // Step graphs view rows that no token has written yet; clearing gives those rows a defined
  // value.
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_past = 0;
  cache.cross_ready = false;
  return true;
}

bool supported(std::int32_t kv_type) { return kv_type == kKvTypeF32 || kv_type == kKvTypeF16; }

// Maps everything other than F32 to F16, so callers must run supported() first.
ggml_type element_type(std::int32_t kv_type) { return kv_type == kKvTypeF32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

}  // namespace

bool decoder_cache_init(DecoderCache& cache, const char* label, ggml_backend_t backend, std::int32_t n_ctx,
                        std::int32_t T_enc, std::int32_t d_model, std::int32_t n_layers, std::int32_t kv_type) {
  if (!supported(kv_type)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d", label, kv_type);
    return false;
  }
  // One row per layer for each position: d_model 512 and 8 layers give 4096 elements, and n_ctx
  // 448 then makes 1835008 per self tensor. The cast comes first so that the product is 64-bit.
  const std::int64_t per_position = static_cast<std::int64_t>(d_model) * n_layers;
  if (!make(cache, label, backend, per_position * n_ctx, per_position * T_enc, element_type(kv_type), true)) {
    return false;
  }
  // Kept twice because the graph builders receive only the view, and build_step_graph checks its
  // width against view.n_ctx.
  cache.n_ctx = n_ctx;
  cache.view.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.n_batch = 1;
  const std::size_t bytes = ggml_nbytes(cache.view.kv_self_k) + ggml_nbytes(cache.view.kv_self_v) +
                            ggml_nbytes(cache.view.kv_cross_k) + ggml_nbytes(cache.view.kv_cross_v);
  transcribe_log(TRANSCRIBE_LOG_INFO,
                 "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                 label, static_cast<double>(bytes) / 1048576.0, kv_type == kKvTypeF32 ? "f32" : "f16", n_ctx, n_layers,
                 T_enc, n_layers);
  return true;
}

bool decoder_cache_init_batched(DecoderCache& cache, const char* label, ggml_backend_t backend, std::int32_t n_ctx,
                                std::int32_t T_enc, std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch,
                                std::int32_t kv_type) {
  if (n_batch <= 1) {
    if (!decoder_cache_init(cache, label, backend, n_ctx, T_enc, d_model, n_layers, kv_type)) return false;
    cache.n_batch = 1;
    return true;
  }
  if (!supported(kv_type)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", label);
    return false;
  }
  // Each utterance gets room for the full n_ctx and T_enc, whatever its own length, so the slices
  // are equally large.
  const std::int64_t per_position = static_cast<std::int64_t>(d_model) * n_layers * n_batch;
  if (!make(cache, label, backend, per_position * n_ctx, per_position * T_enc, element_type(kv_type), false)) {
    return false;
  }
  cache.n_ctx = n_ctx;
  cache.view.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.n_batch = n_batch;
  return true;
}

void decoder_cache_free(DecoderCache& cache) {
  transcribe_free_buffer(cache.buffer);
  cache.buffer = nullptr;
  if (cache.ctx != nullptr) {
    ggml_free(cache.ctx);
    cache.ctx = nullptr;
  }
  // The old view pointed at tensors whose headers lived in the context just freed.
  cache.view = KvCache{};
  cache.n_past = 0;
  cache.n_batch = 1;
  cache.cross_ready = false;
}

}  // namespace transcribe::encdec
