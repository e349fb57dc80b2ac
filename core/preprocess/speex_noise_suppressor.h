#pragma once
// The noise suppressor on speexdsp's preprocessor: spectral denoising on, automatic gain,
// dereverberation and echo suppression off.
//
// Sample scaling: the preprocessor takes 16-bit integers, and our frames already are on the
// 16-bit scale, so each input sample is rounded to the nearest integer (after clamping to
// -32768..32767; NaN becomes 0) and each output integer is handed back unchanged as a float.
//
// Speech probability: the preprocessor estimates, for every frame, the probability that speech
// is present, and SPEEX_PREPROCESS_GET_PROB reads it as a percentage, which we divide by 100.
// The estimate comes from its denoiser and is computed whether or not its voice-activity
// detector is switched on; the detector only turns the estimate into a yes/no answer (the
// return value of a run), which we do not use. So with the detector off, as we leave it, the
// probability is still the denoiser's per-frame speech estimate; only the yes/no answer is
// missing. We never touch the detector's setting, because any request to set it makes the
// library print a warning to standard error.

#include <memory>

#include "core/preprocess/noise_suppressor.h"

struct SpeexPreprocessState_;

namespace hesk::core {

inline constexpr int kSuppressorSampleRate = 48000;

class SpeexNoiseSuppressor final : public NoiseSuppressor {
 public:
  // Null when the preprocessor cannot be created.
  static std::unique_ptr<SpeexNoiseSuppressor> create();

  ~SpeexNoiseSuppressor() override;
  SpeexNoiseSuppressor(const SpeexNoiseSuppressor&) = delete;
  SpeexNoiseSuppressor& operator=(const SpeexNoiseSuppressor&) = delete;

  float process_frame(SuppressorFrameIn in, SuppressorFrameOut out) override;

 private:
  explicit SpeexNoiseSuppressor(SpeexPreprocessState_* state) : state_(state) {}

  SpeexPreprocessState_* state_;
};

// Stateless; one instance may serve every thread.
class SpeexNoiseSuppressorFactory final : public NoiseSuppressorFactory {
 public:
  std::unique_ptr<NoiseSuppressor> create() const override;
};

}  // namespace hesk::core
