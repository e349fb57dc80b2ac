#include "core/preprocess/noise_pass.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/preprocess/resample.h"

namespace hesk::core {

namespace {

constexpr float kFullScale = 32768.0f;
constexpr float kFromFullScale = 3.0517578e-05f;  // 2^-15

}  // namespace

SuppressedAudio suppress_frames(std::vector<float> samples_48k, NoiseSuppressor& suppressor) {
  std::vector<float>& scaled = samples_48k;
  for (float& x : scaled) x = std::clamp(x * kFullScale, kInt16Min, kInt16Max);

  SuppressedAudio result;
  result.samples.reserve(scaled.size());
  std::array<float, RNNOISE_FRAME> frame;
  std::array<float, RNNOISE_FRAME> denoised;
  for (std::size_t start = 0; start < scaled.size(); start += RNNOISE_FRAME) {
    const std::size_t length = std::min(RNNOISE_FRAME, scaled.size() - start);
    const auto chunk = std::span<const float>(scaled).subspan(start, length);
    frame.fill(0.0f);
    std::copy(chunk.begin(), chunk.end(), frame.begin());
    result.probability_sum += suppressor.process_frame(frame, denoised);
    const bool first = result.frames == 0;
    ++result.frames;
    // The zero fill of a short last frame never reaches the output.
    if (first) {
      result.samples.insert(result.samples.end(), chunk.begin(), chunk.end());
    } else {
      result.samples.insert(result.samples.end(), denoised.begin(), denoised.begin() + length);
    }
  }

  for (float& x : result.samples) x = std::clamp(x * kFromFullScale, -1.0f, 1.0f);
  return result;
}

std::optional<NoisePassStats> run_noise_pass(std::span<float> samples_16k, NoiseSuppressor& suppressor) {
  if (samples_16k.empty()) return NoisePassStats{};
  // The resamplers answer an empty buffer when they cannot allocate; that must not wipe the take.
  std::vector<float> upsampled = resample_linear(samples_16k, kSpeechRate, kSuppressorRate);
  if (upsampled.empty()) return std::nullopt;
  SuppressedAudio suppressed = suppress_frames(std::move(upsampled), suppressor);
  const std::vector<float> down = resample_to_16k(suppressed.samples, kSuppressorRate);
  if (down.empty()) return std::nullopt;

  // The down-sampled length is n by construction; the guard keeps the buffer's length whatever.
  const std::size_t kept = std::min(down.size(), samples_16k.size());
  std::copy_n(down.begin(), kept, samples_16k.begin());
  std::fill(samples_16k.begin() + kept, samples_16k.end(), 0.0f);

  NoisePassStats stats;
  stats.frames = suppressed.frames;
  if (suppressed.frames > 0) {
    stats.mean_speech_probability = suppressed.probability_sum / static_cast<float>(suppressed.frames);
  }
  return stats;
}

}  // namespace hesk::core
