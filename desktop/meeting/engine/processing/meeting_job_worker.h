#pragma once
// The body of the thread "meeting-job-worker": takes the queue's jobs one at a time when they are
// due, runs each inside a guard that turns a panic into a failed job, tries a transient failure
// again after 2 s and then 4 s, finalises the meeting's telemetry once the job is done, and
// returns only when the program shuts down.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/engine/job_queue.h"
#include "desktop/meeting/engine/processing/meeting_job_outcome.h"
#include "desktop/meeting/engine/processing/meeting_job_run.h"
#include "desktop/meeting/engine/transcription_request.h"
#include "desktop/meeting/model/engine_substates.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// The run a job gets: at most three, the last one told it is final.
inline constexpr std::uint32_t kFinalJobAttempt = 2;
inline constexpr std::uint64_t kRetryBaseDelayMs = 2000;
inline constexpr std::uint64_t kRetryMaxDelayMs = 30000;
// An idle worker looks at the queue at least this often, and a due-soon job no more often than
// the shorter bound.
inline constexpr std::uint64_t kIdleWaitMs = 3'600'000;
inline constexpr std::uint64_t kShortestWaitMs = 50;
inline constexpr std::string_view kJobPanickedError = "transcription job panicked";

using MeetingJobRunner = std::function<MeetingJobOutcome(
    const std::string& meeting_id, const MeetingTranscriptionRequest& plan, support::Mutex<TranscriptionState>& status,
    bool final_attempt, const std::shared_ptr<MeetingJobQueue>& queue)>;

struct MeetingJobWorkerServices {
  // Due times, waits and retry times.
  std::shared_ptr<support::Clock> clock = support::real_clock();
  MeetingJobRunner run;
  // For the device id of the telemetry session; null: the system's folders.
  std::shared_ptr<const core::FolderProvider> folders;
};

// The worker over run_meeting_job with these services.
MeetingJobWorkerServices job_worker_services(MeetingJobServices services);

// The wait before run `attempt` + 2, after run `attempt` + 1 failed: 2000 ms doubled per attempt,
// at most 30 s.
std::uint64_t retry_backoff_ms(std::uint32_t attempt);

// Clears the queue's worker flag as it returns.
void meeting_job_worker(const std::shared_ptr<MeetingJobQueue>& queue,
                        const std::shared_ptr<support::Mutex<TranscriptionState>>& status,
                        const MeetingJobWorkerServices& services);

}  // namespace hesk::meeting
