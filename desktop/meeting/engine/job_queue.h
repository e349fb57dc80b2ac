#pragma once
// The transcription job queue the engine state holds and the job worker drains: waiting jobs in
// arrival order, the meeting being run, the cancel requests and whether a worker thread exists,
// all behind one lock, the wake-up the worker sleeps on and the exit flag beside them. The
// operations on it live with the job processing code.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "desktop/meeting/engine/transcription_request.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/sync/condition.h"
#include "support/sync/mutex.h"

namespace hesk::meeting {

struct TranscriptionJob {
  // The name of the folder holding the request's transcript text file; empty when it has none
  // or the name is not UTF-8.
  std::string meeting_id;
  // Owned by the job alone, so a queued job moves without copying its request (the job's plan,
  // as the processing code calls it).
  std::unique_ptr<MeetingTranscriptionRequest> request;
  // Wall-clock milliseconds before which the job must not run; 0 for a new job.
  std::uint64_t not_before_ms = 0;
  // Runs already made; 0 for a new job.
  std::uint32_t attempt = 0;
};

struct MeetingJobQueueState {
  std::deque<TranscriptionJob> jobs;   // retries go to the back
  std::optional<std::string> running;  // the meeting id of the job being run
  std::set<std::string> cancel_requests;
  bool worker_running = false;  // a worker thread exists
  // The error of each meeting whose last job failed for good, until it is queued again: the
  // state file that should say so may not have been written (a full disk).
  std::map<std::string, std::string> failures;
};

// A live transcript worker that did not answer its stop in time: it may still write `live_dir`
// until `ended` delivers or closes, and is joined at the next session start or at exit. Kept
// here so the job, which reads that folder, can tell.
struct LingeringLiveWorker {
  std::filesystem::path live_dir;
  support::Receiver<std::monostate> ended;
  support::ThreadHandle thread;
  bool ended_seen = false;
};

struct MeetingJobQueue {
  support::Mutex<MeetingJobQueueState> state;
  support::Mutex<std::vector<LingeringLiveWorker>> lingering_live_workers;
  // Wakes the worker (and the exit's wait) after a change to `state` or `shutdown`.
  support::Condition wake;
  // Set once when the program exits, never cleared; read without the lock by a running job.
  std::atomic<bool> shutdown{false};
};

}  // namespace hesk::meeting
