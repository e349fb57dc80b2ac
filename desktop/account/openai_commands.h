#pragma once
// The front end's view of the backend's link to the user's OpenAI account: start the browser
// sign-in, ask whether the link exists, drop it. The backend keeps the link; nothing is kept here.

#include <string>

#include "desktop/backend_client/usage.h"
#include "desktop/shell/app_handle.h"
#include "platform/uri/uri_opener.h"
#include "support/base/result.h"

namespace hesk::account {

// Asks the backend to begin the sign-in, opens the page it names and answers its address.
// Errors: "backend not ready", "initiate failed: {}", "parse failed: {}", "no auth_url in
// response", "refusing to open scheme: {url}", "failed to open: {}".
support::Result<std::string> openai_connect(const shell::AppHandle& app, platform::UriOpener& opener);

// Errors: "backend not ready", "status failed: {}", "parse failed: {}". An error answer whose
// body is JSON is a status like any other.
support::Result<backend_client::OpenAIStatus> openai_status(const shell::AppHandle& app);

// Errors: "backend not ready", "disconnect failed: {}", and "disconnect error: {status}" when the
// backend answers outside 2xx: it may have kept the link, so the front end must not show it gone.
support::Result<void> openai_disconnect(const shell::AppHandle& app);

}  // namespace hesk::account
