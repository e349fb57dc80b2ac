#pragma once
// The moonshine decoders' key/value cache: self-attention keys and values for n_ctx positions
// and cross-attention keys and values for n_enc encoder frames, per layer, for one utterance or
// a batch of n_batch. Keys are stored after the rotary embedding, values as projected.
//
// Element offsets, for layer l, position p, frame t, utterance b and channel c of width D:
//   single:  self l·n_ctx·D + p·D + c,           cross l·n_enc·D + t·D + c
//   batched: self l·n_ctx·D·B + b·n_ctx·D + p·D + c, cross l·n_enc·D·B + b·n_enc·D + t·D + c
// which is the layout of the shared encoder-decoder attention blocks (see encdec_view).

#include "speech-engine/blocks/encdec/kv_cache.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>

namespace transcribe::moonshine {

struct KvCache {
  ggml_tensor* self_k = nullptr;   // "kv_self_k"
  ggml_tensor* self_v = nullptr;   // "kv_self_v"
  ggml_tensor* cross_k = nullptr;  // "kv_cross_k"
  ggml_tensor* cross_v = nullptr;  // "kv_cross_v"
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  std::int32_t n_ctx = 0;
  std::int32_t n_past = 0;
  std::int32_t n_enc = 0;
  std::int32_t n_batch = 1;
  bool cross_ready = false;

  KvCache() = default;
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;
  ~KvCache() { release(); }

  // Frees the buffer and context and empties the record; safe on an empty one.
  void release();

  // The same tensors as the shared attention blocks take them.
  encdec::KvCache encdec_view() const { return encdec::KvCache{self_k, self_v, cross_k, cross_v, n_ctx}; }
};

// Allocates a single-utterance cache of F32 or F16 elements on `backend`, zeroed. False (after
// its message, which begins with `family`) for another type or when the context or buffer cannot
// be made.
bool kv_init(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc, std::int32_t d_model,
             std::int32_t n_layers, ggml_type type, const char* family = "moonshine");

// The same for n_batch utterance slabs; n_batch <= 1 is kv_init.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc,
                     std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch, ggml_type type,
                     const char* family = "moonshine");

}  // namespace transcribe::moonshine
