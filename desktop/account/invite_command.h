#pragma once
// Sending an invitation e-mail through the backend service. A backend without e-mail delivery is
// no failure: the answer tells the pages to compose the message in the user's mail program.

#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::account {

// {"status":"sent"} or {"status":"fallback_mailto"}. `to` goes to the backend unchanged. Errors:
// those of backend_call(), "invite request failed: {}", "invite send error {status}: {body}".
support::Result<support::json::Value> send_invite_email(const shell::AppHandle& app, std::string_view to);

}  // namespace hesk::account
