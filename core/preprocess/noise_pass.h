#pragma once
// The noise-suppression pass of the conditioning chain: 16 kHz audio is taken up to 48 kHz,
// denoised frame by frame on the 16-bit scale and brought back down. The pass runs over a stream
// that arrives in pieces (NoisePass) or over one whole buffer; both give the same samples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/preprocess/noise_suppressor.h"
#include "core/preprocess/resample.h"

namespace hesk::core {

inline constexpr std::uint32_t kSuppressorRate = 48000;

// The frame stage over a stream of 48 kHz audio on the ±1 scale: samples are clamped to the
// 16-bit range on the way in, run through the suppressor in frames of RNNOISE_FRAME samples (the
// last one zero-filled at finish()) and clamped to -1..1 on the way out. The first frame's own
// samples are kept: the suppressor has no noise estimate yet and its first answer is discarded.
class FrameSuppressor {
 public:
  explicit FrameSuppressor(NoiseSuppressor& suppressor) : suppressor_(suppressor) {}

  // Appends to `out` the frames `samples_48k` complete.
  void push(std::span<const float> samples_48k, std::vector<float>& out);
  // Runs the short last frame, if any, and appends its samples.
  void finish(std::vector<float>& out);

  std::size_t frames() const { return frames_; }
  float probability_sum() const { return probability_sum_; }

 private:
  void run_frame(std::size_t length, std::vector<float>& out);

  NoiseSuppressor& suppressor_;
  std::array<float, RNNOISE_FRAME> frame_{};
  std::size_t filled_ = 0;
  std::size_t frames_ = 0;
  float probability_sum_ = 0.0f;  // in frame order, as a whole-buffer run adds them
};

struct SuppressedAudio {
  std::vector<float> samples;  // 48 kHz, as many as went in, each within -1..1
  std::size_t frames = 0;
  float probability_sum = 0.0f;  // of the speech probabilities of all frames
};

// The frame stage over one whole 48 kHz buffer.
SuppressedAudio suppress_frames(std::vector<float> samples_48k, NoiseSuppressor& suppressor);

struct NoisePassStats {
  std::size_t frames = 0;
  float mean_speech_probability = 0.0f;  // 0 when there were no frames
};

// The whole pass over a stream of 16 kHz audio. Its output lags about a frame (10 ms) behind
// the input; finish() delivers the rest, so that exactly as many samples come out as went in.
// Throws std::bad_alloc when memory runs out; the pass is then unusable.
class NoisePass {
 public:
  explicit NoisePass(NoiseSuppressor& suppressor) : frames_(suppressor) {}

  void push(std::span<const float> samples_16k, std::vector<float>& out);
  void finish(std::vector<float>& out);
  NoisePassStats stats() const;

 private:
  void down(std::vector<float>& out);

  LinearResampler up_{kSpeechRate, kSuppressorRate};
  FrameSuppressor frames_;
  AntiAliasLowPass low_pass_{kSuppressorRate};
  LinearResampler down_{kSuppressorRate, kSpeechRate};
  std::vector<float> up_samples_;
  std::vector<float> denoised_;
  std::size_t received_ = 0;
  std::size_t delivered_ = 0;
};

// The whole pass over one 16 kHz buffer, in place; the buffer keeps its length. None, with the
// buffer untouched, when memory runs out on the way.
std::optional<NoisePassStats> run_noise_pass(std::span<float> samples_16k, NoiseSuppressor& suppressor);

}  // namespace hesk::core
