/*
 * Answers page commands about pending edits, review sessions and edit feedback by turning each
 * into a backend call. Every command takes the same path: it gets the endpoint from the backend
 * state, ends there with the error if that fails, then sends its request through the client
 * obtained for the app. The two reading commands convert the answer to JSON, while the others
 * answer null once their request has succeeded. Nothing is kept between calls.
 */
#include "desktop/vocabulary/pending_edit_commands.h"

#include "desktop/backend_client/vocabulary_routes.h"
#include "desktop/shell/backend/backend_guard.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::vocabulary {
namespace {

using support::json::Value;

}  // namespace

CommandReply get_pending_edits(const shell::AppHandle& app, backend_client::BackendState& backend) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  // The backend_client:: qualifier matters: the command has the same name as the function it
  // calls.
  TRY_ASSIGN(auto edits, backend_client::get_pending_edits(vocabulary_command_client(app), endpoint));
  return support::json::to_value(edits);
}

CommandReply resolve_pending_edit(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& id, const std::string& action) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::resolve_pending_edit(vocabulary_command_client(app), endpoint, id, action));
  // Reached only after the request succeeded, so a failed approval is never logged as approved.
  // The match is case-sensitive: "Approve" is sent on to the backend just the same but writes no
  // line here.
  if (action == "approve") {
    support::log::info("hesk_desktop::vocabulary",
                       "[vocabulary] pending edit approved; local ASR has no runtime bias refresh");
  }
  return Value();
}

CommandReply dismiss_pending_edit(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& id) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::dismiss_pending_edit(vocabulary_command_client(app), endpoint, id));
  return Value();
}

CommandReply get_next_edit_review_session(const shell::AppHandle& app, backend_client::BackendState& backend) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY_ASSIGN(auto next, backend_client::get_next_edit_review_session(vocabulary_command_client(app), endpoint));
  // An empty result is a normal answer here, not an error, and must be handled before the
  // dereference below.
  if (!next) return Value();
  return support::json::to_value(*next);
}

CommandReply skip_edit_review_session(const shell::AppHandle& app, backend_client::BackendState& backend,
                                      const std::string& session_id) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  TRY(backend_client::skip_edit_review_session(vocabulary_command_client(app), endpoint, session_id));
  return Value();
}

CommandReply submit_edit_feedback(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& recording_id, const std::string& user_kept,
                                  const std::optional<std::string>& target_app) {
  TRY_ASSIGN(auto endpoint, shell::backend_endpoint(backend));
  // An absent target_app is handed on as absent, not replaced by an empty string.
  TRY(backend_client::submit_edit_feedback(vocabulary_command_client(app), endpoint, recording_id, user_kept,
                                           target_app));
  return Value();
}

}  // namespace hesk::vocabulary
