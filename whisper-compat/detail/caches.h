#pragma once
// Device memory of the decoder caches, allocated without clearing: a pass writes every
// self-attention row before any pass reads it, and the cross pass writes the rows of every frame.
// Only the padding rows past the last frame are zeroed, since cross attention reads them under a
// blocking mask and a blocked score must still be a number.

#include "speech-engine/families/whisper/whisper_kv_cache.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>

namespace whisper_compat {

// A single cache as the family's graphs read it: self rows for n_ctx positions, cross rows for
// n_cross frames padded to 256, n_layers blocks of width d. Freed by the family's kv_cache_free.
// False after a message.
bool make_decoder_cache(transcribe::whisper::WhisperKVCache& cache, ggml_backend_t backend, std::int32_t n_ctx,
                        std::int32_t n_cross, std::int32_t d, std::int32_t n_layers, ggml_type type);

// The self-attention rows of up to n_slots beams in one buffer. Rows are d values wide; slot s,
// block l, position r is row (s * n_layers + l) * n_ctx + r, so each slot is laid out like a
// single cache's self rows. One buffer rather than a cache per beam: a pass writes the new rows of
// all its beams with one indexed store per block, and a reordering only changes which slot a beam
// reads. The cross rows are not repeated per beam: all beams read the first cache's.
struct BeamRows {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  ggml_tensor* k = nullptr;  // [d, n_slots * n_layers * n_ctx]
  ggml_tensor* v = nullptr;
  std::int32_t n_ctx = 0;
  std::int32_t n_layers = 0;
  std::int32_t d = 0;
  std::int32_t n_slots = 0;
  ggml_type type = GGML_TYPE_F32;

  std::int64_t row(int slot, int layer, std::int32_t position) const {
    return (static_cast<std::int64_t>(slot) * n_layers + layer) * n_ctx + position;
  }
  std::size_t offset(int slot, int layer, std::int32_t position) const {
    return static_cast<std::size_t>(row(slot, layer, position)) * k->nb[1];
  }
};

// Rows for at least n_slots beams of this shape: kept when they fit, else made anew (not cleared).
// False after a message.
bool reserve_beam_rows(BeamRows& rows, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t d,
                       std::int32_t n_layers, std::int32_t n_slots, ggml_type type);
void free_beam_rows(BeamRows& rows);

}  // namespace whisper_compat
