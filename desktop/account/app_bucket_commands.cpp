/*
 * Runs three commands against the workspace server. Each first obtains a client and an endpoint
 * from backend_call and then makes one request with them; an error at either step ends the
 * command.
 */
#include "desktop/account/app_bucket_commands.h"

#include "desktop/account/command_backend.h"
#include "desktop/backend_client/workspace.h"
#include "support/json/record.h"

namespace hesk::account {

support::Result<support::json::Value> get_app_buckets(const shell::AppHandle& app) {
  TRY_ASSIGN(auto call, backend_call(app));
  return backend_client::get_app_buckets(call.client, call.endpoint);
}

support::Result<support::json::Value> get_profile_insights(const shell::AppHandle& app) {
  TRY_ASSIGN(auto call, backend_call(app));
  TRY_ASSIGN(auto insights, backend_client::get_profile_insights(call.client, call.endpoint));
  // Unlike the buckets, which arrive as a JSON value already, the insights still have to be
  // converted.
  return support::json::to_value(insights);
}

support::Result<support::json::Value> set_app_bucket(const shell::AppHandle& app, std::string_view app_key,
                                                     std::string_view bucket_key) {
  TRY_ASSIGN(auto call, backend_call(app));
  TRY(backend_client::set_app_bucket(call.client, call.endpoint, app_key, bucket_key));
  // The server's answer carries nothing for the caller, so success is a null value.
  return support::json::Value();
}

}  // namespace hesk::account
