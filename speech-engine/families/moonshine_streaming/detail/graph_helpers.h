#pragma once
// The small graph helpers the encoder, the cross-attention and the decoder graphs share.

#include "speech-engine/blocks/moonshine/kv_cache.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_hparams.h"

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace transcribe::moonshine_streaming {

// Bytes of `elements` elements of t's type.
inline std::size_t bytes(const ggml_tensor* t, std::int64_t elements) {
  return static_cast<std::size_t>(elements) * ggml_element_size(t);
}

// Whether the cache's cross tensors hold n_frames × B rows of every layer.
inline bool cross_fits(const moonshine::KvCache& kv, const MoonshineStreamingHParams& h, std::int64_t n_frames,
                       std::int64_t B) {
  const std::int64_t needed = n_frames * B * h.dec_d_model * h.dec_n_layers;
  return kv.cross_k != nullptr && kv.cross_v != nullptr && ggml_nelements(kv.cross_k) >= needed &&
         ggml_nelements(kv.cross_v) >= needed;
}

// Names the tensor (when it is not null) and keeps it for the debug dump.
inline ggml_tensor* kept(ggml_tensor* t, const std::string& name) {
  if (t != nullptr) ggml_set_name(t, name.c_str());
  transcribe_dump_keep_output(t);
  return t;
}

}  // namespace transcribe::moonshine_streaming
