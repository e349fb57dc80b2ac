/*
 * Carries a recorded problem report from audio to a settled take. The steps function has the
 * backend transcribe the WAV, matches the trimmed text against the developer profiles, then either
 * parks an ambiguous report or passes it to the solver. Its result is a variant of stopped,
 * summary or failed, which the route function turns into an app snapshot under the shared lock. On
 * the normal path the events, the tray and the clean-up come after that lock is released.
 */
#include "desktop/dictation/problem_route.h"

#include "desktop/dictation/log_targets.h"

#include <fmt/format.h>

#include "desktop/assistant/developer_match.h"
#include "desktop/assistant/developer_profiles.h"
#include "desktop/assistant/problem_solve.h"
#include "desktop/backend_client/voice_routes.h"
#include "desktop/dictation/backend_endpoint_copy.h"
#include "desktop/dictation/last_results.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

using assistant::DeveloperContextMatch;
using assistant::DeveloperMatchedProject;
using support::json::Array;
using support::json::Object;
using support::json::Value;

// The backend's answer to the problem transcription; every field is required, though only the
// transcript and the latency are used.
struct ProblemTranscribeResponse {
  std::string transcript;
  std::string source;
  double confidence = 0;
  std::uint64_t word_count = 0;
  std::uint64_t latency_ms = 0;

  static support::json::RecordDescriptor<ProblemTranscribeResponse> describe() {
    namespace json = support::json;
    using R = ProblemTranscribeResponse;
    return json::record("ProblemTranscribeResponse", json::field("transcript", &R::transcript),
                        json::field("source", &R::source), json::field("confidence", &R::confidence),
                        json::field("word_count", &R::word_count), json::field("latency_ms", &R::latency_ms))
        .positional(false);
  }
};

Value project_brief(const DeveloperMatchedProject& project) {
  Object brief;
  brief["id"] = project.id;
  brief["matched_alias"] = project.matched_alias;
  brief["name"] = project.name;
  return Value(std::move(brief));
}

// "problem-command-context": the match as the pages show it, each project cut to its id, name and
// matched term (the context stays out of the event).
void emit_problem_context(const shell::AppHandle& app, const DeveloperContextMatch& match) {
  Array candidates;
  for (const DeveloperMatchedProject& candidate : match.candidates) candidates.push_back(project_brief(candidate));
  Object payload;
  payload["candidates"] = Value(std::move(candidates));
  payload["label"] = match.label;
  payload["outcome"] = match.outcome;
  // The key is present even without a chosen project, with an explicit null as its value.
  payload["project"] = match.project ? project_brief(*match.project) : Value(nullptr);
  app.events().emit("problem-command-context", Value(std::move(payload)));
}

support::Result<ProblemTranscribeResponse> transcribe_problem(const shell::AppHandle& app,
                                                              const backend_client::BackendEndpoint& endpoint,
                                                              const ProblemRouteInputs& inputs) {
  backend_client::ProblemTranscribeInputs form;
  form.wav = inputs.wav;
  form.client_run_id = inputs.run_id;
  // A take without a local transcript leaves this field unset; otherwise the text travels with its
  // metadata beside the WAV.
  if (inputs.stt.transcript)
    form.pre_transcript = backend_client::ProblemTranscript{*inputs.stt.transcript, inputs.stt.meta};
  const support::http::HttpClient client(shell::shell_environment(app)->http);
  auto answer = backend_client::problem_transcribe(client, endpoint, form);
  if (!answer) return std::unexpected(answer.error().display());
  auto response = support::json::decode<ProblemTranscribeResponse>(*answer);
  if (!response) return std::unexpected("problem transcribe response parse failed: " + response.error().text());
  return std::move(*response);
}

void park_problem(const shell::AppHandle& app, const ProblemRouteInputs& inputs, std::string transcript,
                  DeveloperContextMatch match) {
  auto state = app.try_state<assistant::PendingProblemState>();
  if (!state) {
    support::log::warn(kDictationLog, "[problem] no pending-problem slot registered; the ambiguous report is dropped");
    return;
  }
  // The slot keeps a single report: the assignment below replaces one parked earlier. The guard is
  // held until the function returns, so the poison check and the write happen under one lock.
  auto guard = state->problem.lock();
  if (guard.poisoned()) {
    support::log::warn(kDictationLog, "[problem] pending problem lock poisoned; the ambiguous report is dropped");
    return;
  }
  *guard =
      assistant::PendingProblem{std::move(transcript), std::move(match.candidates), inputs.screen_context,
                                inputs.run_id,         inputs.target_pid,           shell::diag_now_ms(app.clock())};
}

// A direct cast would wrap a negative value: -1 would become 18446744073709551615. Here -1 and 0
// both give 0, and 250 stays 250.
std::uint64_t positive_or_zero(std::int64_t ms) { return ms < 1 ? 0 : static_cast<std::uint64_t>(ms); }

}  // namespace

ProblemRouteResult run_problem_route_steps(const shell::AppHandle& app, const ProblemRouteInputs& inputs) {
  // The endpoint is copied first: without one the run fails before a status is shown or a request
  // is made.
  auto endpoint = copy_endpoint(inputs.backend.get());
  if (!endpoint) return ProblemFailed{endpoint.error()};
  shell::emit_voice_status(app, "problem_transcribing", std::nullopt, inputs.run_id);

  auto transcribed = transcribe_problem(app, *endpoint, inputs);
  if (!transcribed) return ProblemFailed{transcribed.error()};
  // A transcript of spaces alone trims to empty and ends the run here, so no match event is sent
  // and the solver is not called.
  std::string transcript(support::trim(transcribed->transcript));
  if (transcript.empty()) return ProblemFailed{std::string(kProblemNoSpeechText)};

  const assistant::DeveloperSettings settings =
      assistant::load_developer_settings(*shell::shell_environment(app)->folders);
  // With the setting off the profiles are not consulted, but the no-project match still goes
  // through the event and the outcome checks below.
  DeveloperContextMatch match = settings.enabled ? assistant::match_developer_context(transcript, settings.profiles)
                                                 : assistant::no_project_match();
  // Must run while the match is whole: parking moves its candidates out, and the solve path moves
  // its project out.
  emit_problem_context(app, match);

  if (match.outcome == assistant::kMatchOutcomeAmbiguous) {
    park_problem(app, inputs, transcript, std::move(match));
    assistant::emit_voice_output(app, "manual_paste", assistant::kAmbiguousLabel, inputs.run_id);
    support::log::info(kDictationLog,
                       fmt::format("[problem] ambiguous project match — stopped before solve transcript_chars={}",
                                   support::count_scalars(transcript)));
    return ProblemStopped{};
  }
  std::optional<DeveloperMatchedProject> project;
  // For an outcome other than a project match this stays empty, and the report is solved without a
  // project.
  if (match.outcome == assistant::kMatchOutcomeProject) project = std::move(match.project);
  auto solved =
      assistant::solve_developer_problem(assistant::ProblemSolveInput{transcript, inputs.screen_context, inputs.run_id,
                                                                      std::move(project), inputs.target_pid},
                                         inputs.backend, app);
  if (!solved) return ProblemFailed{solved.error()};
  // A latency the backend reports beyond the signed range is not a time.
  const std::uint64_t transcribe_ms =
      transcribed->latency_ms > static_cast<std::uint64_t>(INT64_MAX) ? 0 : transcribed->latency_ms;
  // The insert flag becomes a number, 1.0 for inserted and 0.0 otherwise. The transcript can be
  // moved out now because the solver call has finished.
  return shell::ProcessSummary{std::move(transcript),
                               std::move(solved->response.output),
                               std::move(solved->response.model_used),
                               solved->inserted ? 1.0 : 0.0,
                               transcribe_ms,
                               positive_or_zero(solved->response.latency_ms.total)};
}

void run_developer_problem_route(const DictationServices& services, const shell::AppHandle& app,
                                 ProblemRouteInputs inputs) {
  // The transcription and the solving finish before the shared lock is taken, so other users of
  // the dictation state are not blocked by them.
  const ProblemRouteResult result = run_problem_route_steps(app, inputs);
  const auto env = shell::shell_environment(app);
  // This is a view into the inputs, so the run id must stay in place until the last clean-up call.
  const std::optional<std::string_view> session =
      inputs.run_id ? std::optional<std::string_view>(*inputs.run_id) : std::nullopt;

  shell::AppSnapshot snapshot;
  {
    auto guard = shell::lock_shared_app(*inputs.shared, "problem_route");
    if (guard.poisoned()) {
      emit_pipeline_error(app, "Recording interrupted");
      shell::clear_in_progress_recording(app, session);
      return;
    }
    if (std::holds_alternative<ProblemStopped>(result)) {
      snapshot = shell::reset_to_idle_snapshot(*guard, *env->folders);
    } else if (const auto* summary = std::get_if<shell::ProcessSummary>(&result)) {
      snapshot = shell::finish_with_result_snapshot(*guard, *summary, *env->folders);
    } else {
      // The failure is what remains after the two tests above; another type added to the variant
      // would land here and make std::get throw. The marker is a signal for the check below, so it
      // is stripped from the message given to the snapshot.
      const std::string& error = std::get<ProblemFailed>(result).error;
      snapshot =
          shell::fail_to_idle_snapshot(*guard, std::string(shell::strip_error_emitted_marker(error)), *env->folders);
    }
  }
  // A marked error was already shown, so the marker suppresses a second message. The test reads
  // the untouched text in the result, not the stripped copy.
  if (const auto* failed = std::get_if<ProblemFailed>(&result);
      failed && !shell::has_error_emitted_marker(failed->error)) {
    emit_pipeline_error(app, failed->error);
  }
  shell::refresh_tray(app, snapshot.state);
  shell::emit_app_state(app, snapshot);
  shell::emit_meeting_stt_state(app);
  shell::clear_in_progress_recording(app, session);
  if (services.long_dictation) services.long_dictation->clear_finishing(app, "problem_done");
}

}  // namespace hesk::dictation
