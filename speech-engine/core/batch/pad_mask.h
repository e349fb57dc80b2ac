#pragma once
// Host contents of the padding masks of a batch of utterances of unequal length.

#include <cstdint>
#include <span>
#include <vector>

namespace transcribe {

enum class PadMaskKind {
  additive,  // added to attention scores: 0 inside an utterance, negative infinity after it
  binary,    // multiplied into activations: 1 inside, 0 after
};

// T x B floats, utterance-major: element (t, b) at b * T + t. Utterance b is lengths[b] frames
// long; a missing length counts as 0 (all padding). Empty for T or B below 1.
std::vector<float> build_pad_mask(std::span<const std::int32_t> lengths, std::int64_t T, std::int64_t B,
                                  PadMaskKind kind);

}  // namespace transcribe
