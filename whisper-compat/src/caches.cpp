// Decoder caches without a clearing pass over their whole buffer.

#include "whisper-compat/detail/caches.h"

#include "whisper-compat/detail/context.h"

#include "ggml-alloc.h"

#include <array>

namespace whisper_compat {
namespace {

namespace tw = transcribe::whisper;

// Width and row count of a tensor; one row is a vector.
struct Shape {
  std::int64_t width = 0;
  // The default makes a flat vector, as make_decoder_cache wants; reserve_beam_rows sets both
  // sizes.
  std::int64_t rows = 1;
};

// A metadata context for the tensors and their buffer on the back end. False after a message.
template <std::size_t N>
bool allocate(const std::array<Shape, N>& shapes, const std::array<const char*, N>& names, ggml_type type,
              ggml_backend_t backend, ggml_context*& ctx, ggml_backend_buffer_t& buf,
              std::array<ggml_tensor*, N>& tensors) {
  // The context holds only tensor metadata: with no_alloc set, the data goes into the back end's
  // buffer below.
  ggml_init_params params{N * ggml_tensor_overhead() + 256, nullptr, true};
  ctx = ggml_init(params);
  if (ctx == nullptr) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_init_state: failed to allocate the key/value cache\n");
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    tensors[i] = shapes[i].rows > 1 ? ggml_new_tensor_2d(ctx, type, shapes[i].width, shapes[i].rows)
                                    : ggml_new_tensor_1d(ctx, type, shapes[i].width);
    ggml_set_name(tensors[i], names[i]);
  }
  buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    // On failure both handles are left null, so the caller has nothing to release.
    ggml_free(ctx);
    ctx = nullptr;
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_init_state: failed to allocate the key/value cache\n");
    return false;
  }
  return true;
}

}  // namespace

// Fills in a new cache and overwrites its handles without releasing them, so a cache already in
// use must be freed first. Its other fields are set only once the allocation has succeeded.
bool make_decoder_cache(tw::WhisperKVCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_cross,
                        std::int32_t d, std::int32_t n_layers, ggml_type type) {
  // Rounds up to a multiple of 256: 1500 gives 1536, and 1536 stays as it is.
  const std::int32_t n_cross_pad = (n_cross + 255) & ~255;
  const std::int64_t self_elements = std::int64_t{n_ctx} * d * n_layers;
  const std::int64_t cross_elements = std::int64_t{n_cross_pad} * d * n_layers;
  std::array<ggml_tensor*, 4> t{};
  if (!allocate<4>({Shape{self_elements}, Shape{self_elements}, Shape{cross_elements}, Shape{cross_elements}},
                   {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"}, type, backend, cache.ctx, cache.buf, t)) {
    return false;
  }
  const std::size_t row_bytes = ggml_row_size(type, d);
  const std::size_t pad_bytes = static_cast<std::size_t>(n_cross_pad - n_cross) * row_bytes;
  for (std::int32_t l = 0; l < n_layers && pad_bytes > 0; ++l) {
    // Only the padding rows at the end of each block are cleared. For block 1 with 1500 rows
    // padded to 1536, clearing starts at row 1536 + 1500 = 3036.
    const std::size_t at = (static_cast<std::size_t>(l) * n_cross_pad + n_cross) * row_bytes;
    ggml_backend_tensor_memset(t[2], 0, at, pad_bytes);
    ggml_backend_tensor_memset(t[3], 0, at, pad_bytes);
  }
  cache.self_k = t[0];
  cache.self_v = t[1];
  cache.cross_k = t[2];
  cache.cross_v = t[3];
  cache.n_ctx = n_ctx;
  cache.n_batch = 1;
  cache.n_past = 0;
  cache.n_used = 0;
  cache.n_cross = n_cross;
  cache.n_cross_pad = n_cross_pad;
  // The cross rows before the padding hold nothing meaningful yet.
  cache.cross_ready = false;
  return true;
}

// Keeps an existing buffer when its shape and type match and it has enough slots, so a smaller
// beam count causes no new allocation. Otherwise the old rows are dropped, not carried over.
bool reserve_beam_rows(BeamRows& rows, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t d,
                       std::int32_t n_layers, std::int32_t n_slots, ggml_type type) {
  if (rows.buf != nullptr && rows.n_ctx == n_ctx && rows.d == d && rows.n_layers == n_layers &&
      rows.n_slots >= n_slots && rows.type == type) {
    return true;
  }
  free_beam_rows(rows);
  // Widened to 64 bits before multiplying. Five slots of 4 blocks with 448 rows each make 8960
  // rows.
  const std::int64_t n_rows = std::int64_t{n_slots} * n_layers * n_ctx;
  std::array<ggml_tensor*, 2> t{};
  if (!allocate<2>({Shape{d, n_rows}, Shape{d, n_rows}}, {"beam_self_k", "beam_self_v"}, type, backend, rows.ctx,
                   rows.buf, t)) {
    return false;
  }
  rows.k = t[0];
  rows.v = t[1];
  rows.n_ctx = n_ctx;
  rows.n_layers = n_layers;
  rows.d = d;
  rows.n_slots = n_slots;
  rows.type = type;
  return true;
}

// Resetting the struct at the end makes a second call harmless and forces the next reservation to
// allocate.
void free_beam_rows(BeamRows& rows) {
  if (rows.buf != nullptr) {
    ggml_backend_buffer_free(rows.buf);
  }
  if (rows.ctx != nullptr) {
    ggml_free(rows.ctx);
  }
  rows = BeamRows{};
}

}  // namespace whisper_compat
