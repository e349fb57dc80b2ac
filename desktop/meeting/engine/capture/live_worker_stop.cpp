/*
 * Ends the live transcript worker within a bounded wait and keeps track of those that answer late.
 * A late worker moves, with its answer channel and thread, into the job queue's lingering list,
 * where the join collects it and the folder check looks it up. Neither the worker slot nor that
 * list stays locked during a timed wait.
 */
#include "desktop/meeting/engine/capture/live_worker_stop.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// The worker's answer is its one message, or the close of the channel when its thread ended
// without sending (a panic).
// (The wait runs on the clock the channel was made with.)
bool answered(support::Receiver<Signal>& done, support::SteadyTime until) {
  auto got = done.recv_until(until);
  return got.has_value() || got.error() == support::RecvError::Closed;
}

// Receiving takes the message out of the channel, so the outcome is remembered in ended_seen and
// later calls do not ask again.
bool ended_now(LingeringLiveWorker& worker) {
  if (!worker.ended_seen) {
    auto got = worker.ended.try_recv();
    worker.ended_seen = got.has_value() || got.error() == support::RecvError::Closed;
  }
  return worker.ended_seen;
}

}  // namespace

void stop_live_transcript_worker(MeetingEngineState& state, support::Clock& clock) {
  std::optional<LiveWorkerHandle> taken;
  {
    auto slot = lock_or_recover(state.live_worker);
    // Emptying the slot under the lock means a second stop finds nothing to do.
    taken.swap(*slot);
  }
  if (!taken) return;
  LiveWorkerHandle worker = std::move(*taken);
  // The flag goes up before the message, so a worker woken by the message already finds it set.
  worker.stop_flag->store(true);
  (void)worker.stop.try_send(Signal{});
  worker.audio = support::Sender<LiveAudioChunk>();

  // Joining only after the answer keeps a stuck worker from blocking the caller beyond the
  // timeout.
  if (answered(worker.done, clock.now() + kLiveWorkerStopWait)) {
    if (worker.thread.joinable()) (void)worker.thread.join();
    return;
  }
  support::log::warn(kMeetingEngineLog,
                     "[meeting_engine] live transcript worker did not stop within timeout; keeping it to join later",
                     {{"dir", worker.live_dir.string()}});
  auto lingering = lock_or_recover(state.job_queue->lingering_live_workers);
  lingering->push_back(
      LingeringLiveWorker{std::move(worker.live_dir), std::move(worker.done), std::move(worker.thread), false});
}

std::size_t join_lingering_live_workers(MeetingJobQueue& queue, support::SteadyTime until) {
  std::vector<LingeringLiveWorker> workers;
  {
    auto kept = lock_or_recover(queue.lingering_live_workers);
    workers.swap(*kept);
  }
  std::vector<LingeringLiveWorker> still_running;
  for (LingeringLiveWorker& worker : workers) {
    // The deadline is one point in time shared by the whole list, so several stuck workers
    // together wait no longer than one.
    if (!worker.ended_seen) worker.ended_seen = answered(worker.ended, until);
    if (!worker.ended_seen) {
      still_running.push_back(std::move(worker));
      continue;
    }
    if (worker.thread.joinable()) (void)worker.thread.join();
  }
  auto kept = lock_or_recover(queue.lingering_live_workers);
  // Workers kept by a stop while this one waited stay too.
  for (LingeringLiveWorker& worker : still_running) kept->push_back(std::move(worker));
  return kept->size();
}

bool live_folder_still_written(MeetingJobQueue& queue, const std::filesystem::path& live_dir) {
  auto kept = lock_or_recover(queue.lingering_live_workers);
  return std::any_of(kept->begin(), kept->end(), [&](LingeringLiveWorker& worker) {
    // The folder is compared first, so only matching workers are polled. One found to have ended
    // stays in the list, since its thread still has to be joined.
    return same_folder(worker.live_dir, live_dir) && !ended_now(worker);
  });
}

}  // namespace hesk::meeting
