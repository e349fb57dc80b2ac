/*
 * Works through the queue's meeting jobs one at a time on the calling thread until shutdown. Each
 * turn takes a due job under the queue lock, lets the lock go for the long run, and takes it again
 * to settle the outcome, so other threads can queue or cancel jobs meanwhile. Settling either
 * drops the job, records its failure text or puts it back with a later due time. Due times are
 * wall-clock milliseconds, while the sleep between jobs runs to a steady-clock deadline.
 */
#include "desktop/meeting/engine/processing/meeting_job_worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "core/paths/system_folder_provider.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/base/catch_all.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

// Must stay the same test as the search in next_due_job; otherwise the wait could end for a job
// the next turn does not take.
bool has_due_job(const MeetingJobQueueState& state, std::uint64_t now_ms) {
  return std::any_of(state.jobs.begin(), state.jobs.end(),
                     [&](const TranscriptionJob& job) { return job.not_before_ms <= now_ms; });
}

// How long to sleep when nothing is due: until the earliest job is, within the bounds.
std::uint64_t idle_wait_ms(const MeetingJobQueueState& state, std::uint64_t now_ms) {
  // The result is a wait length, not a time. A job due in 10 ms gives 50, one due in 5000 ms gives
  // 5000, and an empty queue gives the full hour.
  if (state.jobs.empty()) return kIdleWaitMs;
  std::uint64_t soonest = kIdleWaitMs;
  for (const TranscriptionJob& job : state.jobs) {
    soonest = std::min(soonest, job.not_before_ms > now_ms ? job.not_before_ms - now_ms : 0);
  }
  return std::clamp(soonest, kShortestWaitMs, kIdleWaitMs);
}

// The worker asks only after ruling out Retry, so the default stands for Failed here.
std::string_view telemetry_status(MeetingJobOutcome::Kind kind) {
  switch (kind) {
    case MeetingJobOutcome::Kind::Completed: return "completed";
    case MeetingJobOutcome::Kind::Cancelled: return "cancelled";
    default: return "failed";
  }
}

// The empty optional is the fallback run_catching hands back when the run throws, so an empty
// outcome means a panic and nothing else. Attempts count from 0, which makes attempt 2 the third
// run and the first one told it is final.
MeetingJobOutcome run_guarded(const TranscriptionJob& job, support::Mutex<TranscriptionState>& status,
                              const std::shared_ptr<MeetingJobQueue>& queue, const MeetingJobWorkerServices& services) {
  std::optional<MeetingJobOutcome> outcome = support::run_catching(std::optional<MeetingJobOutcome>{}, [&] {
    return std::optional(services.run(job.meeting_id, *job.request, status, job.attempt >= kFinalJobAttempt, queue));
  });
  if (outcome) return std::move(*outcome);
  support::log::error(kMeetingEngineLog, "[meeting_engine] transcription job panicked; marking failed",
                      {{"meeting_id", job.meeting_id}});
  return MeetingJobOutcome::failed(std::string(kJobPanickedError));
}

// Takes the first due job out of the queue, or waits (the lock let go meanwhile) until one may
// be due. None after a wait, or at shutdown.
std::optional<TranscriptionJob> next_due_job(MeetingJobQueue& queue, support::MutexGuard<MeetingJobQueueState>& state,
                                             support::Clock& clock) {
  // The first due job in queue order wins, not the one due longest. A retried job goes to the
  // back, so jobs already waiting and due run before it.
  const std::uint64_t now_ms = now_unix_ms(clock);
  auto due = std::find_if(state->jobs.begin(), state->jobs.end(),
                          [&](const TranscriptionJob& job) { return job.not_before_ms <= now_ms; });
  if (due != state->jobs.end()) {
    TranscriptionJob job = std::move(*due);
    state->jobs.erase(due);
    return job;
  }
  const support::SteadyTime deadline = clock.now() + std::chrono::milliseconds(idle_wait_ms(*state, now_ms));
  // The condition reads the clock again on each check, so a job queued during the sleep ends it
  // early if it is already due. The job is not taken here: the caller starts a new turn, which
  // looks at the shutdown flag first.
  queue.wake.wait_until(state, clock, deadline, [&](const MeetingJobQueueState& s) {
    return queue.shutdown.load() || has_due_job(s, now_unix_ms(clock));
  });
  return std::nullopt;
}

// The caller holds the queue lock. There is no attempt limit in here: the three runs hold only as
// long as the runner does not answer Retry when told the attempt is final.
void settle_outcome(MeetingJobQueueState& state, TranscriptionJob job, const MeetingJobOutcome& outcome,
                    const MeetingJobQueue& queue, const support::Clock& clock) {
  state.running.reset();
  const std::string& id = job.meeting_id;
  switch (outcome.kind) {
    case MeetingJobOutcome::Kind::Cancelled:
      state.cancel_requests.erase(id);
      state.failures.erase(id);
      support::log::info(kMeetingEngineLog, "[meeting_engine] transcription job cancelled",
                         {{"meeting_id", id}, {"reason", outcome.text}});
      return;
    case MeetingJobOutcome::Kind::Retry: {
      if (queue.shutdown.load()) {
        support::log::info(kMeetingEngineLog,
                           "[meeting_engine] transcription retry suppressed because app is shutting down",
                           {{"meeting_id", id}});
        return;
      }
      // Erasing both tests for the request and uses it up, so it cannot linger for a later job of
      // the same meeting.
      if (state.cancel_requests.erase(id) > 0) {
        support::log::info(kMeetingEngineLog,
                           "[meeting_engine] transcription retry suppressed because job was cancelled",
                           {{"meeting_id", id}});
        return;
      }
      const std::uint64_t delay = retry_backoff_ms(job.attempt);
      support::log::warn(kMeetingEngineLog, "[meeting_engine] transcription job failed; scheduling retry",
                         {{"meeting_id", id},
                          {"attempt", std::to_string(job.attempt + 1)},
                          {"backoff_ms", std::to_string(delay)},
                          {"error", outcome.text}});
      // `id` refers into `job`, so the log lines that use it have to come before the move into the
      // queue.
      job.attempt += 1;
      job.not_before_ms = now_unix_ms(clock) + delay;
      state.jobs.push_back(std::move(job));
      return;
    }
    case MeetingJobOutcome::Kind::Completed:
      // A cancel request that arrived too late to stop the run is dropped with the job, and a
      // failure left from an earlier job of this meeting is cleared.
      state.cancel_requests.erase(id);
      state.failures.erase(id);
      return;
    case MeetingJobOutcome::Kind::Failed:
      state.cancel_requests.erase(id);
      state.failures[id] = outcome.text;
      return;
  }
}

}  // namespace

// The clock and folders are copied out before `services` is moved from. The runner holds the rest
// through a shared pointer, so copies of the runner share one set of services and keep it alive.
MeetingJobWorkerServices job_worker_services(MeetingJobServices services) {
  MeetingJobWorkerServices worker;
  worker.clock = services.clock;
  worker.folders = services.folders;
  auto shared = std::make_shared<const MeetingJobServices>(std::move(services));
  worker.run = [shared](const std::string& meeting_id, const MeetingTranscriptionRequest& plan,
                        support::Mutex<TranscriptionState>& status, bool final_attempt,
                        const std::shared_ptr<MeetingJobQueue>& queue) {
    return run_meeting_job(meeting_id, plan, status, final_attempt, queue, *shared);
  };
  return worker;
}

// Attempt 0 gives 2000 ms, 1 gives 4000 and 3 gives 16000; from 4 on the cap of 30000 applies.
std::uint64_t retry_backoff_ms(std::uint32_t attempt) {
  // 2000 << 4 already passes the cap; a larger shift must not wrap round to a short delay.
  if (attempt >= 4) return kRetryMaxDelayMs;
  return std::min(kRetryBaseDelayMs << attempt, kRetryMaxDelayMs);
}

void meeting_job_worker(const std::shared_ptr<MeetingJobQueue>& queue,
                        const std::shared_ptr<support::Mutex<TranscriptionState>>& status,
                        const MeetingJobWorkerServices& services) {
  support::Clock& clock = *services.clock;
  const core::FolderProvider& folders = services.folders ? *services.folders : core::system_folder_provider();
  for (;;) {
    std::optional<TranscriptionJob> job;
    {
      // The shutdown test and the clearing of the worker flag happen under one hold of the lock,
      // so nobody holding it sees a stopped worker still marked as running.
      auto state = lock_or_recover(queue->state);
      if (queue->shutdown.load()) {
        state->worker_running = false;
        return;
      }
      job = next_due_job(*queue, state, clock);
      if (!job) continue;
      // Set under the same hold of the lock that took the job out, so the meeting is at no moment
      // missing from both the queue and `running`.
      state->running = job->meeting_id;
    }

    const MeetingJobOutcome outcome = run_guarded(*job, *status, queue, services);
    // A job that will run again keeps its telemetry open. This comes before settling, so `running`
    // still names the meeting while its folder is being written.
    if (outcome.kind != MeetingJobOutcome::Kind::Retry) {
      if (std::optional<std::filesystem::path> folder = plan_meeting_folder(*job->request)) {
        // Guarded too: a worker ended by its telemetry would leave the queue without a worker.
        (void)support::run_catching(
            [&] { finalize_meeting_telemetry(*folder, telemetry_status(outcome.kind), folders); });
      }
    }
    {
      auto state = lock_or_recover(queue->state);
      settle_outcome(*state, std::move(*job), outcome, *queue, clock);
    }
    // The exit's wait for the running job shares this wake-up, so every waiter is told.
    queue->wake.notify_all();
  }
}

}  // namespace hesk::meeting
