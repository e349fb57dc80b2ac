#pragma once
// The encoder graph of one cache-aware stream chunk: the new log-mel frames (with a few frames
// of earlier audio for the subsampling front), the per-layer caches of earlier chunks as inputs
// and their next contents as outputs.

#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

// Per-layer cache tensors, one entry per block.
struct CacheIo {
  std::vector<ggml_tensor*> channel_in;   // [d_model, m] normed attention inputs of the last m frames
  std::vector<ggml_tensor*> time_in;      // [c, d_model] left context of the block convolution
  std::vector<ggml_tensor*> channel_out;  // filled: "stream.cache_ch_out.%d" (channel mode)
  std::vector<ggml_tensor*> time_out;     // filled: "stream.cache_tm_out.%d"
  std::vector<ggml_tensor*> k_in;         // optional [d_model, m] projected keys and values
  std::vector<ggml_tensor*> v_in;
  std::vector<ggml_tensor*> k_out;  // filled in K/V mode
  std::vector<ggml_tensor*> v_out;
  std::vector<ggml_tensor*> pos_proj;  // optional [head_dim, K, n_heads] per layer
  std::int64_t pos_proj_len = -1;      // the K the projections were made for
};

// On failure the record is empty (no mel_in, enc_out or graph) after a message. K/V mode (keys
// and values carried instead of attention inputs) is chosen when k_in and v_in are complete and
// tensor dumping is off; the cached position projections serve when pos_proj_len matches.
EncoderGraph build_streaming_encoder_graph(ggml_context* ctx, const ParakeetTensors& tensors, const ParakeetHParams& h,
                                           std::int32_t n_mel_frames, std::int32_t drop_extra, CacheIo& io,
                                           std::int32_t kv_code, const char* backend_name);

}  // namespace transcribe::parakeet
