#pragma once
// The assistant server's routes. The assistant subsystem owns the connection (a direct address
// from the environment, or the server URL stored with its credentials) and the shapes of the
// threads and of the chat stream; this file only sends the requests.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/value.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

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

// The assistant server is outside this machine's control: a thread request that gets no whole
// answer in this time fails as unreachable rather than holding its task for ever.
inline constexpr support::Duration kAssistantThreadsTimeout = std::chrono::seconds(30);

// GET "{base}/{prefix}/threads?page=1&pageSize=30"; any JSON answer. Errors: "kelo unreachable:
// {}", "kelo error ({status})" (the numeric status; the body is not read), "bad response: {}".
// Each request ends after kAssistantThreadsTimeout at the latest.
support::Result<support::json::Value> kelo_list_threads(const support::http::HttpClient& client,
                                                        const std::optional<AssistantConnection>& connection);

// GET "{base}/{prefix}/threads/{thread_id}?page=1&pageSize=50", the id encoded; the same texts.
support::Result<support::json::Value> kelo_fetch_thread(const support::http::HttpClient& client,
                                                        const std::optional<AssistantConnection>& connection,
                                                        std::string_view thread_id);

// A thread request's answer (the list of threads, or one thread's messages): any JSON value, else
// "bad response: {}".
support::Result<support::json::Value> read_assistant_reply(std::string_view body);

// A refusal's body names the reason in a line or a small object; more is neither kept nor shown.
inline constexpr std::size_t kAssistantRefusalBodyLimit = 64 * 1024;

// The error of a chat refused with `status`: the body's "error" when it is a JSON string with
// more than white space, else the body unchanged when it holds more than white space, else "Kelo
// error ({status})".
std::string assistant_refusal_text(int status, std::string_view body);

// The chat body: {"requestId","message","mode":"high"} and "threadId" when a thread is active.
std::string kelo_chat_body(std::string_view request_id, std::string_view message,
                           const std::optional<std::string>& thread_id);

// A reply that stays quiet this long (no head, or no byte of the stream) has stopped: an answer
// may take minutes of tool calls, but each of them sends progress long before this.
inline constexpr support::Duration kAssistantChatIdleLimit = std::chrono::minutes(5);
inline constexpr std::string_view kAssistantStoppedResponding = "Kelo stopped responding.";

// How a chat transfer ends besides its own end: `cancel` closes the connection at once (a newer
// message replaces this one), `idle_limit` ends a quiet one.
struct AssistantChatControl {
  support::CancellationToken cancel;
  support::Duration idle_limit = kAssistantChatIdleLimit;
};

// POST "{base}/{prefix}/chat" with a new version-4 request id, "Accept: text/event-stream";
// each piece of the stream goes to `on_piece` (false stops the read). Errors: "Couldn't reach
// Kelo: {}"; a status outside 2xx gives the body's "error" string, else the body text, else
// "Kelo error ({status})"; kAssistantStoppedResponding after the idle limit; "Kelo stream
// interrupted: {}" (a cancelled transfer among them).
support::Result<> kelo_chat(const support::http::HttpClient& client,
                            const std::optional<AssistantConnection>& connection, std::string_view message,
                            const std::optional<std::string>& thread_id,
                            const std::function<bool(std::string_view)>& on_piece,
                            const AssistantChatControl& control = {});

}  // namespace hesk::backend_client
