#pragma once
// Stopping the live transcript worker, and what happens to one that does not answer in time: it
// is never let go while it may still write the meeting's "live" folder. Its handle is kept with
// the job queue, the job's live reuse leaves that folder alone until it has ended, and it is
// joined later (at the next session start or at exit).

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "desktop/meeting/engine/job_queue.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// How long a stop waits for the worker's answer.
inline constexpr auto kLiveWorkerStopWait = std::chrono::seconds(10);

// Takes the worker out of its slot (nothing happens when it is empty), raises its flag, sends the
// stop, drops its sample sender and waits up to 10 s on `clock` for its answer. A worker that
// answered (or ended without answering) is joined; one that did not is kept as lingering, with a
// warning.
void stop_live_transcript_worker(MeetingEngineState& state, support::Clock& clock);

// Joins every lingering worker that has ended by `until` (on the clock its channels were made
// with; a time already past only collects those that have ended) and keeps the others. Gives how
// many are still kept.
std::size_t join_lingering_live_workers(MeetingJobQueue& queue, support::SteadyTime until);

// Whether a lingering worker that has not ended yet writes `live_dir`. Never waits.
bool live_folder_still_written(MeetingJobQueue& queue, const std::filesystem::path& live_dir);

}  // namespace hesk::meeting
