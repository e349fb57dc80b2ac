#pragma once
// The whisper decode knobs that meeting transcription and on-device dictation share, so both
// paths decode with one set of gates and one voice-activity model. Unset or unreadable knobs give
// their defaults; a threshold is read only while its gate is on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/meeting/engine/models/asr_sources.h"

namespace hesk::meeting {

struct WhisperDecodeKnobs {
  std::int32_t max_context_tokens = 0;
  std::optional<std::string> prompt;
  bool suppress_non_speech = true;
  bool no_fallback = false;
  std::optional<float> no_speech_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> entropy_threshold;
  bool vad_enabled = true;
  std::optional<std::filesystem::path> vad_model;  // looked for only while the VAD is enabled
  float vad_threshold = 0.5f;
  std::int32_t vad_speech_pad_ms = 250;
  std::int32_t vad_min_silence_ms = 100;
  bool romanize = true;
};

WhisperDecodeKnobs read_whisper_decode_knobs(const MeetingAsrSources& sources);

}  // namespace hesk::meeting
