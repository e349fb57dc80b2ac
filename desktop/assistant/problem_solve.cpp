/*
 * Turns a problem report into one blocking backend request and puts the answer where the user can
 * use it. The solve copies the endpoint, announces its phase, sends the body, decodes the reply
 * and passes the output to the delivery step, which compares the foreground process with the
 * recorded one before it types. Delivery ends in a voice-output event whose status tells typed
 * text from text left for pasting, while earlier failures come back as error text. A parked report
 * takes the same path through a wrapper that reports the error itself.
 */
#include "desktop/assistant/problem_solve.h"

#include "desktop/assistant/log_targets.h"

#include <fmt/format.h>

#include "core/app_version.h"
#include "desktop/assistant/dictation_link.h"
#include "desktop/backend_client/voice_routes.h"
#include "desktop/shell/hotkeys/text_insertion.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_polish.h"
#include "desktop/vocabulary/blocking_ax.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::assistant {

// The JSON keys are spelled out here, so renaming a member leaves the expected reply unchanged.
// The project name is the one key declared optional.
support::json::RecordDescriptor<ProblemSolveResponse> ProblemSolveResponse::describe() {
  namespace json = support::json;
  using R = ProblemSolveResponse;
  return json::record("ProblemSolveResponse", json::field("run_id", &R::run_id), json::field("output", &R::output),
                      json::field("model_used", &R::model_used), json::field("prompt_version", &R::prompt_version),
                      json::field("latency_ms", &R::latency_ms), json::field("context_mode", &R::context_mode),
                      json::optional("project_name", &R::project_name))
      .positional(false);
}

namespace {

using support::json::Object;
using support::json::Value;

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

std::string debug_pid(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// Hands back a copy so that the lock is free again before the request, which may block for long. A
// null state and an endpoint not yet set give the same error text.
support::Result<backend_client::BackendEndpoint> copy_endpoint(backend_client::BackendState* state) {
  if (!state) return std::unexpected(std::string("backend not started"));
  auto guard = state->endpoint.lock();
  if (guard.poisoned()) return std::unexpected(std::string("backend lock failed"));
  if (!*guard) return std::unexpected(std::string("backend not started"));
  return **guard;
}

// The process owning the foreground window, read on the blocking pool; none when nothing answers
// within the limit, so that a hung window query cannot hold the delivery.
std::optional<std::uint32_t> current_foreground_pid(const shell::AppHandle& app) {
  auto insertion = app.try_state<shell::TextInsertionState>();
  // None here never equals a recorded process id, so a missing worker makes the delivery defer
  // instead of typing blind.
  if (!insertion || !insertion->uia_worker) return std::nullopt;
  // The lambda holds its own copy of the worker handle, because the query may still be running
  // after the wait for it has been given up.
  return vocabulary::run_blocking_ax(app, kFocusCheckTaskName,
                                     [worker = insertion->uia_worker] { return worker->foreground_process_id(); });
}

std::shared_ptr<DictationLink> link_of(const shell::AppHandle& app) { return app.try_state<DictationLink>(); }

// The answer the user could not get typed stays for paste-latest and the paste shortcut; so does
// one that was typed, as every dictation's output does.
void keep_for_paste(const shell::AppHandle& app, const std::string& output) {
  if (auto link = link_of(app)) link->store_latest_result(app, output);
}

// Types or defers the answer; true when it was typed.
bool deliver(const shell::AppHandle& app, const ProblemSolveInput& input, const std::string& output) {
  // Output made of whitespace alone leaves before the store below, so it does not replace the
  // latest result.
  if (support::trim(output).empty()) {
    emit_voice_output(app, "manual_paste", kReadyToPasteMessage, input.client_run_id);
    return false;
  }
  // Stored ahead of the focus check and the insertion, so the text can already be pasted on
  // whichever path below fails to type it.
  keep_for_paste(app, output);
  if (input.focused_pid) {
    const std::optional<std::uint32_t> current = current_foreground_pid(app);
    // Compares two optionals: with 42 recorded, a current 42 goes on to the insertion, while 43 or
    // none defers.
    if (current != input.focused_pid) {
      support::log::warn(kAssistantLog,
                         fmt::format("[problem] paste deferred — focus changed expected_pid={} current_pid={}",
                                     debug_pid(input.focused_pid), debug_pid(current)));
      Object payload;
      // Counts Unicode scalars, not bytes: "é" as one code point counts 1 although it takes two
      // bytes in UTF-8.
      payload["chars"] = static_cast<std::uint64_t>(support::count_scalars(output));
      app.events().emit(kReadyToPasteEvent, Value(std::move(payload)));
      emit_voice_output(app, "manual_paste", kReadyToPasteMessage, input.client_run_id);
      return false;
    }
  }
  const shell::InsertOutcome inserted = shell::insert_into_focused_field(app, kProblemInsertLabel, output);
  // A failed insertion is not a failed solve: the caller still gets the response, with its
  // inserted flag false.
  if (inserted.error) {
    support::log::warn(kAssistantLog, fmt::format("[problem] final insert failed: {}", *inserted.error));
    emit_voice_output(app, "manual_paste", kReadyToPasteMessage, input.client_run_id);
    return false;
  }
  support::log::info(kAssistantLog, fmt::format("[problem] final output inserted chars={} clipboard_fallback={}",
                                                support::count_scalars(output), inserted.used_clipboard));
  emit_voice_output(app, "pasted", "Pasted", input.client_run_id);
  return true;
}

}  // namespace

void emit_voice_output(const shell::AppHandle& app, std::string_view status, std::string_view message,
                       const std::optional<std::string>& run_id) {
  Object payload;
  payload["message"] = std::string(message);
  payload["run_id"] = text_or_null(run_id);
  payload["status"] = std::string(status);
  app.events().emit("voice-output", Value(std::move(payload)));
}

Value problem_solve_request(const ProblemSolveInput& input) {
  const auto& project = input.project;
  Object body;
  // The keys are distinct literals. One added here must not repeat another, since a JSON object
  // with a duplicate name is read differently from parser to parser.
  body.append_unchecked("transcript", input.transcript);
  // The mode and the three project keys all follow from the same optional, so "generic" goes with
  // three nulls and "project" with three values.
  body.append_unchecked("context_mode", project ? "project" : "generic");
  body.append_unchecked("project_id", project ? Value(project->id) : Value(nullptr));
  body.append_unchecked("project_name", project ? Value(project->name) : Value(nullptr));
  body.append_unchecked("project_context", project ? Value(project->context) : Value(nullptr));
  body.append_unchecked("screen_context", text_or_null(input.screen_context));
  body.append_unchecked("client_run_id", text_or_null(input.client_run_id));
  body.append_unchecked("platform", kProblemPlatform);
  body.append_unchecked("app_version", core::kHeskVersion);
  return Value(std::move(body));
}

support::Result<ProblemSolveOutcome> solve_developer_problem(ProblemSolveInput input,
                                                             std::shared_ptr<backend_client::BackendState> backend,
                                                             const shell::AppHandle& app) {
  // Comes before the status event, so a backend that is not started returns its error without
  // announcing a solve.
  TRY_ASSIGN(backend_client::BackendEndpoint endpoint, copy_endpoint(backend.get()));
  if (auto link = link_of(app)) link->emit_voice_status(app, "problem_solving", input.transcript, input.client_run_id);

  const support::http::HttpClient client(shell::shell_environment(app)->http);
  auto answer = backend_client::problem_solve(client, endpoint, problem_solve_request(input));
  if (!answer) return std::unexpected(answer.error().display());
  auto response = support::json::decode<ProblemSolveResponse>(*answer);
  // Both error returns come before the delivery, so a failed request or an unreadable reply types
  // nothing and leaves the latest result as it was.
  if (!response) return std::unexpected("problem solve response parse failed: " + response.error().text());

  // The delivery reads the output by reference, so it must finish before the response is moved
  // into the outcome.
  const bool inserted = deliver(app, input, response->output);
  return ProblemSolveOutcome{std::move(*response), inserted};
}

void solve_chosen_problem(const shell::AppHandle& app, std::shared_ptr<backend_client::BackendState> backend,
                          PendingProblem problem, DeveloperMatchedProject project) {
  // Filled by position, so the order must follow the struct's declaration. The screen context and
  // the run id have the same type, and swapping them would still compile.
  ProblemSolveInput input{std::move(problem.transcript), std::move(problem.screen_context), std::move(problem.run_id),
                          std::move(project), problem.focused_pid};
  auto solved = solve_developer_problem(std::move(input), std::move(backend), app);
  if (solved) return;
  // This function returns nothing, so the error text ends here: shown through the link, or logged
  // when no link is registered.
  if (auto link = link_of(app)) {
    link->emit_pipeline_error(app, solved.error());
  } else {
    support::log::error(kAssistantLog, fmt::format("[problem] solve failed: {}", solved.error()));
  }
}

}  // namespace hesk::assistant
