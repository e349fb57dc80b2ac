#pragma once
// What every account command takes from the application before it asks the backend: a copy of
// the backend endpoint and an HTTP client on the program's clock and environment. Shared by the
// account commands so that each reports a missing backend the same way.

#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/http/client.h"

namespace hesk::account {

// A copy of the running backend's endpoint. Errors: "lock failed", "backend not started" (also
// when no backend state was registered at all).
support::Result<backend_client::BackendEndpoint> command_endpoint(const shell::AppHandle& app);

// The same copy for the commands that report both failures as one text: "backend not ready".
support::Result<backend_client::BackendEndpoint> ready_endpoint(const shell::AppHandle& app);

// A new client for one command's request, on the shell environment's clock and environment (one
// client per call, so no setting of one command reaches another).
support::http::HttpClient command_http_client(const shell::AppHandle& app);

// The endpoint and a client together, for commands that need both; the errors of
// `command_endpoint`.
struct BackendCall {
  backend_client::BackendEndpoint endpoint;
  support::http::HttpClient client;
};
support::Result<BackendCall> backend_call(const shell::AppHandle& app);

}  // namespace hesk::account
