#include "core/preprocess/noise_pass.h"

#include <algorithm>
#include <new>
#include <utility>

namespace hesk::core {

namespace {

constexpr float kFullScale = 32768.0f;
constexpr float kFromFullScale = 3.0517578e-05f;  // 2^-15

// The 16 kHz samples a push works on at a time, so the 48 kHz scratch stays small however much
// is pushed at once.
constexpr std::size_t kNoisePassBlock = 4096;

}  // namespace

void FrameSuppressor::push(std::span<const float> samples_48k, std::vector<float>& out) {
  for (float x : samples_48k) {
    frame_[filled_++] = std::clamp(x * kFullScale, kInt16Min, kInt16Max);
    if (filled_ == RNNOISE_FRAME) run_frame(RNNOISE_FRAME, out);
  }
}

void FrameSuppressor::finish(std::vector<float>& out) {
  if (filled_ == 0) return;
  const std::size_t length = filled_;
  std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(length), frame_.end(), 0.0f);
  run_frame(length, out);
}

void FrameSuppressor::run_frame(std::size_t length, std::vector<float>& out) {
  std::array<float, RNNOISE_FRAME> denoised;
  probability_sum_ += suppressor_.process_frame(frame_, denoised);
  const bool first = frames_ == 0;
  ++frames_;
  filled_ = 0;
  // The zero fill of a short last frame never reaches the output.
  const std::array<float, RNNOISE_FRAME>& kept = first ? frame_ : denoised;
  for (std::size_t i = 0; i < length; ++i) out.push_back(std::clamp(kept[i] * kFromFullScale, -1.0f, 1.0f));
}

SuppressedAudio suppress_frames(std::vector<float> samples_48k, NoiseSuppressor& suppressor) {
  FrameSuppressor stage(suppressor);
  SuppressedAudio result;
  result.samples.reserve(samples_48k.size());
  stage.push(samples_48k, result.samples);
  stage.finish(result.samples);
  result.frames = stage.frames();
  result.probability_sum = stage.probability_sum();
  return result;
}

void NoisePass::push(std::span<const float> samples_16k, std::vector<float>& out) {
  while (!samples_16k.empty()) {
    const std::span<const float> block = samples_16k.first(std::min(kNoisePassBlock, samples_16k.size()));
    samples_16k = samples_16k.subspan(block.size());
    received_ += block.size();
    up_samples_.clear();
    up_.push(block, up_samples_);
    denoised_.clear();
    frames_.push(up_samples_, denoised_);
    down(out);
  }
}

void NoisePass::finish(std::vector<float>& out) {
  up_samples_.clear();
  up_.finish(up_samples_);
  denoised_.clear();
  frames_.push(up_samples_, denoised_);
  frames_.finish(denoised_);
  down(out);
  const std::size_t before = out.size();
  down_.finish(out);
  delivered_ += out.size() - before;
  // The way down gives a sample or so more than went in; the stream keeps its length.
  if (delivered_ > received_) {
    out.resize(out.size() - (delivered_ - received_));
  } else if (delivered_ < received_) {
    out.resize(out.size() + (received_ - delivered_), 0.0f);
  }
  delivered_ = received_;
}

void NoisePass::down(std::vector<float>& out) {
  low_pass_.process(denoised_);
  const std::size_t before = out.size();
  down_.push(denoised_, out);
  delivered_ += out.size() - before;
}

NoisePassStats NoisePass::stats() const {
  NoisePassStats stats;
  stats.frames = frames_.frames();
  if (stats.frames > 0) stats.mean_speech_probability = frames_.probability_sum() / static_cast<float>(stats.frames);
  return stats;
}

std::optional<NoisePassStats> run_noise_pass(std::span<float> samples_16k, NoiseSuppressor& suppressor) {
  if (samples_16k.empty()) return NoisePassStats{};
  try {
    // The buffer is only written once the whole pass is done, so running out of memory on the
    // way leaves it whole.
    NoisePass pass(suppressor);
    std::vector<float> out;
    out.reserve(samples_16k.size() + 1);
    pass.push(samples_16k, out);
    pass.finish(out);
    std::copy(out.begin(), out.end(), samples_16k.begin());
    return pass.stats();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace hesk::core
