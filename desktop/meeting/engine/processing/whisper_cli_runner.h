#pragma once
// One track, or one piece of a track, through the whisper command-line tool: conditioned, run
// as a child under the process-wide lock with a time-out and the job's stop test, and its output
// files read back through the quality gate.

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/processing/asr_segment.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/track_conditioning.h"
#include "desktop/meeting/model/track_output_paths.h"
#include "desktop/meeting/model/track_report.h"
#include "support/base/result.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// How often a second caller tries the process lock again.
inline constexpr auto kProcessLockPollInterval = std::chrono::milliseconds(50);

// Held while a transcription child of this program may be running; guards no data.
support::Mutex<std::monostate>& whisper_cli_process_lock();

struct WhisperRunnerDeps {
  std::shared_ptr<support::Clock> clock = support::real_clock();
  TrackConditioningDeps conditioning = plain_track_conditioning();
};

support::Result<TrackAsrResult> run_whisper_cli_track(const TrackSummary& track, const TrackOutputPaths& outputs,
                                                      const MeetingWhisperConfig& config, bool system_track,
                                                      support::Duration timeout,
                                                      const std::optional<MeetingJobContext>& context,
                                                      const WhisperRunnerDeps& deps = {});

}  // namespace hesk::meeting
