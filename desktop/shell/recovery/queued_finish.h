#pragma once
// The guarded finish of a release that came before its recording had started, or while the
// dictation state could not be read: the request lives in finish_queued(), and one worker thread
// watches the phase for a short while and finishes the take as soon as it reads recording.
// Anyone may withdraw the request by clearing the flag; one worker serves every request made
// while it runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::shell {

inline constexpr auto kQueuedFinishPoll = std::chrono::milliseconds(25);
// A worker that saw no recording for this long gives up; the stuck-state watchdog takes over.
inline constexpr std::uint64_t kQueuedFinishTimeoutMs = 2500;
// Recoveries that waited less than this are ordinary taps, logged but not reported.
inline constexpr std::uint64_t kQueuedFinishReportMs = 250;

// Sets finish_queued(), leaves the breadcrumb "queued_finish:request:{reason}" and starts the
// worker unless one runs already. `reason` is one of the fixed texts of the release paths.
void queue_guarded_finish(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                          std::shared_ptr<backend_client::BackendState> backend, std::string reason);

// The worker's body (queue_guarded_finish starts it on its own thread).
void run_queued_finish_worker(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                              std::shared_ptr<backend_client::BackendState> backend, std::string reason);

// The current session's generation and id: the generation is read first, then the id under its
// lock. None when there is no current id or its lock is poisoned.
std::optional<std::pair<std::uint64_t, std::string>> read_locked_state_text(RecordingSessionState& sessions);

}  // namespace hesk::shell
