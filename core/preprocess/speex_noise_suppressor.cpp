/*
 * Wraps a speexdsp preprocessor state that is configured once at creation and then adapts from
 * frame to frame, so each stream needs its own. Every frame is rounded to integers, denoised in
 * place and widened back to float.
 */
#include "core/preprocess/speex_noise_suppressor.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace hesk::core {

namespace {

spx_int16_t to_int16(float sample) {
  // Tested first because std::clamp passes NaN through and lrint has no defined result for it.
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, kInt16Min, kInt16Max);
  return static_cast<spx_int16_t>(std::lrint(clamped));
}

// The library takes a pointer to the setting, hence the by-value `value`.
void set_flag(SpeexPreprocessState* state, int request, int value) { speex_preprocess_ctl(state, request, &value); }

}  // namespace

std::unique_ptr<SpeexNoiseSuppressor> SpeexNoiseSuppressor::create() {
  SpeexPreprocessState* state = speex_preprocess_state_init(static_cast<int>(RNNOISE_FRAME), kSuppressorSampleRate);
  if (!state) return nullptr;
  set_flag(state, SPEEX_PREPROCESS_SET_DENOISE, 1);
  set_flag(state, SPEEX_PREPROCESS_SET_AGC, 0);
  // The voice-activity detector stays at its default, off: any SET_VAD request, even one that
  // turns it off, makes the library print a warning to standard error.
  set_flag(state, SPEEX_PREPROCESS_SET_DEREVERB, 0);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<SpeexNoiseSuppressor>(new SpeexNoiseSuppressor(state));
}

SpeexNoiseSuppressor::~SpeexNoiseSuppressor() { speex_preprocess_state_destroy(state_); }

float SpeexNoiseSuppressor::process_frame(SuppressorFrameIn in, SuppressorFrameOut out) {
  std::array<spx_int16_t, RNNOISE_FRAME> frame;
  std::transform(in.begin(), in.end(), frame.begin(), to_int16);
  speex_preprocess_run(state_, frame.data());
  std::copy(frame.begin(), frame.end(), out.begin());

  // Read after the run so it describes this frame; 37 becomes 0.37.
  spx_int32_t percent = 0;
  speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
  return std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
}

std::unique_ptr<NoiseSuppressor> SpeexNoiseSuppressorFactory::create() const { return SpeexNoiseSuppressor::create(); }

}  // namespace hesk::core
