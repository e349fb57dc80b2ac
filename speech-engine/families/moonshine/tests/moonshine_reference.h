#pragma once
// Plain-loop definitions of the moonshine encoder and decoder, computed on the values a tiny
// model's file holds, independent of any graph: the stem, the rotary encoder and the decoder
// over a whole token sequence under the causal mask.

#include "speech-engine/blocks/conformer/tests/reference.h"
#include "testing/moonshine_models/tiny_moonshine.h"

#include <cstdint>
#include <vector>

namespace moonshine_test {

using transcribe::conformer_test::Host;

struct EncoderReference {
  Host conv1;      // [c0, L1] after tanh
  Host groupnorm;  // [c0, L1]
  Host conv2;      // [c1, L2]
  Host conv3;      // [D, T_enc]
  Host final;      // [D, T_enc]
};

EncoderReference reference_encoder(const test_moonshine::TinyMoonshine& model, const std::vector<float>& audio);

// Raw logits [V, n] of the decoder fed `tokens` at positions 0 … n - 1 over the encoder output
// [D, T_enc].
Host reference_decoder(const test_moonshine::TinyMoonshine& model, const Host& encoder_out,
                       const std::vector<std::int32_t>& tokens);

// The first index of the largest logit of column j.
std::int32_t reference_argmax(const Host& logits, std::int64_t j);

}  // namespace moonshine_test
