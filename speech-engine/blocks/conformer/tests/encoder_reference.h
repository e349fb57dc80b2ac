#pragma once
// The plain-loop forward pass of a whole conformer encoder whose tensors carry the families'
// shared names ("enc.pre_encode.*", "enc.blocks.<i>.*") in a test model: the subsampling front,
// the relative-position table in double precision, and the blocks with the raw batch norm.

#include "speech-engine/blocks/conformer/tests/reference.h"
#include "testing/whisper_models/tiny_whisper.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::conformer_test {

struct EncoderRefShape {
  std::int64_t n_mels = 128;
  std::int64_t d_model = 0;
  std::int64_t n_heads = 0;
  std::int64_t conv_kernel = 0;
  std::int64_t n_layers = 0;
};

// The named tensor's stored values with its sizes.
Host host_tensor(const test_whisper::TensorSet& model, const std::string& name);

// [d_model, T_enc] from a bin-major mel matrix of n_frames frames.
Host reference_conformer(const test_whisper::TensorSet& model, const EncoderRefShape& shape,
                         const std::vector<float>& mel, std::int64_t n_frames);

}  // namespace transcribe::conformer_test
