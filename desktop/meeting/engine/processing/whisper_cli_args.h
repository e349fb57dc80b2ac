#pragma once
// The whisper command-line tool's arguments for one track.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/model/track_output_paths.h"

namespace hesk::meeting {

// The shortest decimal that reads back as the same 32-bit value, without exponent ("0.75", "3").
std::string format_cli_float(float value);

// Reads the translation knob of the track's side at every call.
std::vector<std::string> whisper_cli_arguments(const MeetingWhisperConfig& config,
                                               const std::filesystem::path& conditioned_wav,
                                               const TrackOutputPaths& outputs, bool system_track);

}  // namespace hesk::meeting
