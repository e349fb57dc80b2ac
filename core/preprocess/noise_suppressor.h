#pragma once
// The noise suppressor of the conditioning chain: frames of 480 samples at 48 kHz (10 ms) on
// the 16-bit sample scale (full scale ±32768) go in, the same number of denoised samples come
// out, with the frame's speech probability.

#include <cstddef>
#include <memory>
#include <span>

namespace hesk::core {

inline constexpr std::size_t RNNOISE_FRAME = 480;
// Suppressors take samples on the 16-bit scale, clamped to this range.
inline constexpr float kInt16Min = -32768.0f;
inline constexpr float kInt16Max = 32767.0f;

using SuppressorFrameIn = std::span<const float, RNNOISE_FRAME>;
using SuppressorFrameOut = std::span<float, RNNOISE_FRAME>;

// One suppressor state. Its estimates carry over from frame to frame, so one state serves one
// stream on one thread at a time.
class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;

  // Denoises `in` (16-bit scale, within -32768..32767) into `out` and returns the probability,
  // from 0 to 1, that the frame holds speech.
  virtual float process_frame(SuppressorFrameIn in, SuppressorFrameOut out) = 0;
};

// Makes fresh suppressor states. Shared by every thread: create() may be called concurrently.
class NoiseSuppressorFactory {
 public:
  virtual ~NoiseSuppressorFactory() = default;

  // A new state, or null when none can be made.
  virtual std::unique_ptr<NoiseSuppressor> create() const = 0;
};

}  // namespace hesk::core
