#pragma once
// The workspace server's profile of the user and its application buckets. The server's address,
// the sign-in token and the active workspace come from the backend service's enterprise status
// before every call; nothing is kept here.

#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::account {

// Errors shared by the three: those of backend_call(), those of the enterprise status, "not
// signed in to a workspace", "workspace server URL not configured" (the token is tested first),
// and the refusal of a server address that would carry the token in the clear.

// The server's bucket document, whatever JSON it is. "app buckets failed: {}", "parse app
// buckets: {}".
support::Result<support::json::Value> get_app_buckets(const shell::AppHandle& app);

// {"run_stats", "knowledge", "buckets"}. "profile insights failed: {}", "parse profile
// insights: {}".
support::Result<support::json::Value> get_profile_insights(const shell::AppHandle& app);

// Null once the server took the move (10 s at most). "set app bucket failed: {}", "set app
// bucket failed: HTTP {status}".
support::Result<support::json::Value> set_app_bucket(const shell::AppHandle& app, std::string_view app_key,
                                                     std::string_view bucket_key);

}  // namespace hesk::account
