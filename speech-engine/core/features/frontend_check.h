#pragma once
// One check of the front-end settings a model file gives ("stt.frontend.*"), run by every family
// at load: a setting with which no run could compute features is refused there with status 4
// and the setting's key, instead of loading and then failing every run.

#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>

namespace transcribe {

struct FrontendSettings {
  std::int32_t sample_rate = 0;
  std::int32_t num_mels = 0;
  // The FFT length, which is also the frame length, unless the front end derives the FFT from
  // win_length (the fbank front ends): then n_fft is not looked at and win_length is the frame.
  std::int32_t n_fft = 0;
  bool fft_from_window = false;
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  // Whether f_min and f_max place the filterbank (they are not used when the file has its own).
  bool uses_frequency_limits = false;
  float f_min = 0.0f;
  float f_max = 0.0f;
  // Frame stacking of the low-frame-rate front ends; 1 and 1 stack nothing.
  std::int32_t lfr_m = 1;
  std::int32_t lfr_n = 1;
};

// The settings of a log-mel front end built from `config`.
FrontendSettings transcribe_mel_frontend_settings(const MelFrontendConfig& config);

// TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after one error line
// "<label>: front-end setting \"stt.frontend.<name>\" is <value>; it must be <rule>".
transcribe_status transcribe_check_frontend(const FrontendSettings& settings, const char* label);

}  // namespace transcribe
