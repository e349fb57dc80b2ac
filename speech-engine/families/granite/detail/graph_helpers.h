#pragma once
// The small graph helper the encoder and the decoder graphs share.

#include "speech-engine/core/dump/tensor_dump.h"

#include "ggml.h"

#include <string>

namespace transcribe::granite {

// Names the tensor and keeps it for the debug dump; a null tensor passes through.
inline ggml_tensor* tap(ggml_tensor* t, const std::string& name) {
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name.c_str());
  transcribe_dump_keep_output(t);
  return t;
}

}  // namespace transcribe::granite
