/*
 * Backs the developer problem commands with two pieces of shared state: the app's phase and the
 * slot for a parked report. Begin and end read the phase, then hand the take to the dictation
 * link, which does the recording. Choosing a project empties the slot, checks what came out of it,
 * and passes the solve to an executor task. Dismissing clears the same slot and emits the
 * cancelled message.
 */
#include "desktop/assistant/problem_commands.h"

#include "desktop/assistant/log_targets.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "desktop/assistant/developer_profiles.h"
#include "desktop/assistant/dictation_link.h"
#include "desktop/assistant/problem_solve.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::assistant {
namespace {

// Returns a copy and releases the lock on the way out, so the callers act on a snapshot and can
// call into the dictation link without holding it.
support::Result<shell::AppPhase> current_phase(shell::SharedApp& shared) {
  auto guard = shell::lock_shared_app(shared, "developer_problem");
  if (guard.poisoned()) return std::unexpected(std::string("lock failed"));
  return guard->phase;
}

std::shared_ptr<DictationLink> problem_dictation_link(const shell::AppHandle& app) {
  auto link = app.try_state<DictationLink>();
  if (!link) support::log::warn(kAssistantLog, "[problem] no dictation link registered; the take is not started");
  return link;
}

}  // namespace

support::Result<void> developer_problem_begin(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared) {
  if (!load_developer_settings(*shell::shell_environment(app)->folders).enabled) {
    return std::unexpected(std::string(kProblemModeDisabled));
  }
  TRY_ASSIGN(shell::AppPhase phase, current_phase(*shared));
  if (phase != shell::AppPhase::idle) return {};
  if (auto link = problem_dictation_link(app)) {
    // The mark applies to the next take, so it has to be set before the recording starts.
    link->arm_next_take(ArmedTake::developer_problem);
    link->begin_recording(std::move(shared), app);
  }
  return {};
}

support::Result<void> developer_problem_end(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared,
                                            std::shared_ptr<backend_client::BackendState> backend) {
  TRY_ASSIGN(shell::AppPhase phase, current_phase(*shared));
  if (phase != shell::AppPhase::recording) return {};
  if (auto link = problem_dictation_link(app)) link->finish_recording(std::move(shared), app, std::move(backend));
  return {};
}

support::Result<support::JoinHandle<void>> developer_problem_choose_project(
    const shell::AppHandle& app, std::shared_ptr<backend_client::BackendState> backend, std::string_view project_id) {
  auto state = app.try_state<PendingProblemState>();
  if (!state) return std::unexpected(std::string(kNoPendingProblem));
  std::optional<PendingProblem> taken;
  {
    auto guard = state->problem.lock();
    if (guard.poisoned()) return std::unexpected(std::string("pending problem lock failed"));
    // Moving the report out under the lock lets one of two quick choices have it, while the other
    // finds the slot empty.
    taken = std::exchange(*guard, std::nullopt);
  }
  if (!taken) return std::unexpected(std::string(kNoPendingProblem));
  const std::uint64_t now = shell::diag_now_ms(app.clock());
  // Unsigned subtraction would wrap if the clock was set back after the parking, so that case
  // counts as age 0. An age of 300000 still passes the check below; 300001 is refused.
  const std::uint64_t age = now > taken->created_ms ? now - taken->created_ms : 0;
  if (age > kPendingProblemMaxAgeMs) return std::unexpected(std::string(kPendingProblemExpired));

  auto chosen = std::find_if(taken->candidates.begin(), taken->candidates.end(),
                             [&](const DeveloperMatchedProject& candidate) { return candidate.id == project_id; });
  if (chosen == taken->candidates.end()) return std::unexpected(std::string(kNotAPendingCandidate));
  // Copied because the candidate sits inside the report, which is moved into the task below.
  DeveloperMatchedProject project = *chosen;
  support::log::info(kAssistantLog,
                     fmt::format("[problem] project chosen for pending problem project_id={}", project.id));
  return app.executor().spawn(
      [app, backend = std::move(backend), problem = std::move(*taken), project = std::move(project)]() mutable {
        solve_chosen_problem(app, std::move(backend), std::move(problem), std::move(project));
      });
}

void developer_problem_dismiss(const shell::AppHandle& app) {
  if (auto state = app.try_state<PendingProblemState>()) {
    auto guard = state->problem.lock();
    if (!guard.poisoned()) guard->reset();
  }
  support::json::Object payload;
  payload["message"] = std::string(kProblemCancelled);
  payload["status"] = "manual_paste";
  app.events().emit("voice-output", support::json::Value(std::move(payload)));
}

}  // namespace hesk::assistant
