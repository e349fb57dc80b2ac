#pragma once
// The plain-loop logits of a causal language model whose tensors carry the families' shared
// names ("dec.token_embd.weight", "dec.blocks.<i>.*", "dec.output_norm.weight") in a test model,
// after a prompt whose rows prefix .. prefix + n_audio - 1 are audio embeddings instead of tokens.
// The output head is the token embedding.

#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "testing/whisper_models/tiny_whisper.h"

#include <cstdint>
#include <vector>

namespace transcribe::causal_lm::testing {

// `audio` holds n_audio rows of `hidden` values.
std::vector<float> reference_prompt_logits(const test_whisper::TensorSet& model, const HParams& hp,
                                           std::int32_t n_layers, std::int32_t hidden,
                                           const std::vector<std::int32_t>& tokens, const std::vector<float>& audio,
                                           std::int32_t prefix);

}  // namespace transcribe::causal_lm::testing
