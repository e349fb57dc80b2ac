#pragma once
// The host steps of a granite_speech_nar recognition around its graphs: stacked features, the
// pooled BPE CTC hypothesis, the text slots the decoder corrects, and the collapse of the
// decoder's choices into the final tokens.

#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::granite_nar {

// Log-mel features with frame pairs stacked (frame 2i, then 2i + 1; an odd last frame dropped).
transcribe_status mel_stack(const MelFrontend& frontend, const float* pcm, std::int32_t n_samples,
                            std::int32_t n_threads, std::vector<float>& features, std::int32_t& n_frames);

// Greedy CTC over windows of `window` frames: each window's logits averaged with the frames'
// importance as weights (a window whose importance sums to almost nothing is silent), the best
// class per window, blanks and repeats of the previous window dropped. With blank 0 class k is
// token k - 1. False, after a message, when the importance list is shorter than T.
bool bpe_ctc_greedy(const std::vector<float>& importance, const float* logits, std::int32_t V, std::int32_t T,
                    std::int32_t window, std::int32_t blank, std::vector<std::int32_t>& ids);

// max(2n + 1, 8) slots of eos with hypothesis token i in slot 2i + 1.
void text_slots(const std::vector<std::int32_t>& hypothesis, std::int32_t eos_id, std::vector<std::int32_t>& slots);

// The best token of each of the M slots (V logits each), eos and repeats of the previous slot
// dropped; eos still separates equal tokens.
void collapse_argmax(const float* logits, std::int32_t V, std::int32_t M, std::int32_t eos_id,
                     std::vector<std::int32_t>& ids);

}  // namespace transcribe::granite_nar
