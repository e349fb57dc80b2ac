#pragma once
// The assistant server's routes. The assistant subsystem owns the connection (a direct address
// from the environment, or the server URL stored with its credentials) and the shapes of the
// threads and of the chat stream; this file only sends the requests.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/value.h"

namespace hesk::backend_client {

struct AssistantConnection {
  std::string base_url;  // trailing "/" characters are removed when a route is formed
  std::string token;     // sent as "Bearer {token}"
  // The direct address uses the paths under "/api/tolvane/", a stored server URL those under
  // "/v1/kelo/".
  bool direct = false;
};

// The connection checked before any route: none fails with "not connected to Kelo"; an address
// that is not https:// (or loopback) is refused, since the token would travel in the clear.
support::Result<> check_assistant_connection(const std::optional<AssistantConnection>& connection);

// GET "{base}/{prefix}/threads?page=1&pageSize=30"; any JSON answer. Errors: "kelo unreachable:
// {}", "kelo error ({status})", "bad response: {}".
support::Result<support::json::Value> kelo_list_threads(const support::http::HttpClient& client,
                                                        const std::optional<AssistantConnection>& connection);

// GET "{base}/{prefix}/threads/{thread_id}?page=1&pageSize=50", the id encoded; the same texts.
support::Result<support::json::Value> kelo_fetch_thread(const support::http::HttpClient& client,
                                                        const std::optional<AssistantConnection>& connection,
                                                        std::string_view thread_id);

// The chat body: {"requestId","message","mode":"high"} and "threadId" when a thread is active.
std::string kelo_chat_body(std::string_view request_id, std::string_view message,
                           const std::optional<std::string>& thread_id);

// POST "{base}/{prefix}/chat" with a new version-4 request id, "Accept: text/event-stream";
// each piece of the stream goes to `on_piece` (false stops the read). Errors: "Couldn't reach
// Kelo: {}", "Kelo error ({status})", "Kelo stream interrupted: {}".
support::Result<> kelo_chat(const support::http::HttpClient& client,
                            const std::optional<AssistantConnection>& connection, std::string_view message,
                            const std::optional<std::string>& thread_id,
                            const std::function<bool(std::string_view)>& on_piece);

}  // namespace hesk::backend_client
