#pragma once
// The checked lookup of a conformer encoder's tensors under the families' shared names
// ("enc.pre_encode.*", "enc.blocks.<i>.*"): element types and exact sizes, the first bad tensor
// refused with the lookup's message.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/blocks/conformer/pre_encode.h"

#include "ggml.h"

#include <cstdint>

namespace transcribe::conformer {

// Sizes the encoder's tensors are checked against.
struct EncoderShape {
  std::int64_t d_model = 0;
  std::int64_t d_ff = 0;
  std::int64_t n_heads = 0;  // at least 1: the bias tables are [d_model / n_heads, n_heads]
  std::int64_t conv_kernel = 0;
  std::int64_t channels = 0;   // subsampling channels
  std::int64_t freq_bins = 0;  // mel bins left after the subsampling
};

// Kernels are F32 or F16; matrices F32, F16, BF16 or one of the quantised types; every other
// tensor F32. False after the message of the first tensor that is missing or wrong.
bool bind_pre_encode(ggml_context* ctx, const EncoderShape& shape, const char* label, PreEncodeWeights& out);

// Block `index`: slots 0-30 and 33-40 of the record (31, 32 stay for the batch-norm folding).
bool bind_encoder_layer(ggml_context* ctx, const EncoderShape& shape, std::int32_t index, const char* label,
                        FamilyLayerWeights& out);

}  // namespace transcribe::conformer
