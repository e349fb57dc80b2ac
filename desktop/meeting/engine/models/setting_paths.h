#pragma once
// Path-valued meeting knobs. "~" alone and a leading "~/" stand for HOME; no other form of "~" is
// expanded (a leading "~\" is an ordinary relative name). An absolute value is the one candidate.
// A relative value is tried in the working folder, then beside the program.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/models/asr_sources.h"

namespace hesk::meeting {

enum class RelativePathBase {
  WorkingThenProgramFolder,
  ProgramFolderOnly,  // for values that name a program to run
};

// The candidates a trimmed knob value stands for, in the order they are tried. Candidates whose
// base folder cannot be determined are left out.
std::vector<std::filesystem::path> expand_setting_path(
    std::string_view value, const MeetingAsrSources& sources,
    RelativePathBase base = RelativePathBase::WorkingThenProgramFolder);

// The knob (stored value, else environment) expanded: the first candidate that is a regular file,
// respectively an existing folder. None when the knob is unset or blank or nothing matches.
std::optional<std::filesystem::path> meeting_setting_file_path(std::string_view key, const MeetingAsrSources& sources);
std::optional<std::filesystem::path> meeting_setting_dir_path(std::string_view key, const MeetingAsrSources& sources);

}  // namespace hesk::meeting
