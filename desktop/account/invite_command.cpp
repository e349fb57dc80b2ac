/*
 * Has the backend send one invitation and turns the outcome into JSON; an error from either step
 * returns first.
 */
#include "desktop/account/invite_command.h"

#include "desktop/account/command_backend.h"
#include "desktop/backend_client/usage.h"

namespace hesk::account {

support::Result<support::json::Value> send_invite_email(const shell::AppHandle& app, std::string_view to) {
  TRY_ASSIGN(auto call, backend_call(app));
  TRY_ASSIGN(auto outcome, backend_client::send_invite_email(call.client, call.endpoint, to));
  using support::json::Object;
  // Any outcome other than Sent answers "fallback_mailto".
  return support::json::Value(
      Object{{"status", outcome == backend_client::InviteOutcome::Sent ? "sent" : "fallback_mailto"}});
}

}  // namespace hesk::account
