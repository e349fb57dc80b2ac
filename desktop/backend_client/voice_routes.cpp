/*
 * Sends the streamed repair, refine and text polish requests, a telemetry patch and the two
 * problem requests. The streaming functions differ in path, names and status wording and share
 * stream_route, which passes the observer on to the stream sender. The problem functions share
 * problem_answer, which sorts failures into transport, status and parse errors and returns the
 * parsed JSON without mapping it to a record. Bodies given as a Value are passed through
 * unchanged, so their shape is the caller's duty.
 */
#include "desktop/backend_client/voice_routes.h"

#include <fmt/format.h>

#include <functional>

#include "desktop/backend_client/request.h"
#include "desktop/backend_client/voice_stream_send.h"
#include "support/base/request_error.h"
#include "support/base/result.h"
#include "support/http/status.h"

namespace hesk::backend_client {

namespace {

using support::http::Method;
using support::json::Value;

// The text of a status outside 2xx, from the status and the body read so far.
using StatusText = std::function<std::string(int status, const std::string& body)>;

// The closure stores `what` as a view, not a copy, so the characters must outlive it; the callers
// here pass string literals. The excerpt is limited by kApiErrorBodyBytes, counted in bytes, which
// keeps a long error page out of the message.
StatusText status_and_excerpt(std::string_view what) {
  return [what](int status, const std::string& body) {
    return fmt::format("{} error {}: {}", what, support::http::status_text(status),
                       support::error_body_excerpt(body, support::BodyCut::Bytes, kApiErrorBodyBytes));
  };
}

// `status_text` only words the failure: the versions passed in here do not notify the observer
// themselves, unlike failed_status of the voice polish request.
VoiceResult stream_route(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                         std::string_view path, const Value& body, std::string_view request_name,
                         const StatusText& status_text, const VoiceObserver& observer) {
  auto request = backend_request(Method::Post, endpoint, path);
  request.header("Accept", "text/event-stream");
  request.json(body);
  request.timeout(kVoiceStreamTimeout);

  VoiceStreamTexts texts;
  // Holds request_name as a view, which is enough while the send completes within this call.
  texts.transport = [request_name](const std::string& cause) { return support::request_failed(request_name, cause); };
  texts.status = status_text;
  return send_voice_stream(client, request, observer, texts);
}

// A JSON answer of the problem routes: the status tested, the body parsed.
std::expected<Value, ApiError> problem_answer(const support::http::HttpClient& client,
                                              const support::http::Request& request, std::string_view what,
                                              std::string_view request_name, std::string_view parse_text) {
  // The order of the tests decides which error wins: no answer, then a bad status, then an
  // unreadable body, then invalid JSON.
  auto reply = send_for_reply(client, request, request_name);
  if (!reply) return std::unexpected(ApiError::transport(std::move(reply.error())));
  const support::http::Response& response = reply->response;
  // Tested ahead of body_failure, so a 500 whose body broke off is still reported as a 500 and not
  // as a parse error.
  if (!response.is_success()) {
    // A body that could not be read counts as empty.
    const std::string body = reply->body_failure ? std::string() : response.body;
    return std::unexpected(api_error_from_body(what, static_cast<std::uint16_t>(response.status), body));
  }
  // Only a success status gets this far, so a broken body leaves nothing to return; it counts as a
  // parse failure under the same prefix as invalid JSON.
  if (reply->body_failure) return std::unexpected(ApiError::parse(std::string(parse_text) + *reply->body_failure));
  auto value = Value::parse(response.body);
  if (!value) return std::unexpected(ApiError::parse(std::string(parse_text) + value.error().text()));
  return std::move(*value);
}

}  // namespace

VoiceResult stream_voice_repair(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                const Value& body, const VoiceObserver& observer) {
  return stream_route(client, endpoint, "/v1/voice/repair", body, "voice repair request",
                      status_and_excerpt("voice/repair"), observer);
}

VoiceResult stream_text_refine_last(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                    const Value& body, const VoiceObserver& observer) {
  return stream_route(client, endpoint, "/v1/text/refine-last", body, "text refine request",
                      status_and_excerpt("text/refine-last"), observer);
}

VoiceResult stream_text_polish(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                               const Value& body, const VoiceObserver& observer) {
  // Takes its wording from api_error_from_body, where the other two streaming routes quote an
  // excerpt of the body.
  return stream_route(
      client, endpoint, "/v1/text/polish", body, "text polish request",
      [](int status, const std::string& error_body) {
        return api_error_from_body("text/polish", static_cast<std::uint16_t>(status), error_body).display();
      },
      observer);
}

support::Result<> patch_telemetry_run(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                      std::string_view run_id, const Value& patch) {
  constexpr std::string_view kRequest = "telemetry patch";
  // A run id that cannot form a path segment returns here, before a request exists. The encoded id
  // becomes the last segment of the path.
  TRY_ASSIGN(auto segment, id_segment(run_id, "run id", kRequest));
  auto request = backend_request(Method::Patch, endpoint, "/v1/telemetry/runs/" + segment);
  request.json(patch);
  request.timeout(kTelemetryPatchTimeout);
  return send_expecting_success(client, request, kRequest, "telemetry patch error: ");
}

std::vector<support::http::MultipartPart> problem_transcribe_form(const ProblemTranscribeInputs& inputs) {
  using support::http::MultipartPart;
  std::vector<MultipartPart> parts;
  // An empty recording gives no audio part, so the form can consist of the transcript fields
  // alone, or of nothing when no input is set; neither case is refused here.
  if (!inputs.wav.empty()) {
    parts.push_back(MultipartPart::file("audio", inputs.wav, "problem-recording.wav", "audio/wav"));
  }
  if (inputs.client_run_id) parts.push_back(MultipartPart::text("client_run_id", *inputs.client_run_id));
  // Text and metadata sit in one optional, so they go out as a pair or not at all, unlike in
  // polish_form, which tests them separately.
  if (inputs.pre_transcript) {
    parts.push_back(MultipartPart::text("pre_transcript", inputs.pre_transcript->text));
    parts.push_back(MultipartPart::text("pre_transcript_meta", transcript_meta_json(inputs.pre_transcript->meta)));
  }
  return parts;
}

std::expected<Value, ApiError> problem_transcribe(const support::http::HttpClient& client,
                                                  const BackendEndpoint& endpoint,
                                                  const ProblemTranscribeInputs& inputs) {
  auto request = backend_request(Method::Post, endpoint, "/v1/problem/transcribe");
  request.multipart(problem_transcribe_form(inputs));
  request.timeout(kProblemTranscribeTimeout);
  // Three texts serve three failures: "problem/transcribe" for a bad status, the request name for
  // a transport failure, and the last one as the prefix of a parse failure.
  return problem_answer(client, request, "problem/transcribe", "problem transcribe request",
                        "problem transcribe response parse failed: ");
}

std::expected<Value, ApiError> problem_solve(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                             const Value& body) {
  auto request = backend_request(Method::Post, endpoint, "/v1/problem/solve");
  request.json(body);
  // Has its own limit, apart from that of transcribing, so either can be changed without touching
  // the other.
  request.timeout(kProblemSolveTimeout);
  return problem_answer(client, request, "problem/solve", "problem solve request",
                        "problem solve response parse failed: ");
}

}  // namespace hesk::backend_client
