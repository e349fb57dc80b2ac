#pragma once
// What the transcription job is asked to do for one stopped meeting: the merge builds it, the
// re-transcription set-up and the start-up recovery too, the job queue carries it and the
// transcription reads it without changing it.
//
// The processing code knows this record as the meeting's transcription plan (`MeetingAsrPlan`),
// with the fields `mic` (here `mic_track`) and `system` (here `system_track`); the other names
// are shared.

#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/meeting/model/track_output_paths.h"
#include "desktop/meeting/model/track_report.h"

namespace hesk::meeting {

struct MeetingTranscriptionRequest {
  // The microphone track, or the only track of a single-WAV request.
  TrackSummary mic_track;
  // The audio to transcribe: the merged track, or a copy of the only track.
  TrackSummary audio;
  // Where the transcription writes; their folder is the meeting folder, its name the meeting id.
  TrackOutputPaths output_paths;
  // The captured WAVs the audio came from: the microphone track, then the system track when
  // merged; the one WAV otherwise.
  std::vector<std::filesystem::path> source_wavs;
  // Present only after a completed merge; its absence makes the request a single-WAV one.
  std::optional<TrackSummary> system_track;
  // "meeting.source-activity.json"; present only after a completed merge.
  std::optional<std::filesystem::path> source_activity_path;
  // Whether the job may finish from the live transcript instead of transcribing again.
  bool allow_live_reuse = true;

  bool operator==(const MeetingTranscriptionRequest&) const = default;
};

}  // namespace hesk::meeting
