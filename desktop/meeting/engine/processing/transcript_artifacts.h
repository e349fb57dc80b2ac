#pragma once
// The transcript artifact and the speaker labels by capture track that a finished job leaves
// beside the meeting's audio, and the status records the job uses when it skips the clean-up or
// the final speaker labelling.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/model/engine_substates.h"
#include "desktop/meeting/model/track_report.h"
#include "desktop/meeting/model/transcript_segment.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// What the job hands the writer; every member is written, absent ones as null.
struct TranscriptArtifactInput {
  std::filesystem::path transcript_json_path;
  TrackSummary audio;
  std::string status;  // "completed", "failed", "skipped_empty_audio" or "skipped_missing_local_model"
  std::optional<MeetingAsrEngine> engine;
  std::string language;
  std::string transcript;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> cleaned_transcript;
  CleanupState cleanup;
  std::vector<MeetingTranscriptSegment> segments;
  std::vector<std::filesystem::path> source_wavs;
  std::optional<std::string> error;
};

// Whether a transcript file (JSON or text) holds words that nothing may replace with none or
// remove: a text, a segment, or content that is not a JSON record at all. A missing or blank
// file, or a record of ours with neither text nor segments, holds none; a file that cannot be
// read counts as holding some, since what it holds is unknown.
bool holds_transcript_words(const std::filesystem::path& path);

// Writes the transcript file and, when its name ends in ".transcript.json", the diarization file
// beside it, each whole and on its own: a failure is logged and the other file still written.
void write_transcript_artifacts(TranscriptArtifactInput input, const support::Clock& clock);

// "{stem}.diarization.json" beside a "{stem}.transcript.json"; none for another name.
std::optional<std::filesystem::path> diarization_path_for(const std::filesystem::path& transcript_json_path);

// The final diarization and final transcript paths ("{stem}.diarization.final.json",
// "{stem}.transcript.final.json") of a "{stem}.transcript.json"; none for another name.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> final_artifact_paths(
    const std::filesystem::path& transcript_json_path);

// A clean-up that did not run: the status and why, nothing else.
CleanupState skipped_cleanup_status(std::string_view status, std::string_view error);

// A final speaker labelling that did not run ("skipped_no_transcript"), with its would-be paths.
DiarizationState skipped_final_diarization_status(
    std::string_view error, const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& paths);

}  // namespace hesk::meeting
