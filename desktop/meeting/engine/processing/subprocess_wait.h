#pragma once
// Waiting for a transcription child with a time-out and the job's stop test, and ending its whole
// process tree when either comes first. A watchdog thread kills the tree should the waiting
// thread itself get stuck; it never outlives the wait.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/transcription_errors.h"
#include "support/base/result.h"
#include "support/process/child.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// How often the waiting thread looks at the child and the stop test.
inline constexpr auto kSubprocessPollInterval = std::chrono::milliseconds(100);
// Between asking the tree to end and forcing it.
inline constexpr auto kTerminateGrace = std::chrono::milliseconds(250);
// How much longer than the time-out the watchdog gives the waiting thread.
inline constexpr auto kWatchdogMargin = std::chrono::seconds(2);

// "{label} cancelled" when the context says the job must stop.
std::optional<std::string> check_track_cancelled(const std::optional<MeetingJobContext>& context,
                                                 std::string_view label);

struct ProcessOutput {
  support::process::ExitStatus status = support::process::ExitStatus::exited(0);
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Ends the child's tree: asked, a grace period, then forced if it still runs; then reaped.
void terminate_subprocess(support::process::Child& child, std::string_view reason, support::Clock& clock);

// Errors: "{label} cancelled", "{label} timed out after {n}s", "failed to poll {label}: {cause}",
// "failed to collect {label} output: {cause}" (label "whisper.cpp").
support::Result<ProcessOutput> run_subprocess_with_timeout(support::process::Child& child, support::Duration timeout,
                                                           const std::optional<MeetingJobContext>& context,
                                                           support::Clock& clock);

}  // namespace hesk::meeting
