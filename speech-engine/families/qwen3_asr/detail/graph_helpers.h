#pragma once
// The small graph helpers the encoder and the decoder graphs share.

#include "ggml.h"

namespace transcribe::qwen3_asr {

// Names the tensor when it is not null; answers it unchanged either way.
inline ggml_tensor* named(ggml_tensor* t, const char* name) {
  if (t != nullptr) ggml_set_name(t, name);
  return t;
}

}  // namespace transcribe::qwen3_asr
