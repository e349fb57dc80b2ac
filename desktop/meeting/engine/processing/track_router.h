#pragma once
// One captured meeting track to text for the final transcript, with the engine the meeting
// resolved to: Nemotron through the speech engine, or the whisper command-line tool in the
// track's detected language. A track longer than the chunk length is transcribed chunk by chunk
// (whisper chunks already done by an earlier attempt are reused) and stitched back together in
// track time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/processing/asr_segment.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/nemotron_track_transcriber.h"
#include "desktop/meeting/engine/processing/track_conditioning.h"
#include "desktop/meeting/engine/processing/track_progress.h"
#include "desktop/meeting/engine/processing/whisper_cli_runner.h"
#include "desktop/meeting/model/track_output_paths.h"
#include "desktop/meeting/model/track_report.h"
#include "desktop/meeting/model/transcript_segment.h"
#include "support/base/result.h"

namespace hesk::meeting {

// Every whisper run of the final pass, whole track or chunk, gets this long.
inline constexpr auto kFinalPassTimeout = std::chrono::seconds(900);
// The chunk length knob (TOLVANE_MEETING_FINAL_ASR_CHUNK_SECS) and its bounds.
inline constexpr std::uint64_t kDefaultFinalChunkSecs = 300;
inline constexpr std::uint64_t kMinFinalChunkSecs = 60;
inline constexpr std::uint64_t kMaxFinalChunkSecs = 900;

struct TrackRouterDeps {
  // The clock, and the plain conditioning of the whisper runs.
  WhisperRunnerDeps whisper;
  // The conditioning of Nemotron input, which masks everything but detected speech.
  TrackConditioningDeps nemotron_conditioning;
  std::shared_ptr<NemotronTrackTranscriber> nemotron;
};

// The chunk length: the knob (300 s when unset, 0 or unparsable), kept within 60..900 s.
std::uint64_t final_asr_chunk_ms();

support::Result<TrackAsrResult> transcribe_meeting_track(const TrackSummary& track, const TrackOutputPaths& outputs,
                                                         const MeetingAsrEngine& engine, bool system_track,
                                                         const std::optional<MeetingJobContext>& context,
                                                         const JobProgressContext& progress,
                                                         const TrackRouterDeps& deps);

// One track or chunk through Nemotron as a single piece over its whole length.
support::Result<TrackAsrResult> nemotron_transcribe_track(const TrackSummary& track,
                                                          const std::optional<MeetingJobContext>& context,
                                                          const TrackRouterDeps& deps);

// The result's pieces (or its whole text over the track) as labelled segments, without blank or
// degenerate texts.
std::vector<MeetingTranscriptSegment> to_transcript_segments(const TrackAsrResult& result, std::string_view source,
                                                             std::string_view speaker_id, std::string_view speaker_name,
                                                             std::uint64_t duration_ms);

}  // namespace hesk::meeting
