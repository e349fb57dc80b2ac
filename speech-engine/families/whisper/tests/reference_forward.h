#pragma once
// A plain-loop whisper forward pass over a tiny model's weight values, written independently of
// the graphs: the yardstick the encoder and decoder graphs are checked against.

#include "testing/whisper_models/tiny_whisper.h"

#include <cstdint>
#include <vector>

namespace whisper_test {

// Frame-major mel features (n_frames × n_mels) → encoder output [T_enc][D] flattened (frame-major,
// the same order as the graph's [D, T_enc] tensor).
std::vector<float> reference_encoder(const test_whisper::TinyWhisper& model, const std::vector<float>& mel,
                                     std::int32_t n_frames);

// Raw logits [n_tokens][V] of the decoder over `tokens` at positions 0… with causal self-attention
// and cross-attention over `encoder_out` ([T_enc][D]).
std::vector<float> reference_decoder_logits(const test_whisper::TinyWhisper& model,
                                            const std::vector<float>& encoder_out, std::int32_t n_enc,
                                            const std::vector<std::int32_t>& tokens);

// Log-softmax of each row of `logits` (rows of n values).
std::vector<float> log_softmax_rows(const std::vector<float>& logits, std::int32_t n);

// Largest |a - b| relative to max(1, largest |b|).
double relative_error(const std::vector<float>& actual, const std::vector<float>& expected);

}  // namespace whisper_test
