/*
 * Asks the backend for the latest failed voice run and reports two outcomes to it: a stream that
 * broke off and whether a paste worked. The describe functions tie JSON keys to members so that
 * the fetch can read its answer into records. Both reports turn the run id into a path segment
 * first, so an id that id_segment refuses ends the call with nothing sent.
 */
#include "desktop/backend_client/voice_runs.h"

#include "desktop/backend_client/request.h"
#include "support/base/result.h"

namespace hesk::backend_client {

support::json::RecordDescriptor<VoiceRun> VoiceRun::describe() {
  namespace json = support::json;
  using R = VoiceRun;
  // Members held as std::optional are listed with json::optional and the others with json::field,
  // so a change of a member's type needs the same change here.
  return json::record("VoiceRun", json::field("run_id", &R::run_id), json::optional("audio_id", &R::audio_id),
                      json::field("mode", &R::mode), json::optional("target_app", &R::target_app),
                      json::field("status", &R::status), json::optional("error_code", &R::error_code),
                      json::optional("error_message", &R::error_message), json::field("retryable", &R::retryable),
                      json::field("owned_by_tolvane", &R::owned_by_tolvane),
                      json::field("attempt_count", &R::attempt_count), json::field("updated_at_ms", &R::updated_at_ms));
}

support::json::RecordDescriptor<LatestFailedVoiceRunResponse> LatestFailedVoiceRunResponse::describe() {
  namespace json = support::json;
  return json::record("LatestFailedVoiceRunResponse", json::optional("run", &LatestFailedVoiceRunResponse::run));
}

namespace {

using support::http::Method;
using support::json::Object;
using support::json::Value;

constexpr std::string_view kMissingDoneCode = "sse_missing_done";

}  // namespace

support::Result<std::optional<VoiceRun>> fetch_latest_failed_voice_run(const support::http::HttpClient& client,
                                                                       const BackendEndpoint& endpoint) {
  TRY_ASSIGN(auto reply, send_reading<LatestFailedVoiceRunResponse>(
                             client, backend_request(Method::Get, endpoint, "/v1/voice-runs/latest-failed"),
                             "latest failed voice run", "parse latest failed voice run failed: "));
  // The run is a member of reply, so it would be copied without std::move; an empty one passes
  // through as no failed run.
  return std::move(reply.run);
}

support::Result<bool> mark_voice_run_failed(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                            std::string_view run_id, std::string_view message) {
  constexpr std::string_view kRequest = "mark voice run failed request";
  TRY_ASSIGN(auto segment, id_segment(run_id, "run id", kRequest));
  // Code, message and ownership go out twice, here and at the top level of the body, so the two
  // sets must be changed together.
  Object diagnostic{{"error_code", kMissingDoneCode}, {"message", message}, {"owned_by_tolvane", true}};
  Object body{{"error_code", kMissingDoneCode},
              {"message", message},
              {"retryable", true},
              {"owned_by_tolvane", true},
              {"diagnostic", std::move(diagnostic)}};
  auto request = backend_request(Method::Post, endpoint, "/v1/voice-runs/" + segment + "/failed");
  request.json(Value(std::move(body)));
  TRY_ASSIGN(auto reply, send_to_backend(client, request, kRequest));
  // A status outside 2xx is false here, not an error.
  return reply.is_success();
}

support::Result<> mark_voice_paste(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                   std::string_view run_id, bool paste_success) {
  constexpr std::string_view kRequest = "mark voice paste request";
  TRY_ASSIGN(auto segment, id_segment(run_id, "run id", kRequest));
  auto request = backend_request(Method::Post, endpoint, "/v1/voice-runs/" + segment + "/paste");
  request.json(Value(Object{{"paste_success", paste_success}}));
  // Unlike the failed report, a status outside 2xx becomes an error, with this prefix.
  return send_expecting_success(client, request, kRequest, "mark voice paste failed: ");
}

}  // namespace hesk::backend_client
