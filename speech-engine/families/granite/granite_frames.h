#pragma once
// Log-mel features with frame pairs stacked into encoder frames, as both Granite families feed
// their encoders.

#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::granite {

// T vectors of 2 x mels values (frame 2i, then frame 2i + 1; an odd last frame is dropped).
// 1 without samples or with fewer than two frames; the front end's status; 4 for a buffer
// stride short of the frames, logged as "<label>: mel buffer stride ...".
transcribe_status stack_frame_pairs(const MelFrontend& frontend, const float* pcm, std::int32_t n_samples,
                                    std::int32_t n_threads, std::vector<float>& out, std::int32_t& n_frames,
                                    const char* label);

}  // namespace transcribe::granite
