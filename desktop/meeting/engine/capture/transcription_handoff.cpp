/*
 * Puts a stopped meeting into the shared job queue and tells what a meeting folder already holds.
 * An enqueue first sees to a worker thread, then decides under the queue's lock whether the job is
 * new, and wakes the worker only if it is. Queue and status reach the worker as shared pointers,
 * because its thread is never joined. Separately, a process-wide list gathers the ids of removed
 * folders until a caller takes them.
 */
#include "desktop/meeting/engine/capture/transcription_handoff.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/model/file_text.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/base/text.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

constexpr std::string_view kEngineMadeIdPrefix = "local-";

// A path ending in a separator has an empty file name, so "a/m1/" gives none while "a/m1" gives
// "m1".
std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !support::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool final_transcript_counts(const std::filesystem::path& path, FinalTranscriptCheck check) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  if (check == FinalTranscriptCheck::Present) return true;
  std::optional<std::string> text = read_file_text(path);
  return text && final_transcript_text_counts(*text);
}

support::Mutex<std::vector<std::string>>& discarded_meeting_ids() {
  static support::Mutex<std::vector<std::string>> ids;
  return ids;
}

// Before the decision, so a worker exists for whatever the queue holds; a failed start leaves
// the flag clear for the next enqueue to try again.
void ensure_worker(MeetingEngineState& state, const MeetingJobWorkerLaunch& worker) {
  {
    // The flag is tested and set under one lock, so two enqueues at the same moment cannot both
    // start a worker.
    auto queue = lock_or_recover(state.job_queue->state);
    if (queue->worker_running) return;
    queue->worker_running = true;
  }
  // The thread gets its own shares of queue and status, as it may outlive this call and must not
  // refer to `state`.
  std::shared_ptr<MeetingJobQueue> job_queue = state.job_queue;
  std::shared_ptr<support::Mutex<TranscriptionState>> status = state.transcription;
  support::Result<void> started =
      worker.spawn("meeting-job-worker", [body = worker.body, job_queue, status] { body(job_queue, status); });
  if (started) return;
  support::log::error(kMeetingEngineLog, "[meeting_engine] failed to spawn meeting job worker",
                      {{"error", started.error()}});
  auto queue = lock_or_recover(state.job_queue->state);
  queue->worker_running = false;
}

}  // namespace

std::string_view enqueue_outcome_name(EnqueueOutcome outcome) {
  switch (outcome) {
    case EnqueueOutcome::Enqueued: return "Enqueued";
    case EnqueueOutcome::AlreadyQueued: return "AlreadyQueued";
    case EnqueueOutcome::AlreadyRunning: return "AlreadyRunning";
  }
  return "Enqueued";
}

std::string meeting_id_of(const MeetingTranscriptionRequest& request) {
  return utf8_file_name(request.output_paths.transcript_txt.parent_path()).value_or("");
}

support::Result<void> spawn_detached_thread(std::string name, std::function<void()> run) {
  // A refused start arrives as a Panic; turning it into a result lets ensure_worker log it and
  // take its flag back.
  try {
    support::ThreadHandle handle = support::spawn_thread(std::move(name), std::move(run));
    (void)handle;  // dropped unjoined: the thread runs on to its end
    return {};
  } catch (const support::Panic& refused) {
    return std::unexpected(std::string(refused.what()));
  }
}

EnqueueOutcome enqueue_meeting_transcription(MeetingEngineState& state, MeetingTranscriptionRequest request,
                                             const MeetingJobWorkerLaunch& worker) {
  ensure_worker(state, worker);
  // Braced members are initialised left to right, so the id is read before the request is moved
  // away; the other order would read a moved-from request.
  TranscriptionJob job{meeting_id_of(request), std::make_unique<MeetingTranscriptionRequest>(std::move(request)), 0, 0};
  EnqueueOutcome outcome = EnqueueOutcome::Enqueued;
  {
    auto queue = lock_or_recover(state.job_queue->state);
    // Comparing and queueing share one hold of the lock, so an id cannot be queued twice. Requests
    // without a usable folder name have the id "" and therefore coalesce with each other.
    if (queue->running && *queue->running == job.meeting_id) {
      outcome = EnqueueOutcome::AlreadyRunning;
    } else if (std::any_of(queue->jobs.begin(), queue->jobs.end(),
                           [&](const TranscriptionJob& queued) { return queued.meeting_id == job.meeting_id; })) {
      outcome = EnqueueOutcome::AlreadyQueued;
    } else {
      // A cancel request or failure left from an earlier run of this meeting is removed before the
      // job becomes visible, so it cannot be taken as meant for the new one.
      queue->cancel_requests.erase(job.meeting_id);
      queue->failures.erase(job.meeting_id);
      queue->jobs.push_back(std::move(job));
    }
  }
  if (outcome == EnqueueOutcome::Enqueued) {
    state.job_queue->wake.notify_one();
  } else {
    support::log::info(kMeetingEngineLog, "[meeting_engine] transcription enqueue coalesced (already queued/running)",
                       {{"outcome", std::string(enqueue_outcome_name(outcome))}});
  }
  return outcome;
}

bool meeting_has_completed_transcript(const std::filesystem::path& folder, FinalTranscriptCheck final_check) {
  if (final_transcript_counts(folder / "meeting.transcript.final.json", final_check)) return true;
  std::optional<std::string> text = read_file_text(folder / "meeting.transcript.json");
  return text && transcript_text_is_completed(*text);
}

bool final_transcript_text_counts(std::string_view text) {
  auto value = support::json::Value::parse(text, support::json::Duplicates::keep_last);
  return value && value->is_object();
}

bool transcript_text_is_completed(std::string_view text) {
  // With a repeated key the last value decides:
  // {"status":"failed","status":"completed","transcript":"hi"} is completed.
  auto value = support::json::Value::parse(text, support::json::Duplicates::keep_last);
  if (!value || !value->is_object()) return false;
  const support::json::Value* status = value->find("status");
  const support::json::Value* transcript = value->find("transcript");
  if (!status || !transcript) return false;
  std::optional<std::string_view> status_text = status->as_string();
  std::optional<std::string_view> transcript_text = transcript->as_string();
  return status_text && *status_text == "completed" && transcript_text && !support::trim(*transcript_text).empty();
}

void remember_removed_meeting_id(const std::filesystem::path& folder) {
  std::optional<std::string> name = utf8_file_name(folder);
  if (!name || name->starts_with(kEngineMadeIdPrefix)) return;
  auto ids = discarded_meeting_ids().lock();
  // On a poisoned list the id is not kept, whereas take_discarded_meeting_ids recovers the lock
  // and still hands out what is there.
  if (ids.poisoned()) return;
  if (std::find(ids->begin(), ids->end(), *name) == ids->end()) ids->push_back(std::move(*name));
}

std::vector<std::string> take_discarded_meeting_ids() {
  auto ids = discarded_meeting_ids().lock_recover("[meeting_engine] discarded meeting list lock poisoned");
  // Read and emptied under one lock, so an id added meanwhile is either in this answer or waits
  // for the next.
  return std::exchange(*ids, {});
}

}  // namespace hesk::meeting
