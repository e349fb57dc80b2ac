/*
 * Turns history calls into HTTP requests to the backend and their replies into values or one-line
 * error texts. An id or a query goes into the path, a helper sends the request, and each failure
 * returns early as text that names the step that broke. Listing decodes a JSON body, while audio
 * is collected piece by piece from a streamed reply. Trace sending comes in two layers: one
 * returns the error, the other wraps it and turns the error into a log line.
 */
#include "desktop/backend_client/history.h"

#include <fmt/format.h>

#include "desktop/backend_client/log_target.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/url_paths.h"
#include "support/base/request_error.h"
#include "support/base/result.h"
#include "support/http/status.h"
#include "support/log/log.h"

namespace hesk::backend_client {

// Pairs each JSON key with its member; the list decode in fetch_history reads entries through this
// table. Members held as std::optional are declared with json::optional, the others with
// json::field.
support::json::RecordDescriptor<Recording> Recording::describe() {
  namespace json = support::json;
  using R = Recording;
  return json::record("Recording", json::field("id", &R::id), json::field("timestamp_ms", &R::timestamp_ms),
                      json::field("transcript", &R::transcript), json::field("polished", &R::polished),
                      json::optional("final_text", &R::final_text), json::field("word_count", &R::word_count),
                      json::field("recording_seconds", &R::recording_seconds),
                      json::field("model_used", &R::model_used), json::optional("confidence", &R::confidence),
                      json::optional("transcribe_ms", &R::transcribe_ms), json::optional("embed_ms", &R::embed_ms),
                      json::optional("polish_ms", &R::polish_ms), json::optional("target_app", &R::target_app),
                      json::field("edit_count", &R::edit_count), json::field("source", &R::source),
                      json::optional("audio_id", &R::audio_id),
                      json::optional("enriched_transcript", &R::enriched_transcript));
}

namespace {

using support::http::Method;

}  // namespace

// Because the status goes untested, an error reply such as a 500 with a JSON object as its body
// surfaces as "parse history failed", since an object is no list.
support::Result<std::vector<Recording>> fetch_history(const support::http::HttpClient& client,
                                                      const BackendEndpoint& endpoint, std::int64_t limit,
                                                      std::optional<std::int64_t> before) {
  // The limit is written as given, with no range check: limit 50 and before 1700 give
  // "/v1/history?limit=50&before=1700".
  std::string path = fmt::format("/v1/history?limit={}", limit);
  // Presence decides, not the value, so a before of 0 is still sent.
  if (before) path += fmt::format("&before={}", *before);
  TRY_ASSIGN(auto reply, read_from_backend(client, backend_request(Method::Get, endpoint, path), "get history",
                                           "parse history failed: "));
  auto list = support::json::decode<std::vector<Recording>>(reply.body);
  if (!list) return std::unexpected("parse history failed: " + list.error().text());
  // The move is needed because *list is an lvalue; without it every entry would be copied.
  return std::move(*list);
}

support::Result<> delete_recording(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                   std::string_view id) {
  constexpr std::string_view kRequest = "delete recording";
  // An id that cannot become a path segment ends the call here, before any request is built.
  TRY_ASSIGN(auto segment, id_segment(id, "recording id", kRequest));
  return send_expecting_success(client, backend_request(Method::Delete, endpoint, "/v1/recordings/" + segment),
                                kRequest, "delete error: ");
}

support::Result<std::string> fetch_recording_audio(const support::http::HttpClient& client,
                                                   const BackendEndpoint& endpoint, std::string_view recording_id) {
  // Refused before a URL is made, so an empty id costs no request.
  if (recording_id.empty()) return std::unexpected(support::request_failed("audio fetch", "recording id is empty"));
  // Starts from a complete URL instead of a path given to backend_request, hence the bearer header
  // set by hand.
  auto request = support::http::Request::get(recording_audio_url(endpoint.base_url, recording_id));
  request.header("Authorization", bearer_header(endpoint));
  // Streamed so that an error status is answered without reading its body, and so that a
  // failure while the body arrives is told apart from no answer at all.
  std::optional<int> status;
  std::string audio;
  support::http::StreamHandler handler;
  // The status is stored before the flow is chosen, so it is known even when the transfer is
  // stopped. A 404 leaves status at 404 and audio empty. Both handlers capture locals by reference
  // and must not run after this function returns.
  handler.on_head = [&](const support::http::ResponseHead& head) {
    status = head.status;
    return support::http::is_success_status(head.status) ? support::http::Flow::Continue : support::http::Flow::Stop;
  };
  handler.on_chunk = [&](std::string_view piece) {
    audio.append(piece);
    return support::http::Flow::Continue;
  };
  auto outcome = client.send_streaming(request, handler);
  // No head ever arrived. The transfer may still have reported success, which is why a fallback
  // cause is needed.
  if (!status) {
    const std::string cause = outcome ? std::string("no response") : outcome.error().display();
    return std::unexpected(support::request_failed("audio fetch", cause));
  }
  // Tested before outcome, so that whatever the client reports for a transfer stopped by on_head
  // cannot hide the HTTP status.
  if (!support::http::is_success_status(*status)) {
    return std::unexpected("audio fetch error: " + support::http::status_text(*status));
  }
  // The head was a success but the body broke off; the part already in audio is dropped, not
  // returned.
  if (!outcome) return std::unexpected(support::request_failed("audio read", outcome.error().display()));
  return audio;
}

support::Result<> send_dictation_trace(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view recording_id, const support::json::Value& trace) {
  constexpr std::string_view kRequest = "patch dictation trace";
  TRY_ASSIGN(auto segment, id_segment(recording_id, "recording id", kRequest));
  auto request = backend_request(Method::Post, endpoint, "/v1/observability/dictation/" + segment + "/trace");
  // The trace is nested as a JSON value, not as a string holding JSON.
  request.json(support::json::Value(support::json::Object{{"dictation_trace_json", trace}}));
  request.timeout(kDictationTraceTimeout);
  return send_expecting_success(client, request, kRequest, "patch dictation trace HTTP ");
}

// The arguments are references, so a caller running this on another task must keep them alive
// until it returns.
void upload_dictation_trace(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                            const std::string& recording_id, const support::json::Value& trace) {
  auto sent = send_dictation_trace(client, endpoint, recording_id, trace);
  if (!sent) {
    support::log::warn(kLogTarget, fmt::format("[observability] dictation paste trace patch failed recording_id={}: {}",
                                               recording_id, sent.error()));
  }
}

}  // namespace hesk::backend_client
