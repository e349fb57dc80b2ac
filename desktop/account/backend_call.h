#pragma once
// What a command that talks to the backend service starts from: a copy of the running backend's
// endpoint and a fresh HTTP client over the shell's HTTP services (one client per call, so no
// setting of one command reaches another).

#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/http/client.h"

namespace hesk::account {

struct BackendCall {
  backend_client::BackendEndpoint endpoint;
  support::http::HttpClient client;
};

// Errors, before any request is made: "lock failed" (the backend state's lock is poisoned),
// "backend not started" (no endpoint recorded yet, or no backend state at all).
support::Result<BackendCall> backend_call(const shell::AppHandle& app);

// A client with default settings over the shell's HTTP services.
support::http::HttpClient command_http_client(const shell::AppHandle& app);

}  // namespace hesk::account
