#pragma once
// One run of a queued meeting job, from the tracks to the finished transcript: the cancel checks
// between stages, the resume from a transcript an interrupted run already completed, the speech
// engine, the live transcript or the full transcription, the second pass, the clean-up and
// transliteration, the artifacts, the state file and the automatic summary. Only this run
// decides, from a transcription error, whether another attempt is worth it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/engine/job_queue.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/processing/dual_track_transcription.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/live_transcript_reuse.h"
#include "desktop/meeting/engine/processing/meeting_job_outcome.h"
#include "desktop/meeting/engine/processing/track_router.h"
#include "desktop/meeting/engine/transcription_request.h"
#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/model/engine_substates.h"
#include "support/base/result.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kUserCancelledReason = "processing cancelled by user";
inline constexpr std::string_view kFilesDeletedReason = "meeting files were deleted during processing";
inline constexpr std::string_view kEmptyTracksError = "meeting WAV tracks are empty; skipping transcription";
// A status update that may not go on with a record a panicking holder left half-written.
inline constexpr std::string_view kStatusLockPoisoned = "meeting engine lock poisoned";

using MeetingTranscribeFn = std::function<support::Result<MeetingAsrOutcome>(
    const MeetingTranscriptionRequest&, const MeetingAsrEngine&, const MeetingJobContext&,
    std::function<void(TranscriptionProgress)>)>;

// What a job reaches outside itself.
struct MeetingJobServices {
  // State file and artifact times, the clean-up's latency.
  std::shared_ptr<support::Clock> clock = support::real_clock();
  // Where the speech engine and the second pass's model are looked for.
  MeetingAsrSources asr;
  // Empty: resolve_meeting_asr_engine over `asr`.
  std::function<support::Result<MeetingAsrEngine>(const MeetingAsrSources&)> resolve_engine;
  // The whisper tool and Nemotron, for the full transcription and the second pass.
  TrackRouterDeps router;
  LiveReuseDeps live;
  // The clean-up, transliteration and summary calls; their environment names the provider.
  MeetingLlmServices llm;
  // For the device id of the telemetry the worker finalises; null: the system's folders.
  std::shared_ptr<const core::FolderProvider> folders;
  // Empty: transcribe_dual_track over `router`.
  MeetingTranscribeFn transcribe;
};

// The folder of the plan's transcript text file; none when the path has no parent.
std::optional<std::filesystem::path> plan_meeting_folder(const MeetingTranscriptionRequest& plan);

MeetingJobOutcome run_meeting_job(const std::string& meeting_id, const MeetingTranscriptionRequest& plan,
                                  support::Mutex<TranscriptionState>& status, bool final_attempt,
                                  const std::shared_ptr<MeetingJobQueue>& queue, const MeetingJobServices& services);

// Cancelled when the user cancelled the meeting (its state file then says so) or its folder is
// gone; none to go on.
std::optional<MeetingJobOutcome> check_job_cancelled(std::string_view meeting_id, MeetingJobQueue& queue,
                                                     const std::optional<std::filesystem::path>& meeting_folder,
                                                     const support::Clock& clock);

// Records the finished transcript, the phase and the work files' removal, and makes the summary
// unless one exists or the knob is off. Always Completed.
MeetingJobOutcome finish_transcribed_meeting(support::Mutex<TranscriptionState>& status,
                                             const std::optional<std::filesystem::path>& meeting_folder,
                                             const std::string& raw, const std::optional<std::string>& cleaned,
                                             const CleanupState& cleanup, std::uint64_t latency_ms,
                                             const MeetingJobServices& services);

}  // namespace hesk::meeting
