#pragma once
// Which speech recogniser transcribes a meeting, and with which settings: the Nemotron model
// through the speech engine when the speech-setup policy recommends it, otherwise the whisper
// command-line tool with a whisper model, a Silero voice-activity model and the decode knobs of
// the meeting settings. Every call reads the knobs and probes the disk afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/meeting/engine/models/asr_sources.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kNemotronMissingSentence =
    "Meetings use this computer's recommended local model, Nemotron Streaming 3.5 (Q4). Download it from "
    "Settings \u2192 Speech recognition before starting a meeting.";
inline constexpr std::string_view kWhisperToolMissingSentence =
    "whisper.cpp binary not found; set TOLVANE_WHISPER_CPP_BIN or WHISPER_CPP_BIN";
inline constexpr std::string_view kWhisperModelMissingSentence =
    "whisper.cpp model not found; set TOLVANE_WHISPER_CPP_MODEL or WHISPER_CPP_MODEL";
inline constexpr std::string_view kSileroMissingSentence =
    "Silero VAD is required for local meeting transcription but is unavailable. Check your connection, then "
    "start the meeting again.";

inline constexpr std::string_view kNemotronModelLabel = "Nemotron Streaming 3.5 (Q4)";
// Meetings are transcribed as Hindi; the romanisation turns the output into Hinglish.
inline constexpr std::string_view kMeetingLanguage = "hi";

struct MeetingWhisperConfig {
  std::filesystem::path whisper_bin;
  std::filesystem::path model_path;
  std::string language{kMeetingLanguage};
  std::optional<std::string> prompt;
  std::int32_t max_context_tokens = 0;
  bool suppress_non_speech = true;
  bool no_fallback = false;
  std::optional<float> no_speech_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> entropy_threshold;
  std::optional<double> min_segment_confidence;
  std::optional<std::filesystem::path> vad_model;
  float vad_threshold = 0.5f;
  std::int32_t vad_speech_pad_ms = 250;
  std::int32_t vad_min_silence_ms = 100;
  bool romanize = true;

  bool operator==(const MeetingWhisperConfig&) const = default;
};

// The whisper command-line tool with its settings.
struct WhisperCppEngine {
  MeetingWhisperConfig config;
  bool operator==(const WhisperCppEngine&) const = default;
};
// The machine's Nemotron Streaming 3.5 (Q4) model through the speech engine.
struct NemotronEngine {
  bool operator==(const NemotronEngine&) const = default;
};
using MeetingAsrEngine = std::variant<WhisperCppEngine, NemotronEngine>;

// The engine, or the sentence that says why none can run (one of the four above).
support::Result<MeetingAsrEngine> resolve_meeting_asr_engine(const MeetingAsrSources& sources);

// The sentence of a failed resolution; none when an engine resolves.
std::optional<std::string> meeting_asr_unavailable_reason(const MeetingAsrSources& sources);

// The model name telemetry and the session record carry, and the transcript language.
std::string meeting_asr_model_label(const MeetingAsrEngine& engine);
std::string meeting_asr_language(const MeetingAsrEngine& engine);

}  // namespace hesk::meeting
