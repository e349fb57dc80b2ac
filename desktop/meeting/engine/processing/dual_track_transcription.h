#pragma once
// A stopped meeting's plan to one speaker-labelled transcript. A two-track plan transcribes the
// microphone ("You") and the system audio ("Speaker 1") apart, so every segment knows its
// speaker; a silent or failing track does not sink the other; the segments are merged in time,
// cleaned of microphone echo and written as the timeline text. A single-WAV plan is the one
// track's transcript.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/track_router.h"
#include "desktop/meeting/engine/transcription_request.h"
#include "desktop/meeting/model/engine_substates.h"
#include "desktop/meeting/model/transcript_segment.h"
#include "support/base/result.h"

namespace hesk::meeting {

struct MeetingAsrOutcome {
  // The timeline text of a two-track plan; the track's own text for a single WAV.
  std::string transcript;
  TrackSummary audio;
  std::vector<MeetingTranscriptSegment> segments;
  std::vector<std::filesystem::path> source_wavs;
  std::uint64_t latency_ms = 0;

  bool operator==(const MeetingAsrOutcome&) const = default;
};

// Chunks the plan's tracks are expected to take, for the progress total: a track without
// samples or with a peak under the speech floor counts none; the total is at least 1.
std::uint64_t estimated_transcription_chunks(const MeetingTranscriptionRequest& plan);

support::Result<MeetingAsrOutcome> transcribe_dual_track(const MeetingTranscriptionRequest& plan,
                                                         const MeetingAsrEngine& engine,
                                                         const std::optional<MeetingJobContext>& context,
                                                         std::function<void(TranscriptionProgress)> reporter,
                                                         const TrackRouterDeps& deps);

}  // namespace hesk::meeting
