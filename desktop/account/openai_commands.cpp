/*
 * Runs each OpenAI account command as a single backend call, made only once the endpoint is ready;
 * otherwise that error is returned and no request goes out.
 */
#include "desktop/account/openai_commands.h"

#include "desktop/account/command_backend.h"
#include "desktop/shell/xdg/external_open.h"

namespace hesk::account {

support::Result<std::string> openai_connect(const shell::AppHandle& app, platform::UriOpener& opener) {
  TRY_ASSIGN(auto endpoint, ready_endpoint(app));
  TRY_ASSIGN(std::string url, backend_client::openai_initiate(command_http_client(app), endpoint));
  // Comes after the backend has begun the sign-in; a failed open returns its error instead of the
  // address.
  TRY(shell::open_external_url(opener, url));
  return url;
}

support::Result<backend_client::OpenAIStatus> openai_status(const shell::AppHandle& app) {
  TRY_ASSIGN(auto endpoint, ready_endpoint(app));
  return backend_client::openai_status(command_http_client(app), endpoint);
}

support::Result<void> openai_disconnect(const shell::AppHandle& app) {
  TRY_ASSIGN(auto endpoint, ready_endpoint(app));
  return backend_client::openai_disconnect(command_http_client(app), endpoint);
}

}  // namespace hesk::account
