#pragma once
// Plain-loop computations of the voxtral encoder, projector and decoder in double precision,
// written from their definitions on the values the tiny model's file holds: the two convolutions,
// learned positions, full attention over the window, the stacking projector; and the decoder's
// logits over a prompt with the audio rows in place of the placeholders.

#include "testing/voxtral_models/tiny_voxtral.h"

#include <cstdint>
#include <vector>

namespace voxtral_test {

// The hidden-width rows of one window's audio tokens, from window `window` of a bin-major mel
// matrix of n_frames frames.
std::vector<float> reference_window(const test_voxtral::TinyVoxtral& model, const std::vector<float>& mel,
                                    std::int32_t n_frames, std::int32_t window);

// The logits after the last of `tokens`, with rows prefix .. prefix + n_audio - 1 taken from
// `audio` (hidden values per row) instead of the embedding.
std::vector<float> reference_logits(const test_voxtral::TinyVoxtral& model, const std::vector<std::int32_t>& tokens,
                                    const std::vector<float>& audio, std::int32_t prefix);

}  // namespace voxtral_test
