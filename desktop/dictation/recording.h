#pragma once
// Start and stop of one take, and the threads that go with it: the level meter while it records
// and the microphone check after a key release.

#include <memory>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::dictation {

// The program version the run telemetry names.
inline constexpr std::string_view kTelemetryPlatform = "linux";
// A take whose recorder has not delivered its audio this long after the stop is lost.
inline constexpr auto kRecorderStopWait = std::chrono::milliseconds(3000);

// Opens the microphone and a new session. Skipped (log and breadcrumb only) while another start
// runs, and, with `enforce_cycle_gap`, within 300 ms of the last finish; every failure is one
// "voice-error". Returns once the take records.
void start_recording(std::shared_ptr<const DictationServices> services, std::shared_ptr<shell::SharedApp> shared,
                     const shell::AppHandle& app, bool enforce_cycle_gap);

// Ends the take: closes the session, keeps a normal take recording for the release tail, stops
// the recorder, checks and encodes the audio and spawns the finish pipeline on the executor
// (added to `tasks`). Early ends reset the state and report themselves.
void finish_recording(std::shared_ptr<const DictationServices> services, std::shared_ptr<PipelineTasks> tasks,
                      std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app,
                      std::shared_ptr<backend_client::BackendState> backend);

// Mic cleanup after a release: attempt 1 after 850 ms, attempt 2 after a further 1800 ms.
inline constexpr auto kMicCleanupFirst = std::chrono::milliseconds(850);
inline constexpr auto kMicCleanupSecond = std::chrono::milliseconds(1800);

// Thread body: finishes a take the release left recording, or stops a capture stream left open
// without one (its audio discarded).
void run_mic_cleanup(std::shared_ptr<const DictationServices> services, std::shared_ptr<PipelineTasks> tasks,
                     std::shared_ptr<shell::SharedApp> shared, const shell::AppHandle& app, std::string reason,
                     std::shared_ptr<backend_client::BackendState> backend);

}  // namespace hesk::dictation
