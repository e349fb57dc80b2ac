/*
 * Turns each vocabulary, edit-learning and review-session action into one HTTP exchange with the
 * backend. A function builds its path, adds a JSON body or a timeout where the route has one, and
 * hands the request to a shared sender, which yields a result or an error. Paths holding a term or
 * an id come from two local helpers that can fail, and such a function then returns before
 * sending. Nothing is kept between calls: client and endpoint arrive as arguments, and calls that
 * edit the vocabulary do not give back the new list.
 */
#include "desktop/backend_client/vocabulary_routes.h"

#include <fmt/format.h>

#include "desktop/backend_client/request.h"
#include "support/base/request_error.h"
#include "support/base/result.h"
#include "support/http/status.h"

namespace hesk::backend_client {

namespace {

using support::http::Method;
using support::json::Object;
using support::json::Value;

// "/v1/vocabulary/{term}{suffix}", the term encoded; an empty term would name the collection.
support::Result<std::string> term_path(std::string_view term, std::string_view suffix, std::string_view request_name) {
  // A refused term ends the function here, and TRY_ASSIGN in the callers passes the error on with
  // nothing sent. Only the term is encoded; the suffix is appended raw, so it must be fixed text
  // such as "/star". The term "a/b" with that suffix gives "/v1/vocabulary/a%2Fb/star", where the
  // term is still a single segment.
  TRY_ASSIGN(auto segment, id_segment(term, "vocabulary term", request_name));
  return "/v1/vocabulary/" + segment + std::string(suffix);
}

// "{prefix}{id}{suffix}", the id encoded.
support::Result<std::string> id_path(std::string_view prefix, std::string_view id, std::string_view what,
                                     std::string_view suffix, std::string_view request_name) {
  // The prefix has to end in a slash and the suffix to begin with one, because nothing is inserted
  // between the pieces: "/v1/pending-edits/", "42" and "/resolve" give
  // "/v1/pending-edits/42/resolve".
  TRY_ASSIGN(auto segment, id_segment(id, what, request_name));
  return std::string(prefix) + segment + std::string(suffix);
}

}  // namespace

support::Result<VocabListResponse> list_vocabulary(const support::http::HttpClient& client,
                                                   const BackendEndpoint& endpoint) {
  // The two texts keep the failure kinds apart: the first names the request when the exchange
  // fails, the second stands in front of the reader's message when the answer does not fit
  // VocabListResponse.
  return send_reading<VocabListResponse>(client, backend_request(Method::Get, endpoint, "/v1/vocabulary"), "list vocab",
                                         "parse vocab list: ");
}

support::Result<AliasesResponse> list_vocabulary_aliases(const support::http::HttpClient& client,
                                                         const BackendEndpoint& endpoint) {
  return send_reading<AliasesResponse>(client, backend_request(Method::Get, endpoint, "/v1/vocabulary/aliases"),
                                       "list vocab aliases", "parse vocab aliases: ");
}

support::Result<> add_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                      std::string_view term) {
  auto request = backend_request(Method::Post, endpoint, "/v1/vocabulary");
  request.json(Value(Object{{"term", term}}));
  // The reply itself is needed here, since the error text below quotes its body as well as its
  // status. A transport failure has already returned by the time the status is tested.
  TRY_ASSIGN(auto reply, send_to_backend(client, request, "add vocab"));
  if (!reply.is_success()) {
    return std::unexpected(fmt::format("add vocab error {}: {}", support::http::status_text(reply.status), reply.body));
  }
  // The answer's body is dropped on success, so a caller that wants to show the stored row has to
  // list the vocabulary again.
  return {};
}

support::Result<> patch_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                        std::string_view term, const VocabTermPatch& patch) {
  constexpr std::string_view kRequest = "patch vocab";
  // Built before the request, so a term that cannot form a segment fails without touching the
  // network.
  TRY_ASSIGN(auto path, term_path(term, "", kRequest));
  auto request = backend_request(Method::Patch, endpoint, path);
  // Only the fields given, keys in byte order; an empty body still goes out.
  Object body;
  // Tests whether the optional is set, not whether its text is empty: a patch with only meaning =
  // "" sends {"meaning":""}, while an unset field has no key at all rather than null. A new field
  // belongs at its place in the byte order, under a key not used yet, since the append is the
  // unchecked kind.
  if (patch.example_context) body.append_unchecked("example_context", Value(*patch.example_context));
  if (patch.meaning) body.append_unchecked("meaning", Value(*patch.meaning));
  if (patch.term_type) body.append_unchecked("term_type", Value(*patch.term_type));
  request.json(Value(std::move(body)));
  TRY_ASSIGN(auto reply, send_to_backend(client, request, kRequest));
  // A refused edit is no edit: reporting it done would tell the views to reload for nothing.
  if (!reply.is_success()) {
    // Leaves out the reply's body, unlike add_vocabulary_term, so the status is the only detail a
    // caller can show.
    return std::unexpected(fmt::format("patch vocab error {}", support::http::status_text(reply.status)));
  }
  return {};
}

support::Result<> delete_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                         std::string_view term) {
  constexpr std::string_view kRequest = "delete vocab";
  // Has to look at the term before the request is built: percent-encoding leaves plain letters
  // alone, so "all" would come out as the same DELETE path that reset_all_vocabulary uses. The
  // match is exact, so "All" goes on as an ordinary term.
  if (term == kResetAllSegment) {
    return std::unexpected(support::request_failed(
        kRequest, fmt::format("the term \"{}\" cannot be deleted on its own: the backend reads that request as "
                              "resetting the whole vocabulary",
                              term)));
  }
  TRY_ASSIGN(auto path, term_path(term, "", kRequest));
  return send_expecting_success(client, backend_request(Method::Delete, endpoint, path), kRequest,
                                "delete vocab error ");
}

support::Result<bool> star_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                           std::string_view term) {
  constexpr std::string_view kRequest = "star vocab";
  TRY_ASSIGN(auto path, term_path(term, "/star", kRequest));
  // The parse prefix given here is the one read_star_reply uses too, so an unreadable body and a
  // body that is not JSON reach the caller under one wording.
  TRY_ASSIGN(auto reply, read_from_backend(client, backend_request(Method::Post, endpoint, path), kRequest,
                                           "parse star response: "));
  return read_star_reply(reply.body);
}

support::Result<bool> read_star_reply(std::string_view body) {
  auto value = Value::parse(body);
  if (!value) return std::unexpected("parse star response: " + value.error().text());
  const Value* starred = value->find("starred");
  // The pointer test must come first, as a reply without the key yields null. {"starred":true}
  // gives true; {"starred":"yes"} and {} give false without an error, so false alone does not
  // prove that the backend reported an unstarred term.
  return starred != nullptr && starred->as_bool().value_or(false);
}

support::Result<> reset_all_vocabulary(const support::http::HttpClient& client, const BackendEndpoint& endpoint) {
  // The path is joined from kResetAllSegment, the same constant that drives the refusal in
  // delete_vocabulary_term. Changing the reserved word therefore moves both together; a literal
  // here would let them drift apart.
  return send_expecting_success(
      client, backend_request(Method::Delete, endpoint, "/v1/vocabulary/" + std::string(kResetAllSegment)),
      "reset vocab", "reset vocab error ");
}

support::Result<ClassifyEditResponse> classify_edit(const support::http::HttpClient& client,
                                                    const BackendEndpoint& endpoint, const Value& body) {
  auto request = backend_request(Method::Post, endpoint, "/v1/classify-edit");
  request.json(body);
  request.timeout(kClassifyEditTimeout);
  // With the status untested, an error answer is judged by its body alone: it fails as a parse
  // error unless it happens to read as a ClassifyEditResponse.
  return send_reading<ClassifyEditResponse>(client, request, "classify edit", "parse classify response: ");
}

support::Result<> submit_edit_feedback(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view recording_id, std::string_view user_kept,
                                       const std::optional<std::string>& target_app) {
  auto request = backend_request(Method::Post, endpoint, "/v1/edit-feedback");
  // A missing target_app stays in the body as null, in contrast to patch_vocabulary_term, where an
  // unset field has no key.
  request.json(Value(
      Object{{"recording_id", recording_id}, {"user_kept", user_kept}, {"target_app", optional_text(target_app)}}));
  return send_expecting_success(client, request, "submit feedback", "edit-feedback error: ");
}

support::Result<PendingEditsResponse> get_pending_edits(const support::http::HttpClient& client,
                                                        const BackendEndpoint& endpoint) {
  return send_reading<PendingEditsResponse>(client, backend_request(Method::Get, endpoint, "/v1/pending-edits"),
                                            "get pending edits", "parse pending edits: ");
}

support::Result<> resolve_pending_edit(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view id, std::string_view action) {
  constexpr std::string_view kRequest = "resolve pending edit";
  TRY_ASSIGN(auto path, id_path("/v1/pending-edits/", id, "pending edit id", "/resolve", kRequest));
  auto request = backend_request(Method::Post, endpoint, path);
  // The action goes out as given, with no check against known values, so the caller has to supply
  // one the backend accepts.
  request.json(Value(Object{{"action", action}}));
  return send_expecting_success(client, request, kRequest, "resolve error: ");
}

support::Result<> dismiss_pending_edit(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view id) {
  constexpr std::string_view kRequest = "dismiss pending edit";
  TRY_ASSIGN(auto path, id_path("/v1/pending-edits/", id, "pending edit id", "/dismiss", kRequest));
  return send_expecting_success(client, backend_request(Method::Post, endpoint, path), kRequest, "dismiss error: ");
}

support::Result<NextEditReviewSession> get_next_edit_review_session(const support::http::HttpClient& client,
                                                                    const BackendEndpoint& endpoint) {
  auto request = backend_request(Method::Get, endpoint, "/v1/edit-review-sessions/next");
  request.timeout(kEditReviewTimeout);
  TRY_ASSIGN(auto reply,
             read_from_backend(client, request, "get next edit review session", "parse next edit review session: "));
  // A JSON null decodes successfully and means that no session waits, so callers have to tell an
  // error apart from an empty success.
  auto session = support::json::decode<NextEditReviewSession>(reply.body);
  if (!session) return std::unexpected("parse next edit review session: " + session.error().text());
  return std::move(*session);
}

support::Result<> skip_edit_review_session(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                           std::string_view session_id) {
  constexpr std::string_view kRequest = "skip edit review session";
  TRY_ASSIGN(auto path, id_path("/v1/edit-review-sessions/", session_id, "review session id", "/skip", kRequest));
  auto request = backend_request(Method::Post, endpoint, path);
  // Shares its limit with get_next_edit_review_session, so changing kEditReviewTimeout affects
  // both fetching and skipping.
  request.timeout(kEditReviewTimeout);
  return send_expecting_success(client, request, kRequest, "skip edit review session returned ");
}

support::Result<> confirm_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                               const ConfirmTerm& confirm) {
  Object body{{"term", confirm.term},
              {"original", confirm.original},
              {"action", confirm.action},
              {"recording_id", optional_text(confirm.recording_id)}};
  // Three cases: a set context is sent as text whatever the flag says; an unset one with
  // context_always gives "context":null; an unset one without it leaves four keys. recording_id
  // has no such choice and is written as null when unset.
  if (confirm.context || confirm.context_always) body.append_unchecked("context", optional_text(confirm.context));
  auto request = backend_request(Method::Post, endpoint, "/v1/confirm-term");
  request.json(Value(std::move(body)));
  return send_expecting_success(client, request, "confirm-term", "confirm-term returned ");
}

support::Result<> block_correction(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                   std::string_view variant, std::string_view wrong_replacement) {
  auto request = backend_request(Method::Post, endpoint, "/v1/block-correction");
  // Both texts travel in the body rather than the path, so neither segment encoding nor an early
  // return is involved.
  request.json(Value(Object{{"variant", variant}, {"wrong_replacement", wrong_replacement}}));
  return send_expecting_success(client, request, "block-correction", "block-correction returned ");
}

}  // namespace hesk::backend_client
