#pragma once
// Where the whisper model and the Silero voice-activity model are found, for meetings and for
// on-device dictation alike.
//
// Whisper model: a file named by TOLVANE_WHISPER_CPP_MODEL (else WHISPER_CPP_MODEL) is used only
// when it carries a catalog name and is a valid model file; otherwise the first catalog model in
// the folder TOLVANE_WHISPER_CPP_MODEL_DIR (else WHISPER_CPP_MODEL_DIR) names, then in the app-data
// models folder.
//
// Silero model: a valid VAD file named by TOLVANE_MEETING_VAD_MODEL (else
// TOLVANE_WHISPER_VAD_MODEL), whatever its name; otherwise the newest "ggml-silero*.bin" beside
// the whisper model, in the app-data models folder, then in the folders shipped with the program.

#include <filesystem>
#include <optional>

#include "desktop/meeting/engine/models/asr_sources.h"

namespace hesk::meeting {

std::optional<std::filesystem::path> resolve_whisper_model_path(const MeetingAsrSources& sources);
std::optional<std::filesystem::path> resolve_silero_vad_model(const MeetingAsrSources& sources);

// TOLVANE_MEETING_VAD, on unless turned off.
bool meeting_vad_enabled();
bool silero_vad_installed(const MeetingAsrSources& sources);

}  // namespace hesk::meeting
