#pragma once
// The settings of one on-device decode besides the samples: which model, language, decoder
// thresholds, voice-activity detection and romanisation. The GPU worker's requests carry it field
// for field in this order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace asr_core {

// Everything one local decode needs to know besides the samples.
struct DictationLocalAsrConfig {
  std::filesystem::path model;
  std::string language;
  std::int32_t max_context_tokens = 0;
  std::optional<std::string> prompt;
  bool suppress_non_speech = false;
  bool no_fallback = false;
  std::optional<float> no_speech_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> entropy_threshold;
  std::optional<std::filesystem::path> vad_model;
  float vad_threshold = 0.0f;
  std::int32_t vad_speech_pad_ms = 0;
  std::int32_t vad_min_silence_ms = 0;
  bool romanize = false;
};

}  // namespace asr_core
