#pragma once
// Where the whisper command-line tool is looked for. The program runs what it finds on the user's
// recordings, so the tool is taken only from places the user controls: the environment variables
// TOLVANE_WHISPER_CPP_BIN and WHISPER_CPP_BIN (a value stored in the meeting settings, which a
// page can change, is ignored), "whisper-cli" beside the program or in a "debug" or "release"
// folder of it or of a folder above it, then "whisper-cli" on PATH. Every candidate must be a
// regular executable file that only the user or root could have put or changed there; each one
// refused is logged with the reason and the search goes on.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/meeting/engine/models/asr_sources.h"

namespace hesk::meeting {

inline constexpr std::array<std::string_view, 2> kWhisperToolKnobs{"TOLVANE_WHISPER_CPP_BIN", "WHISPER_CPP_BIN"};
inline constexpr std::string_view kWhisperToolName = "whisper-cli";
// The program's folder and the folders above it, nearest first.
inline constexpr std::size_t kWhisperToolSearchFolders = 8;

std::optional<std::filesystem::path> find_whisper_tool(const MeetingAsrSources& sources);

}  // namespace hesk::meeting
