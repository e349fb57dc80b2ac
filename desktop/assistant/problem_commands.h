#pragma once
// The developer problem mode's command bodies: start and stop a spoken report, choose the project
// of a report parked after an ambiguous match, and drop it. Plain functions; the command
// dispatcher binds them. They run on the event-loop thread and hold no lock across a call into
// another part of the program.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "support/base/result.h"
#include "support/runtime/join_handle.h"

namespace hesk::assistant {

inline constexpr std::string_view kProblemModeDisabled =
    "Developer Problem Command is disabled in Settings → Developer";
inline constexpr std::string_view kNoPendingProblem = "no pending problem command";
inline constexpr std::string_view kPendingProblemExpired = "pending problem command expired — please record again";
inline constexpr std::string_view kNotAPendingCandidate = "project is not a pending candidate";
inline constexpr std::string_view kProblemCancelled = "Problem command cancelled";
// A parked report may be chosen this long after it was parked, and no longer.
inline constexpr std::uint64_t kPendingProblemMaxAgeMs = 300'000;

// With the mode on and the dictation idle: marks the next take as a problem report and starts
// it. Does nothing in another phase. Errors: the disabled text, "lock failed".
support::Result<void> developer_problem_begin(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared);

// Stops the take while one records (whatever its kind), which runs the finish pipeline.
// Error: "lock failed".
support::Result<void> developer_problem_end(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared,
                                            std::shared_ptr<backend_client::BackendState> backend);

// Takes the parked report out (it is gone whatever follows), checks its age on the wall clock and
// that `project_id` is one of its candidates byte for byte, then starts its solve on the executor
// and returns at once with the task's handle (the dispatcher drops it). Errors: "no pending
// problem command", "pending problem lock failed", the expiry text, "project is not a pending
// candidate".
support::Result<support::JoinHandle<void>> developer_problem_choose_project(
    const shell::AppHandle& app, std::shared_ptr<backend_client::BackendState> backend, std::string_view project_id);

// Drops any parked report and tells the pages "Problem command cancelled". Never fails.
void developer_problem_dismiss(const shell::AppHandle& app);

}  // namespace hesk::assistant
