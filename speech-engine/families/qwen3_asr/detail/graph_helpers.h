#pragma once
// The small graph helpers the encoder and the decoder graphs share.

#include "ggml.h"

#include <cstdint>

namespace transcribe::qwen3_asr {

// A named 4-D input tensor of the graph, filled by the caller before the computation.
inline ggml_tensor* input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                          std::int64_t ne3, const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Names the tensor when it is not null; answers it unchanged either way.
inline ggml_tensor* named(ggml_tensor* t, const char* name) {
  if (t != nullptr) ggml_set_name(t, name);
  return t;
}

}  // namespace transcribe::qwen3_asr
