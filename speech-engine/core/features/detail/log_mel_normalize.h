#pragma once
// The last step of the front end: turning the log-mel matrix into the features a model expects.

#include <cstdint>

#include "speech-engine/core/features/detail/log_mel_plan.h"

namespace transcribe::detail {

// `log_mel` holds plan.num_mels rows of `frames` values; `n_samples` is the input length.
// Normalises in place and returns the frame count of the result, whose rows then lie packed at
// the start of `log_mel` (one frame fewer for the log10 modes, which the caller has checked have
// at least two frames).
std::int64_t normalize_log_mel(const MelFrontendPlan& plan, float global_log_mel_max, float* log_mel,
                               std::int64_t frames, std::uint64_t n_samples);

}  // namespace transcribe::detail
