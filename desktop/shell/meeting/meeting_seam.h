#pragma once
// The shell's way into meeting processing, which sits above it: meeting processing registers its
// implementation as the managed state MeetingProcessing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::shell {

class MeetingProcessing {
 public:
  virtual ~MeetingProcessing() = default;

  // The Groq key the meeting language-model calls use; none clears it.
  virtual void set_meeting_groq_key(std::optional<std::string> key) = 0;

  // Once at start-up, on a thread of its own: prepares the meeting engine's models and storage and
  // requeues meetings whose processing was interrupted.
  virtual void recover_meetings_at_startup() = 0;
  // The live-meeting view's stop: stops the running session and emits "meeting-engine-state" with
  // the status it ends in. Blocking work.
  virtual void handle_meeting_request_stop() = 0;

  // --- what the program's exit asks of meeting capture and processing ---

  // Sets the job queue's shutdown flag and wakes its waiters; the worker takes no further job.
  virtual void signal_job_worker_shutdown() = 0;
  // Whether a meeting capture is running now.
  virtual bool meeting_capture_active() = 0;
  // Stops the running capture and queues its job (or discards a capture under a second).
  virtual void stop_meeting_session() = 0;
  // Under the queue's lock: the id being processed (if any) and every queued id, in that
  // order, with the queued jobs removed; the queue's waiters are woken after the lock is let go.
  virtual std::vector<std::string> take_pending_meeting_ids() = 0;
  // The meeting's folder. Error: "invalid meeting id".
  virtual support::Result<std::filesystem::path> meeting_dir(const std::string& meeting_id) = 0;
  // The phase of the folder's processing state; none when it is missing or unreadable.
  virtual std::optional<std::string> read_meeting_phase(const std::filesystem::path& folder) = 0;
  // Writes the folder's processing state; a failure is the caller's to ignore.
  virtual support::Result<void> write_meeting_state(const std::filesystem::path& folder, const std::string& phase,
                                                    std::optional<std::string> error) = 0;
  // Under the queue's lock: true at once when no meeting is being processed; otherwise waits on
  // the queue's condition (on the program's clock) until woken or `until`, and tells whether
  // processing has stopped then.
  virtual bool wait_processing_stopped(support::SteadyTime until) = 0;
};

}  // namespace hesk::shell
