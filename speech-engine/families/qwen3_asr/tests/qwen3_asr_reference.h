#pragma once
// Plain-loop computations of the qwen3_asr encoder and decoder in double precision, written from
// their definitions on the values the tiny model's file holds: the chunked convolution stack,
// positions restarting per chunk, full attention over the utterance, the projector; and the
// decoder's logits over a prompt with the audio rows in place of the placeholders.

#include "testing/qwen3_asr_models/tiny_qwen3_asr.h"

#include <cstdint>
#include <vector>

namespace qwen3_asr_test {

// enc_output_dim values per audio token, from a bin-major mel matrix of n_frames frames.
std::vector<float> reference_encoder(const test_qwen3_asr::TinyQwen3Asr& model, const std::vector<float>& mel,
                                     std::int32_t n_frames);

// The logits after the last of `tokens`, with rows prefix .. prefix + n_audio - 1 taken from
// `audio` (hidden values per row) instead of the embedding.
std::vector<float> reference_logits(const test_qwen3_asr::TinyQwen3Asr& model, const std::vector<std::int32_t>& tokens,
                                    const std::vector<float>& audio, std::int32_t prefix);

}  // namespace qwen3_asr_test
