#pragma once
// The encoder of a stream, piece by piece: the causal convolution stem over new mel frames with
// the carried convolution state, then the transformer and projector over new encoder frames with
// an encoder key/value cache of 1536 slots, so each frame passes the network once.

#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_tensors.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::voxtral_realtime {

struct EmbedderChunkGraph {
  ggml_tensor* mel_in = nullptr;       // "enc.mel.chunk.in", F32 [mels, n]
  ggml_tensor* conv0_state = nullptr;  // "enc.conv0.cache", F32 [mels, 2]
  ggml_tensor* conv1_state = nullptr;  // "enc.conv1.cache", F32 [d_model, 1]
  ggml_tensor* out = nullptr;          // "enc.embedder.chunk.out", F32 [d_model, n / 2]
  ggml_tensor* conv1_next = nullptr;   // "enc.conv1.cache.next", F32 [d_model, 1]
  ggml_cgraph* graph = nullptr;
  std::int32_t n_out = 0;
};

struct EncoderChunkGraph {
  ggml_tensor* embed_in = nullptr;   // "enc.chunk.embed_in", F32 [d_model, n]
  ggml_tensor* positions = nullptr;  // "enc.chunk.positions", I32 [n]
  ggml_tensor* mask = nullptr;       // "enc.chunk.mask", F16 [L, n]
  ggml_tensor* proj_out = nullptr;   // "enc.chunk.proj_out", F32 [hidden, n / S]
  ggml_tensor* enc_out = nullptr;    // "enc.chunk.enc_out"
  ggml_cgraph* graph = nullptr;
  std::int32_t n_new = 0;
  std::int32_t read_len = 0;
  std::int32_t n_tokens = 0;
};

// The stem over n new mel frames (even, at least 2).
EmbedderChunkGraph embedder_chunk(ggml_context* ctx, const Weights& w, const HParams& h, std::int32_t n_new_mel);

// The transformer and projector over n new encoder frames (a multiple of S) written to cache
// slots write_slot .. write_slot + n - 1, attending slots read_start .. read_start + read_len - 1.
EncoderChunkGraph encoder_chunk(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                                std::int32_t n_new, std::int32_t write_slot, std::int32_t read_start,
                                std::int32_t read_len, bool flash);

}  // namespace transcribe::voxtral_realtime
