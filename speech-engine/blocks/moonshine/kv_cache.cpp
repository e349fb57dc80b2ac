/*
 * Creates and frees the memory behind a decoder's key/value cache. Both init functions check the
 * element type, release what the record held, turn the shape into element counts and pass these to
 * one allocation step. That step makes four flat tensors in a metadata-only context and backs them
 * with a single backend buffer. The record's sizes are written after it succeeds, so a failed
 * allocation leaves no tensors, context or buffer behind.
 */
#include "speech-engine/blocks/moonshine/kv_cache.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"

#include <initializer_list>
#include <limits>
#include <utility>

namespace transcribe::moonshine {
namespace {

// a·b·c·d, or -1 when a factor is not positive or the product would not fit a byte count.
std::int64_t elements(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  // Four tensors of this many F32 elements come to 16 bytes per element, which still fits a signed
  // 64-bit count.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 16;
  std::int64_t n = 1;
  for (const std::int64_t f : {a, b, c, d}) {
    // Dividing the limit tests the product before it is formed, so the multiplication cannot
    // overflow.
    if (f <= 0 || n > kLimit / f) return -1;
    n *= f;
  }
  return n;
}

enum class Allocation { done, no_context, no_buffer };

// Creates the four tensors and their buffer; the record is left empty when either fails.
Allocation allocate(KvCache& cache, ggml_backend_t backend, std::int64_t n_self, std::int64_t n_cross, ggml_type type) {
  // Room for four tensor headers and a little spare; the last argument keeps tensor data out of
  // the context.
  cache.ctx = ggml_init(ggml_init_params{4 * ggml_tensor_overhead() + 256, nullptr, true});
  if (cache.ctx == nullptr) return Allocation::no_context;
  // A refused count of -1 skips the tensors, and buf, null since the caller's release, then leads
  // to no_buffer.
  if (n_self > 0 && n_cross > 0) {
    const std::pair<ggml_tensor**, const char*> slots[] = {{&cache.self_k, "kv_self_k"},
                                                           {&cache.self_v, "kv_self_v"},
                                                           {&cache.cross_k, "kv_cross_k"},
                                                           {&cache.cross_v, "kv_cross_v"}};
    for (const auto& [slot, name] : slots) {
      // Character 3 is 's' in "kv_self_k" and 'c' in "kv_cross_k", so the name selects the length.
      const bool self = name[3] == 's';
      *slot = ggml_new_tensor_1d(cache.ctx, type, self ? n_self : n_cross);
      ggml_set_name(*slot, name);
    }
    cache.buf = backend != nullptr ? ggml_backend_alloc_ctx_tensors(cache.ctx, backend) : nullptr;
  }
  if (cache.buf == nullptr) {
    cache.release();
    return Allocation::no_buffer;
  }
  ggml_backend_buffer_clear(cache.buf, 0);
  return Allocation::done;
}

}  // namespace

void KvCache::release() {
  transcribe_free_buffer(buf);
  buf = nullptr;
  if (ctx != nullptr) {
    ggml_free(ctx);
    ctx = nullptr;
  }
  self_k = self_v = cross_k = cross_v = nullptr;
  n_past = 0;
  n_enc = 0;
  n_batch = 1;
  cross_ready = false;
}

bool kv_init(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc, std::int32_t d_model,
             std::int32_t n_layers, ggml_type type, const char* family) {
  // Checked before the release, so a refused type leaves an existing cache as it was.
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family,
                   static_cast<int>(type));
    return false;
  }
  cache.release();
  // A size no buffer can hold (a hostile position count, say) fails like any refused allocation.
  switch (
      allocate(cache, backend, elements(n_ctx, d_model, n_layers, 1), elements(n_enc, d_model, n_layers, 1), type)) {
    case Allocation::no_context:
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", family);
      return false;
    case Allocation::no_buffer:
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", family);
      return false;
    case Allocation::done: break;
  }
  cache.n_ctx = n_ctx;
  cache.n_enc = n_enc;
  cache.n_past = 0;
  cache.n_batch = 1;
  cache.cross_ready = false;
  return true;
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc,
                     std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch, ggml_type type,
                     const char* family) {
  if (n_batch <= 1) {
    return kv_init(cache, backend, n_ctx, n_enc, d_model, n_layers, type, family);
  }
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", family);
    return false;
  }
  cache.release();
  // The batch multiplies every tensor: 8 positions, width 4, 2 layers and 3 utterances give 192
  // self elements. Unlike kv_init, a failure here is returned without a log line.
  if (allocate(cache, backend, elements(n_ctx, d_model, n_layers, n_batch), elements(n_enc, d_model, n_layers, n_batch),
               type) != Allocation::done) {
    return false;
  }
  cache.n_ctx = n_ctx;
  cache.n_enc = n_enc;
  cache.n_batch = n_batch;
  cache.n_past = 0;
  cache.cross_ready = false;
  return true;
}

}  // namespace transcribe::moonshine
