#pragma once
// The backend's vocabulary and edit-learning routes. Terms and ids go into their path segment
// percent-encoded, so no value can reach another route.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/edit_records.h"
#include "desktop/backend_client/endpoint.h"
#include "desktop/backend_client/vocabulary_records.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/value.h"

namespace hesk::backend_client {

inline constexpr std::chrono::seconds kClassifyEditTimeout{20};
inline constexpr std::chrono::seconds kEditReviewTimeout{5};

// The path segment the backend reserves for resetting the whole vocabulary.
inline constexpr std::string_view kResetAllSegment = "all";

// GET "/v1/vocabulary"; "list vocab failed: {}", "parse vocab list: {}".
support::Result<VocabListResponse> list_vocabulary(const support::http::HttpClient& client,
                                                   const BackendEndpoint& endpoint);
// GET "/v1/vocabulary/aliases"; "list vocab aliases failed: {}", "parse vocab aliases: {}".
support::Result<AliasesResponse> list_vocabulary_aliases(const support::http::HttpClient& client,
                                                         const BackendEndpoint& endpoint);
// POST "/v1/vocabulary" with {"term"}; "add vocab failed: {}", "add vocab error {status}: {body}".
support::Result<> add_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                      std::string_view term);

struct VocabTermPatch {
  std::optional<std::string> meaning;
  std::optional<std::string> term_type;
  std::optional<std::string> example_context;
};
// PATCH "/v1/vocabulary/{term}" with those of "example_context", "meaning" and "term_type" that
// are given. "patch vocab failed: {}", "patch vocab error {status}" for a status outside 2xx.
support::Result<> patch_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                        std::string_view term, const VocabTermPatch& patch);
// DELETE "/v1/vocabulary/{term}"; "delete vocab failed: {}", "delete vocab error {status}". The
// term "all" is refused before anything is sent: its request is the very request that resets
// the whole vocabulary.
support::Result<> delete_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                         std::string_view term);
// POST "/v1/vocabulary/{term}/star"; the new state, a missing or non-boolean "starred" counting
// as false. "star vocab failed: {}", "parse star response: {}".
support::Result<bool> star_vocabulary_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                           std::string_view term);
// The star request's answer as star_vocabulary_term reads it: "parse star response: {}" when it
// is not JSON.
support::Result<bool> read_star_reply(std::string_view body);
// DELETE "/v1/vocabulary/all"; "reset vocab failed: {}", "reset vocab error {status}".
support::Result<> reset_all_vocabulary(const support::http::HttpClient& client, const BackendEndpoint& endpoint);

// POST "/v1/classify-edit", 20 s, with the watcher's JSON body; the status is not tested.
// "classify edit failed: {}", "parse classify response: {}".
support::Result<ClassifyEditResponse> classify_edit(const support::http::HttpClient& client,
                                                    const BackendEndpoint& endpoint, const support::json::Value& body);
// POST "/v1/edit-feedback" with {"recording_id","user_kept","target_app"} (none as null).
// "submit feedback failed: {}", "edit-feedback error: {status}".
support::Result<> submit_edit_feedback(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view recording_id, std::string_view user_kept,
                                       const std::optional<std::string>& target_app);
// GET "/v1/pending-edits"; "get pending edits failed: {}", "parse pending edits: {}".
support::Result<PendingEditsResponse> get_pending_edits(const support::http::HttpClient& client,
                                                        const BackendEndpoint& endpoint);
// POST "/v1/pending-edits/{id}/resolve" with {"action"}; "resolve pending edit failed: {}",
// "resolve error: {status}".
support::Result<> resolve_pending_edit(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view id, std::string_view action);
// POST "/v1/pending-edits/{id}/dismiss"; "dismiss pending edit failed: {}", "dismiss error:
// {status}".
support::Result<> dismiss_pending_edit(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                       std::string_view id);
// GET "/v1/edit-review-sessions/next", 5 s; null (no session) or a session. "get next edit
// review session failed: {}", "parse next edit review session: {}".
support::Result<NextEditReviewSession> get_next_edit_review_session(const support::http::HttpClient& client,
                                                                    const BackendEndpoint& endpoint);
// POST "/v1/edit-review-sessions/{id}/skip", 5 s; "skip edit review session failed: {}", "skip
// edit review session returned {status}".
support::Result<> skip_edit_review_session(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                           std::string_view session_id);

struct ConfirmTerm {
  std::string term;
  std::string original;
  std::string action;
  std::optional<std::string> recording_id;  // null when none
  // Sent only when the caller has one: the notch sidecar's action sends the first four only.
  std::optional<std::string> context;
  // The vocabulary screen's command always writes "context", null when it has none.
  bool context_always = false;
};
// POST "/v1/confirm-term"; "confirm-term failed: {}", "confirm-term returned {status}".
support::Result<> confirm_term(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                               const ConfirmTerm& confirm);
// POST "/v1/block-correction" with {"variant","wrong_replacement"}; "block-correction failed: {}",
// "block-correction returned {status}".
support::Result<> block_correction(const support::http::HttpClient& client, const BackendEndpoint& endpoint,
                                   std::string_view variant, std::string_view wrong_replacement);

}  // namespace hesk::backend_client
