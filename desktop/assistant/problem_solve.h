#pragma once
// The solve of a developer problem report: one request to the backend service's problem
// endpoint with the report, the screen context and the project's description, and the delivery
// of its answer: typed into the application that had the focus when the report was recorded,
// or, when that application lost the focus (or the typing failed), kept for a paste. Also the
// report that waits for the user's choice of project after an ambiguous match.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assistant/developer_match.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/profile_insights.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/sync/mutex.h"

namespace hesk::assistant {

// The request names the program's platform; this build runs on Linux.
inline constexpr std::string_view kProblemPlatform = "linux";
inline constexpr std::string_view kFocusCheckTaskName = "problem focused_pid";
inline constexpr std::string_view kProblemInsertLabel = "problem_final_insert";
inline constexpr std::string_view kReadyToPasteEvent = "problem-command-ready-to-paste";
inline constexpr std::string_view kReadyToPasteMessage = "Ready to Paste";

// A report parked after an ambiguous match, until the user chooses its project.
struct PendingProblem {
  std::string transcript;
  std::vector<DeveloperMatchedProject> candidates;
  std::optional<std::string> screen_context;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> focused_pid;  // the foreground process when the recording started
  std::uint64_t created_ms = 0;              // Unix milliseconds
};

// Managed state: at most one report waits; a newer ambiguous one replaces it.
struct PendingProblemState {
  support::Mutex<std::optional<PendingProblem>> problem;
};

struct ProblemSolveInput {
  std::string transcript;
  std::optional<std::string> screen_context;
  std::optional<std::string> client_run_id;
  std::optional<DeveloperMatchedProject> project;  // none: a report without project context
  std::optional<std::uint32_t> focused_pid;        // none: type the answer wherever the focus is
};

// The backend's answer. A listed key given twice is an error; unlisted keys are ignored.
struct ProblemSolveResponse {
  std::string run_id;
  std::string output;
  std::string model_used;
  std::string prompt_version;
  backend_client::ProblemSolveLatency latency_ms;
  std::string context_mode;
  std::optional<std::string> project_name;

  friend bool operator==(const ProblemSolveResponse&, const ProblemSolveResponse&) = default;
  static support::json::RecordDescriptor<ProblemSolveResponse> describe();
};

struct ProblemSolveOutcome {
  ProblemSolveResponse response;
  bool inserted = false;  // the answer was typed into the focused field
};

// The request body: all nine keys, absent values as null.
support::json::Value problem_solve_request(const ProblemSolveInput& input);

// Sends the report and delivers the answer, emitting "voice-status" (problem_solving) before the
// request and "voice-output" after a successful one. Blocks; run it on a task. Every answer that
// is not typed, and every one that is, becomes the latest result for paste-latest. Errors:
// "backend lock failed", "backend not started", "problem solve request failed: …", the
// "problem/solve error {status}: …" text, "problem solve response parse failed: …"; a failed
// solve emits no "voice-output".
support::Result<ProblemSolveOutcome> solve_developer_problem(ProblemSolveInput input,
                                                             std::shared_ptr<backend_client::BackendState> backend,
                                                             const shell::AppHandle& app);

// The task a project choice spawns: the parked report solved with the chosen project; an error is
// shown as the pipeline's "voice-error".
void solve_chosen_problem(const shell::AppHandle& app, std::shared_ptr<backend_client::BackendState> backend,
                          PendingProblem problem, DeveloperMatchedProject project);

// "voice-output" {message, run_id (null when absent), status}.
void emit_voice_output(const shell::AppHandle& app, std::string_view status, std::string_view message,
                       const std::optional<std::string>& run_id);

}  // namespace hesk::assistant
