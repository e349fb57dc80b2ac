/*
 * Reads and changes the shared job queue, taking its lock for everything in `state`, while the
 * shutdown flag is an atomic read without it. Stopping a running job is cooperative:
 * dequeue_meeting_jobs only records a cancel request, and the job ends when its own steps next
 * poll job_stop_requested. Functions that cancel, drain or shut down notify `wake` after releasing
 * the lock, so a woken waiter can take it at once.
 */
#include "desktop/meeting/engine/processing/job_queue_ops.h"

#include <algorithm>
#include <system_error>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "support/base/text.h"

namespace hesk::meeting {

void signal_job_worker_shutdown(MeetingJobQueue& queue) {
  queue.shutdown.store(true);
  {
    // Taken so a worker that just read the flag under the lock is asleep before the wake.
    auto state = lock_or_recover(queue.state);
  }
  queue.wake.notify_all();
}

bool dequeue_meeting_jobs(MeetingJobQueue& queue, std::string_view meeting_id) {
  bool matched = false;
  {
    auto state = lock_or_recover(queue.state);
    auto& jobs = state->jobs;
    const auto kept_end = std::remove_if(jobs.begin(), jobs.end(),
                                         [&](const TranscriptionJob& job) { return job.meeting_id == meeting_id; });
    // Has to be read before the erase, which invalidates the iterator.
    matched = kept_end != jobs.end();
    jobs.erase(kept_end, jobs.end());
    // The running job is tracked apart from the waiting ones and cannot be erased, so it gets a
    // cancel request instead.
    if (state->running && *state->running == meeting_id) {
      state->cancel_requests.insert(std::string(meeting_id));
      matched = true;
    }
  }
  queue.wake.notify_all();
  return matched;
}

// Searches inside the text, so an error that was given a prefix such as "mic: " on its way up
// still counts as a cancellation.
bool is_cancelled_error(std::string_view error) {
  return support::to_ascii_lower(error).find("cancelled") != std::string::npos;
}

bool cancel_requested_for(MeetingJobQueue& queue, std::string_view meeting_id) {
  auto state = lock_or_recover(queue.state);
  return state->cancel_requests.contains(std::string(meeting_id));
}

// Goes from cheap to costly: the atomics first, then the queue lock inside cancel_requested_for,
// then the disk. Call it without holding the queue lock.
bool job_stop_requested(const MeetingJobContext& context) {
  if (context.stop_flag && context.stop_flag->load()) return true;
  if (context.queue) {
    if (context.queue->shutdown.load()) return true;
    if (cancel_requested_for(*context.queue, context.meeting_id)) return true;
  }
  if (context.meeting_dir) {
    std::error_code ec;
    bool exists = std::filesystem::exists(*context.meeting_dir, ec);
    // A folder that cannot even be looked at is not taken as deleted.
    if (!exists && !ec) return true;
  }
  return false;
}

bool is_meeting_job_active(MeetingJobQueue& queue, std::string_view meeting_id) {
  auto state = lock_or_recover(queue.state);
  if (state->running && *state->running == meeting_id) return true;
  return std::any_of(state->jobs.begin(), state->jobs.end(),
                     [&](const TranscriptionJob& job) { return job.meeting_id == meeting_id; });
}

std::optional<std::string> kept_job_failure(MeetingJobQueue& queue, const std::string& meeting_id) {
  auto state = lock_or_recover(queue.state);
  auto kept = state->failures.find(meeting_id);
  if (kept == state->failures.end()) return std::nullopt;
  return kept->second;
}

std::vector<std::string> take_pending_meeting_ids(MeetingJobQueue& queue) {
  std::vector<std::string> ids;
  {
    auto state = lock_or_recover(queue.state);
    // The running id is only copied; `running` itself stays set, so wait_processing_stopped can
    // still wait for that job.
    if (state->running) ids.push_back(*state->running);
    for (TranscriptionJob& job : state->jobs) ids.push_back(std::move(job.meeting_id));
    state->jobs.clear();
  }
  queue.wake.notify_all();
  return ids;
}

bool wait_processing_stopped(MeetingJobQueue& queue, support::Clock& clock, support::SteadyTime until) {
  auto state = lock_or_recover(queue.state);
  // The predicate is needed because `wake` is also notified for cancellations and shutdown, which
  // do not mean that the running job has ended.
  return queue.wake.wait_until(state, clock, until,
                               [](const MeetingJobQueueState& s) { return !s.running.has_value(); });
}

}  // namespace hesk::meeting
