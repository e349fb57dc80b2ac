#pragma once
// The noise-suppression pass of the conditioning chain: 16 kHz audio is taken up to 48 kHz,
// denoised frame by frame on the 16-bit scale and brought back down.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/preprocess/noise_suppressor.h"

namespace hesk::core {

inline constexpr std::uint32_t kSuppressorRate = 48000;

struct SuppressedAudio {
  std::vector<float> samples;  // 48 kHz, as many as went in, each within -1..1
  std::size_t frames = 0;
  float probability_sum = 0.0f;  // of the speech probabilities of all frames
};

// Runs `suppressor` over 48 kHz audio on the ±1 scale, in frames of RNNOISE_FRAME samples (the
// last one zero-filled). The first frame's own samples are kept: the suppressor has no noise
// estimate yet and its first answer is discarded. Samples are clamped to the 16-bit range on the
// way in and to -1..1 on the way out.
// Takes the buffer over and scales it in place, so the pass holds only two 48 kHz buffers.
SuppressedAudio suppress_frames(std::vector<float> samples_48k, NoiseSuppressor& suppressor);

struct NoisePassStats {
  std::size_t frames = 0;
  float mean_speech_probability = 0.0f;  // 0 when there were no frames
};

// The whole pass over a 16 kHz buffer, in place; the buffer keeps its length. None, with the
// buffer untouched, when the 48 kHz buffers cannot be allocated.
std::optional<NoisePassStats> run_noise_pass(std::span<float> samples_16k, NoiseSuppressor& suppressor);

}  // namespace hesk::core
