#pragma once
// What the rest of the program does with the transcription job queue besides adding to it:
// cancelling a meeting's jobs, shutting the worker down at exit, the stop test every
// transcription step polls, and the exit's take of what was left.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/job_queue.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// Travels unchanged with every transcription step of one job.
struct MeetingJobContext {
  // Null for work outside the queue (the live transcript), which only `stop_flag` stops.
  std::shared_ptr<MeetingJobQueue> queue;
  std::string meeting_id;
  // When set, the job stops once this folder is gone (the user deleted the meeting).
  std::optional<std::filesystem::path> meeting_dir;
  // When set, the work stops once this is raised.
  std::shared_ptr<const std::atomic<bool>> stop_flag = nullptr;
};

// Sets the exit flag for good and wakes every waiter.
void signal_job_worker_shutdown(MeetingJobQueue& queue);

// Removes the meeting's waiting jobs and asks its running job to stop; true when either applied.
bool dequeue_meeting_jobs(MeetingJobQueue& queue, std::string_view meeting_id);

// Whether an error text is a cancellation ("cancelled" in any case; "canceled" is not).
bool is_cancelled_error(std::string_view error);

// Whether the user asked to stop that meeting's running job.
bool cancel_requested_for(MeetingJobQueue& queue, std::string_view meeting_id);

// True when the job must stop: its stop flag is raised, the program exits, the meeting was cancelled,
// or its folder is gone.
bool job_stop_requested(const MeetingJobContext& context);

// Whether the meeting is running or waiting in the queue.
bool is_meeting_job_active(MeetingJobQueue& queue, std::string_view meeting_id);

// The error of the meeting's last job when it failed for good and the meeting was not queued
// since; the processing status shows it when the state file could not take it.
std::optional<std::string> kept_job_failure(MeetingJobQueue& queue, const std::string& meeting_id);

// For the exit: the running meeting's id (if any), then every waiting one, with the waiting jobs
// taken out of the queue.
std::vector<std::string> take_pending_meeting_ids(MeetingJobQueue& queue);

// For the exit: true once no job runs; waits on `clock` until then or `until`.
bool wait_processing_stopped(MeetingJobQueue& queue, support::Clock& clock, support::SteadyTime until);

}  // namespace hesk::meeting
