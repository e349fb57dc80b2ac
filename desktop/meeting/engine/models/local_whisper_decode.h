#pragma once
// The decode settings of on-device whisper dictation, taken from the meeting knobs so dictation
// and meetings share one model file, one voice-activity model and one set of decode gates. Unlike
// a meeting, dictation runs without the voice-activity model when none is installed (with a
// warning).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "asr-core/local_asr_config.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kLocalWhisperModelMissingSentence =
    "whisper.cpp model not found; install the local speech model from Settings";

// In the order of the speech worker's dictation settings.
struct LocalWhisperDecodeConfig {
  std::filesystem::path model_path;
  std::string language;
  std::int32_t max_context_tokens = 0;
  std::optional<std::string> prompt;
  bool suppress_non_speech = true;
  bool no_fallback = false;
  std::optional<float> no_speech_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> entropy_threshold;
  std::optional<std::filesystem::path> vad_model;
  float vad_threshold = 0.5f;
  std::int32_t vad_speech_pad_ms = 250;
  std::int32_t vad_min_silence_ms = 100;
  bool romanize = true;

  bool operator==(const LocalWhisperDecodeConfig&) const = default;
};

// Trimmed and ASCII lower-cased; "en" and "english" give "en"; "hi", "hindi", "hinglish" and the
// empty text give "hi"; anything else is passed on as it then stands.
std::string local_whisper_language(std::string_view language);

// Errors: kLocalWhisperModelMissingSentence; "whisper model file is missing or corrupt: {path}".
support::Result<LocalWhisperDecodeConfig> local_whisper_decode_config(const MeetingAsrSources& sources,
                                                                      std::string_view language);

// The same settings in the form the in-process thread and the GPU worker take.
asr_core::DictationLocalAsrConfig dictation_local_asr_config(LocalWhisperDecodeConfig config);

}  // namespace hesk::meeting
