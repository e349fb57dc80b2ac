#pragma once
// The bodies of the commands through which the pages work through the corrections the backend
// keeps for the user's decision: pending edits, edit-review sessions and the user's feedback on
// an edit. Thin: one request each, no event, no local state. Ids go into their path as one
// encoded segment, and an empty id is refused, so no id can reach another route.

#include <optional>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/vocabulary/vocabulary_commands.h"

namespace hesk::vocabulary {

CommandReply get_pending_edits(const shell::AppHandle& app, backend_client::BackendState& backend);
// Logs an approval ("approve", exactly); the backend alone decides what the action means.
CommandReply resolve_pending_edit(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& id, const std::string& action);
CommandReply dismiss_pending_edit(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& id);
// Null when no session waits.
CommandReply get_next_edit_review_session(const shell::AppHandle& app, backend_client::BackendState& backend);
CommandReply skip_edit_review_session(const shell::AppHandle& app, backend_client::BackendState& backend,
                                      const std::string& session_id);
CommandReply submit_edit_feedback(const shell::AppHandle& app, backend_client::BackendState& backend,
                                  const std::string& recording_id, const std::string& user_kept,
                                  const std::optional<std::string>& target_app);

}  // namespace hesk::vocabulary
