/*
 * Checks front-end settings and refuses the first bad one with a log line naming the key, its
 * value and the accepted range. transcribe_mel_frontend_settings copies a log-mel configuration
 * into the common FrontendSettings form, which transcribe_check_frontend then tests. The order
 * matters: the sample rate bounds the frame length, and the frame length bounds the hop.
 */
#include "speech-engine/core/features/frontend_check.h"

#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <string>

namespace transcribe {
namespace {

// Above every audio rate in use; a larger value is a damaged file, not a recording.
constexpr std::int64_t kMaxFrontendRate = 384000;
// The filterbank bound of the log-mel front end (1 GiB of weights).
constexpr std::int64_t kMaxBankWeights = std::int64_t{1} << 28;

// Logs and returns the load error in one call, so that a failed check is a single return
// statement.
transcribe_status refuse_int(const char* label, const char* name, std::int64_t value, const std::string& rule) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: front-end setting \"stt.frontend.%s\" is %lld; it must be %s", label, name,
                 static_cast<long long>(value), rule.c_str());
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status refuse_float(const char* label, const char* name, float value, const std::string& rule) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: front-end setting \"stt.frontend.%s\" is %g; it must be %s", label, name,
                 static_cast<double>(value), rule.c_str());
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

std::string between(std::int64_t low, std::int64_t high, const char* what = nullptr) {
  std::string rule = "from " + std::to_string(low) + " to " + std::to_string(high);
  if (what != nullptr) rule += std::string(" (") + what + ")";
  return rule;
}

}  // namespace

// Fields not assigned here, such as lfr_m, lfr_n and fft_from_window, keep the defaults of
// FrontendSettings.
FrontendSettings transcribe_mel_frontend_settings(const MelFrontendConfig& config) {
  FrontendSettings s;
  s.sample_rate = config.sample_rate;
  s.num_mels = config.num_mels;
  s.n_fft = config.n_fft;
  s.win_length = config.win_length;
  s.hop_length = config.hop_length;
  // A configuration that brings its own filterbank has its frequency limits left unchecked.
  s.uses_frequency_limits = config.mel_filterbank.empty();
  s.f_min = config.f_min;
  s.f_max = config.f_max;
  return s;
}

transcribe_status transcribe_check_frontend(const FrontendSettings& s, const char* label) {
  if (label == nullptr) label = "transcribe";
  if (s.sample_rate < 1 || s.sample_rate > kMaxFrontendRate) {
    return refuse_int(label, "sample_rate", s.sample_rate, between(1, kMaxFrontendRate));
  }
  if (s.num_mels < 1) return refuse_int(label, "num_mels", s.num_mels, "at least 1");
  // A frame holds at most one second of audio; the hop never skips past a whole frame.
  std::int64_t frame = 0;
  // With fft_from_window set, win_length acts as the frame length and n_fft is not looked at.
  if (!s.fft_from_window) {
    if (s.n_fft < 2 || s.n_fft > s.sample_rate) {
      return refuse_int(label, "n_fft", s.n_fft, between(2, s.sample_rate, "one second of audio"));
    }
    // Widened to 64 bits before multiplying, so the product cannot wrap and slip under the bound.
    // An n_fft of 400 has 201 bins, which allows at most 268435456 / 201 = 1335499 bands.
    const std::int64_t weights = std::int64_t{s.num_mels} * (s.n_fft / 2 + 1);
    if (weights > kMaxBankWeights) {
      return refuse_int(label, "num_mels", s.num_mels,
                        "at most " + std::to_string(kMaxBankWeights / (s.n_fft / 2 + 1)) + " for this n_fft");
    }
    if (s.win_length < 1 || s.win_length > s.n_fft) {
      return refuse_int(label, "win_length", s.win_length, between(1, s.n_fft, "n_fft"));
    }
    frame = s.n_fft;
  } else {
    if (s.win_length < 2 || s.win_length > s.sample_rate) {
      return refuse_int(label, "win_length", s.win_length, between(2, s.sample_rate, "one second of audio"));
    }
    frame = s.win_length;
  }
  if (s.hop_length < 1 || s.hop_length > frame) {
    return refuse_int(label, "hop_length", s.hop_length, between(1, frame, "the frame length"));
  }
  if (s.uses_frequency_limits) {
    // The finiteness test is needed for NaN, which compares false with 0 and would otherwise pass.
    if (!std::isfinite(s.f_min) || s.f_min < 0.0f) {
      return refuse_float(label, "f_min", s.f_min, "a finite frequency of 0 Hz or more");
    }
    // Equal limits are refused too, since they would leave an empty band.
    if (!std::isfinite(s.f_max) || !(s.f_max > s.f_min)) {
      return refuse_float(label, "f_max", s.f_max, "a finite frequency above f_min");
    }
  }
  if (s.lfr_m < 1) return refuse_int(label, "lfr_m", s.lfr_m, "at least 1");
  if (s.lfr_n < 1) return refuse_int(label, "lfr_n", s.lfr_n, "at least 1");
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
