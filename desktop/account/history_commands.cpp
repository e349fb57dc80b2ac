/*
 * Fetches one page of history through the backend client: an endpoint error returns before any
 * request is made, an absent limit becomes 50, and an absent `before` is passed on still absent.
 */
#include "desktop/account/history_commands.h"

#include "desktop/account/command_backend.h"

namespace hesk::account {

support::Result<std::vector<backend_client::Recording>> get_history(const shell::AppHandle& app,
                                                                    std::optional<std::int64_t> limit,
                                                                    std::optional<std::int64_t> before) {
  TRY_ASSIGN(auto endpoint, command_endpoint(app));
  return backend_client::fetch_history(command_http_client(app), endpoint, limit.value_or(kDefaultHistoryLimit),
                                       before);
}

}  // namespace hesk::account
