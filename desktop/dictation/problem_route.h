#pragma once
// How a take recorded in developer problem mode ends: its recording goes to the backend's problem
// transcription, the transcript is matched against the user's project profiles, the pages learn
// the match, and the report is either solved (and its answer delivered) or, when several projects
// match equally, parked for the user's choice. The take then settles like any other.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop/backend_client/backend_states.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::dictation {

inline constexpr std::string_view kProblemNoSpeechText = "No speech detected — try speaking again";

struct ProblemRouteInputs {
  std::string wav;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> target_pid;
  DictationSttResult stt;
  std::optional<std::string> screen_context;
  std::shared_ptr<shell::SharedApp> shared;
  std::shared_ptr<backend_client::BackendState> backend;
};

// The report was parked for the user's project choice.
struct ProblemStopped {};
struct ProblemFailed {
  std::string error;
};
using ProblemRouteResult = std::variant<ProblemStopped, shell::ProcessSummary, ProblemFailed>;

// Transcribes, matches and solves (or parks) the report; does not settle the take.
ProblemRouteResult run_problem_route_steps(const shell::AppHandle& app, const ProblemRouteInputs& inputs);

// The whole route: the steps above, then the dictation state back to idle (with the result or the
// error), the error shown unless it was already, the shell refreshed and the take's recovery copy
// and long-dictation flags cleared with the outcome "problem_done".
void run_developer_problem_route(const DictationServices& services, const shell::AppHandle& app,
                                 ProblemRouteInputs inputs);

}  // namespace hesk::dictation
