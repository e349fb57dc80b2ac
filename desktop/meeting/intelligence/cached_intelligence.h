#pragma once
// Minutes already on disk: the record the minutes step wrote, or minutes that other tools left in
// the meeting folder, read without any model call; and the meeting's plain transcript text.
// Both read on every call, hold nothing and write nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/meeting/model/intelligence_result.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The first candidate of the folder that is a file holding an object or an array decides:
// "meeting.ai.json", "meeting.mom.json", then "latest.meeting-ai.json" and "summary.json" in
// "meeting-ai-manual". A candidate that is missing, a folder, a JSON scalar, or an object of
// neither the native nor the wrapper form is passed over. None when no candidate decides. Every
// error names the candidate's full path: "failed to read cached meeting intelligence {path}: {}",
// "failed to parse cached meeting intelligence {path}: {}" or
// "failed to load cached meeting intelligence {path}: {}".
support::Result<std::optional<MeetingIntelligenceResult>> load_cached_meeting_intelligence(
    const std::filesystem::path& meeting_folder);

// The trimmed text of the first of "meeting.transcript.final.txt", "meeting.transcript.txt" and
// "mic.transcript.txt" that reads as UTF-8 and is not blank; unreadable files count as missing.
std::optional<std::string> load_meeting_transcript_text(const std::filesystem::path& meeting_folder);
// The same file's whole content, white space around it kept.
std::optional<std::string> load_meeting_transcript_file(const std::filesystem::path& meeting_folder);

}  // namespace hesk::meeting
