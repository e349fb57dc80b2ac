#pragma once
// Reads back what processing left in the meeting folders: the transcript, segments and audio of
// one meeting (or of the newest that has any), and the word count of a folder's text transcript.
// Only reads; never writes or creates a file.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/engine/library/cached_artifacts.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The transcript files a meeting folder may hold, in the order the scan looks at them.
inline constexpr std::array<std::string_view, 5> kTranscriptJsonNames = {
    "meeting.transcript.final.json", "meeting.transcript.json", "meeting.merged.transcript.json", "mic.transcript.json",
    "system.transcript.json"};
inline constexpr std::array<std::string_view, 5> kTranscriptTextNames = {
    "meeting.transcript.final.txt", "meeting.transcript.txt", "meeting.merged.transcript.txt", "mic.transcript.txt",
    "system.transcript.txt"};

// True when the last component of `path`, as UTF-8, equals `name` byte for byte; false when the
// path has none or it is not valid UTF-8.
bool file_name_equals(const std::filesystem::path& path, std::string_view name);

// "final" for a file name holding ".final.", else "merged" for ".merged.", else "track" for one
// beginning "mic." or "system.", else "raw" (also for a name that is not UTF-8).
std::string transcript_source_label(const std::filesystem::path& path);

// The cached artifacts of the first candidate of meeting_dirs_in_use that has a transcript or
// audio (only a folder named exactly `meeting_id` when one is given); none when no candidate
// has. An empty audio file, or a WAV of its header alone, counts as none. Audio hints of a
// transcript file are followed only inside the meetings folder. The front end's artifact
// command also knows this as load_cached_meeting_artifacts over the candidate_meeting_dirs.
// Errors, which end the scan:
//   "meeting folder is a link, not a folder: {id}" (the folder `meeting_id` names is a link)
//   "failed to read cached meeting transcript {path}: {cause}"
//   "failed to parse cached meeting transcript {path}: {cause}"
support::Result<std::optional<MeetingCachedArtifacts>> scan_local_meetings(MeetingEngineState& state,
                                                                           const core::FolderProvider& folders,
                                                                           std::optional<std::string_view> meeting_id);

// The words of the first of "meeting.transcript.final.txt", "meeting.transcript.txt" and
// "mic.transcript.txt" that has any; 0 when none has. Unreadable files count as empty.
std::size_t has_transcript_text(const std::filesystem::path& meeting_folder);

}  // namespace hesk::meeting
