#pragma once
// Greedy CTC decoding of the medasr head: the first best class of every frame on the raw logits,
// blanks and repeats collapsed, and the tokenizer's three reserved ids kept out of the text.

#include <cstdint>
#include <vector>

namespace transcribe::medasr {

// Ids the head can score but that never reach the text; they still end a run of equal classes.
inline constexpr std::int32_t kSilentIds[] = {1, 2, 3};

// logits: T rows of vocab floats. Fills ids and the encoder frame of each (both cleared first).
void ctc_greedy_decode(const float* logits, std::int32_t vocab, std::int32_t n_frames, std::int32_t blank_id,
                       std::vector<std::int32_t>& ids, std::vector<std::int32_t>& frames);

}  // namespace transcribe::medasr
