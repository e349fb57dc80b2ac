#pragma once
// Refusal checks shared by the block builders: a missing weight or a setting that would make the
// runtime abort becomes one error line and a null result instead.

#include "speech-engine/blocks/conformer/encoder_records.h"

#include <initializer_list>

namespace transcribe::conformer::detail {

// A short label of a LayerWeights slot for messages ("attn.linear_q.weight").
const char* slot_label(int slot);

// Logs "<op>: missing weight slot N (label)" for the first null slot of the list; true when one
// was missing.
bool refuse_missing(const char* op, const LayerWeights& weights, std::initializer_list<int> slots);

// Logs "<op>: ..." when d_model or n_head cannot form heads, or the hidden width differs from
// d_model; true when refused.
bool refuse_geometry(const char* op, const EncoderConfig& config, const ggml_tensor* hidden);

}  // namespace transcribe::conformer::detail
