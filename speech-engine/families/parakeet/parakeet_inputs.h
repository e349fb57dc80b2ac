#pragma once
// Host contents of the encoder graph's inputs that every parakeet path fills: the relative
// sinusoidal positional table, the chunked attention mask and the language-prompt one-hot.

#include "speech-engine/families/parakeet/parakeet_hparams.h"

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

// n_positions rows of d_model values; the first row's offset is (P - 1) / 2 for unlimited or
// chunked attention, else att_context_left, each further row one less. Even columns hold sin,
// odd columns cos of offset x inv_freq.
void relative_positions(const ParakeetHParams& h, std::int64_t n_positions, std::vector<float>& inv_freq,
                        std::vector<float>& out);

// T x T additive mask (row = query): 0 where a query may see a key of its own chunk or of the
// allowed chunks to its left, negative infinity elsewhere. A negative att_context_left lets every
// earlier chunk through.
std::vector<float> chunked_attention_mask(const ParakeetHParams& h, std::int64_t n_frames);

// num_prompts x frames x batch: 1 at prompt_id in every frame's column.
std::vector<float> prompt_one_hot(std::int32_t num_prompts, std::int64_t n_frames, std::int64_t batch,
                                  std::int32_t prompt_id);

}  // namespace transcribe::parakeet
