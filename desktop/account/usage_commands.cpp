/*
 * Fetches each usage list as typed rows through the backend client and turns them into JSON for
 * the caller, with the first failing step's error ending the call.
 */
#include "desktop/account/usage_commands.h"

#include "desktop/account/command_backend.h"
#include "desktop/backend_client/usage.h"
#include "support/json/record.h"

namespace hesk::account {

support::Result<support::json::Value> get_app_usage(const shell::AppHandle& app) {
  TRY_ASSIGN(auto call, backend_call(app));
  TRY_ASSIGN(auto rows, backend_client::get_app_usage(call.client, call.endpoint));
  // Going through typed rows drops keys that the record does not know.
  return support::json::to_value(rows);
}

support::Result<support::json::Value> get_site_usage(const shell::AppHandle& app) {
  TRY_ASSIGN(auto call, backend_call(app));
  TRY_ASSIGN(auto rows, backend_client::get_site_usage(call.client, call.endpoint));
  return support::json::to_value(rows);
}

}  // namespace hesk::account
