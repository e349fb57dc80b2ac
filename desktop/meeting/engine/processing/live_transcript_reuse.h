#pragma once
// Finishing a meeting from the transcript the live worker already made during capture, instead
// of transcribing the whole recording again: only when the same model made it and it covers
// enough of the recording. Its weak segments are decoded again, the stretch it did not reach is
// transcribed, microphone echo is removed, and the result has the form of a full transcription.
// Whenever the live files cannot be trusted it gives up, and the job transcribes as usual.

#include <optional>
#include <string_view>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/processing/dual_track_transcription.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/whisper_cli_runner.h"
#include "desktop/meeting/engine/transcription_request.h"

namespace hesk::meeting {

// The default of TOLVANE_MEETING_LIVE_REUSE_MIN_COVERAGE: the share of the recording the live
// transcript must reach.
inline constexpr float kDefaultLiveReuseMinCoverage = 0.85f;
// A shorter stretch after the live transcript's end is left out rather than decoded.
inline constexpr std::uint64_t kLiveReuseMinTailMs = 1500;

struct LiveReuseDeps {
  WhisperRunnerDeps whisper;
  // Where TOLVANE_MEETING_REDECODE_MODEL is looked for.
  MeetingAsrSources sources;
};

// Whether the job should try: a whisper engine, a plan that allows it, TOLVANE_MEETING_LIVE_REUSE
// on (default off) and the job not asked to stop.
bool live_reuse_applies(const MeetingTranscriptionRequest& plan, const MeetingAsrEngine& engine,
                        const std::optional<MeetingJobContext>& context);

// The outcome finished from the "live" folder beside the plan's audio, or none to give up.
// Writes no file of its own. Gives up too while a live worker that outlived its stop may still
// write that folder.
std::optional<MeetingAsrOutcome> finalize_from_live_transcript(const MeetingTranscriptionRequest& plan,
                                                               const MeetingAsrEngine& engine,
                                                               const std::optional<MeetingJobContext>& context,
                                                               std::string_view meeting_id,
                                                               const LiveReuseDeps& deps = {});

}  // namespace hesk::meeting
