#include "speech-engine/core/features/detail/log_mel_normalize.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::detail {
namespace {

// The floor sits this far (in log10 units) below the maximum.
constexpr double kLog10DynamicRange = 8.0;
// Added to the standard deviation, as the single-precision constant the models were trained with.
constexpr double kStdEpsilon = static_cast<double>(1e-5f);

// Floor at max - 8, then (x + 4) / 4; the last frame (centred past the end) is dropped. Rows are
// compacted in place: each value moves to a lower index, so nothing is overwritten before it is read.
void scale_log10(float* log_mel, int bands, std::int64_t frames, double maximum) {
  const std::int64_t kept = frames - 1;
  const double floor = maximum - kLog10DynamicRange;
  for (int j = 0; j < bands; ++j) {
    const float* row = log_mel + j * frames;
    float* target = log_mel + j * kept;
    for (std::int64_t i = 0; i < kept; ++i) {
      target[i] = static_cast<float>((std::max(floor, static_cast<double>(row[i])) + 4.0) * 0.25);
    }
  }
}

void standardize_bands(float* log_mel, int bands, std::int64_t frames, bool constant_padding) {
  // Constant padding leaves a last frame of mostly zeros: keep it out of the statistics.
  const std::int64_t counted = constant_padding ? frames - 1 : frames;
  for (int j = 0; j < bands; ++j) {
    float* row = log_mel + j * frames;
    double sum = 0.0;
    for (std::int64_t i = 0; i < counted; ++i) sum += row[i];
    const double mean = sum / static_cast<double>(counted);
    double squares = 0.0;
    for (std::int64_t i = 0; i < counted; ++i) {
      const double d = row[i] - mean;
      squares += d * d;
    }
    // One counted frame has no spread; taking it as 0 gives zeros instead of NaN.
    const double variance = counted > 1 ? squares / static_cast<double>(counted - 1) : 0.0;
    const double scale = 1.0 / (std::sqrt(variance) + kStdEpsilon);
    for (std::int64_t i = 0; i < counted; ++i) row[i] = static_cast<float>((row[i] - mean) * scale);
    if (constant_padding) row[frames - 1] = 0.0f;
  }
}

}  // namespace

std::int64_t normalize_log_mel(const MelFrontendPlan& plan, float global_log_mel_max, float* log_mel,
                               std::int64_t frames, std::uint64_t n_samples) {
  const int bands = plan.num_mels;
  switch (plan.normalize) {
    case Normalize::per_utterance: {
      float maximum = -std::numeric_limits<float>::infinity();
      for (int j = 0; j < bands; ++j) {
        const float* row = log_mel + j * frames;
        for (std::int64_t i = 0; i + 1 < frames; ++i) maximum = std::max(maximum, row[i]);
      }
      scale_log10(log_mel, bands, frames, maximum);
      return frames - 1;
    }
    case Normalize::global: scale_log10(log_mel, bands, frames, global_log_mel_max); return frames - 1;
    case Normalize::none:
      if (plan.pad_mode != PadMode::none) {
        // Centred frames from n / hop on start past the last sample.
        const std::int64_t first_past = static_cast<std::int64_t>(n_samples / static_cast<std::uint64_t>(plan.hop));
        for (int j = 0; j < bands; ++j) {
          for (std::int64_t i = first_past; i < frames; ++i) log_mel[j * frames + i] = 0.0f;
        }
      }
      return frames;
    case Normalize::per_feature:
      standardize_bands(log_mel, bands, frames, plan.pad_mode == PadMode::constant);
      return frames;
  }
  return frames;
}

}  // namespace transcribe::detail
