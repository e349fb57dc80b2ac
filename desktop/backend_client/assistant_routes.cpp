/*
 * Talks to the assistant server: lists threads, fetches one thread and streams a chat reply. The
 * three requests first pass check_assistant_connection, which must succeed before the optional
 * connection is dereferenced and its token put in a header. The two reads share get_json, which
 * returns a parsed document or an error text; the chat hands pieces to a callback as they arrive
 * and settles its result only after the streaming call has returned.
 */
#include "desktop/backend_client/assistant_routes.h"

#include <fmt/format.h>

#include "core/paths/device_id.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/secure_origin.h"
#include "desktop/backend_client/url_paths.h"
#include "support/base/result.h"
#include "support/base/text.h"
#include "support/http/status.h"

namespace hesk::backend_client {

namespace {

using support::http::Method;
using support::json::Object;
using support::json::Value;

std::string route_url(const AssistantConnection& connection, std::string_view rest) {
  // A base ending in "//" loses both slashes, so with direct set and rest "threads" the URL ends
  // in "/api/tolvane/threads" with single slashes throughout.
  std::string base = connection.base_url;
  while (base.ends_with('/')) base.pop_back();
  return base + (connection.direct ? "/api/tolvane/" : "/v1/kelo/") + std::string(rest);
}

support::http::Request assistant_request(Method method, const AssistantConnection& connection, std::string_view rest) {
  auto request = support::http::Request::make(method, route_url(connection, rest));
  request.header("Authorization", "Bearer " + connection.token);
  return request;
}

// The assistant server's own text for a request that got no answer, which names no request.
constexpr std::string_view kUnreachable = "kelo unreachable: ";

support::Result<Value> get_json(const support::http::HttpClient& client, const support::http::Request& request) {
  auto reply = client.send(request);
  if (!reply) return std::unexpected(std::string(kUnreachable) + reply.error().display());
  if (!reply->is_success()) return std::unexpected(fmt::format("kelo error ({})", reply->status));
  return read_assistant_reply(reply->body);
}

}  // namespace

support::Result<Value> read_assistant_reply(std::string_view body) {
  auto value = Value::parse(body);
  if (!value) return std::unexpected("bad response: " + value.error().text());
  return std::move(*value);
}

// Tries the "error" string, then the raw body, then the status alone. {"error":" "} comes back as
// that raw JSON text, since the body itself is not blank; an empty body with 503 gives "Kelo error
// (503)".
std::string assistant_refusal_text(int status, std::string_view body) {
  // A blank reason names nothing: the panel would show an empty error.
  if (auto value = Value::parse(body)) {
    const Value* error = value->find("error");
    if (auto text = error ? error->as_string() : std::nullopt; text && !support::trim(*text).empty()) {
      return std::string(*text);
    }
  }
  if (!support::trim(body).empty()) return std::string(body);
  return fmt::format("Kelo error ({})", status);
}

support::Result<> check_assistant_connection(const std::optional<AssistantConnection>& connection) {
  if (!connection) return std::unexpected(std::string("not connected to Kelo"));
  // Runs before a request is built, so the token is attached only for a base URL that
  // require_secure_origin accepted.
  return require_secure_origin(connection->base_url, "assistant server");
}

support::Result<Value> kelo_list_threads(const support::http::HttpClient& client,
                                         const std::optional<AssistantConnection>& connection) {
  TRY(check_assistant_connection(connection));
  auto request = assistant_request(Method::Get, *connection, "threads?page=1&pageSize=30");
  request.timeout(kAssistantThreadsTimeout);
  return get_json(client, request);
}

support::Result<Value> kelo_fetch_thread(const support::http::HttpClient& client,
                                         const std::optional<AssistantConnection>& connection,
                                         std::string_view thread_id) {
  TRY(check_assistant_connection(connection));
  // An empty id would leave "threads/?page=1&pageSize=50", a path that names no thread.
  if (thread_id.empty()) return std::unexpected(std::string(kUnreachable) + "thread id is empty");
  auto request = assistant_request(Method::Get, *connection,
                                   "threads/" + percent_encode_segment(thread_id) + "?page=1&pageSize=50");
  request.timeout(kAssistantThreadsTimeout);
  return get_json(client, request);
}

std::string kelo_chat_body(std::string_view request_id, std::string_view message,
                           const std::optional<std::string>& thread_id) {
  Object body{{"requestId", request_id}, {"message", message}, {"mode", "high"}};
  // Without a thread the member is left out rather than sent as null. The key differs from the
  // three above, so the object's keys stay unique.
  if (thread_id) body.append_unchecked("threadId", Value(*thread_id));
  return Value(std::move(body)).dump();
}

support::Result<> kelo_chat(const support::http::HttpClient& client,
                            const std::optional<AssistantConnection>& connection, std::string_view message,
                            const std::optional<std::string>& thread_id,
                            const std::function<bool(std::string_view)>& on_piece,
                            const AssistantChatControl& control) {
  TRY(check_assistant_connection(connection));
  auto request = assistant_request(Method::Post, *connection, "chat");
  request.header("Accept", "text/event-stream");
  request.read_timeout(control.idle_limit);
  // Each call makes a new request id, so sending the same message again carries a different one.
  request.json_text(kelo_chat_body(core::new_uuid_v4(), message, thread_id));
  // Stays empty until a response head arrives, which is how the checks after the send tell no
  // answer from a refusal. on_chunk dereferences it and so relies on on_head having run.
  std::optional<int> status;
  std::string refusal_body;  // the body of a status outside 2xx, kept to name the refusal
  support::http::StreamHandler handler;
  handler.on_head = [&](const support::http::ResponseHead& head) {
    status = head.status;
    return support::http::Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    if (!support::http::is_success_status(*status)) {
      // The kept size never passes the limit, so the subtraction cannot wrap; once full, substr(0,
      // 0) appends nothing while the stream is read on.
      refusal_body.append(piece.substr(0, kAssistantRefusalBodyLimit - refusal_body.size()));
      return support::http::Flow::Continue;
    }
    return on_piece(piece) ? support::http::Flow::Continue : support::http::Flow::Stop;
  };
  auto outcome = client.send_streaming(request, handler, control.cancel);
  // Checked first, so a read timeout gets its own text whether or not a head had arrived.
  if (!outcome && outcome.error().timeout_phase() == support::http::TimeoutPhase::Read) {
    return std::unexpected(std::string(kAssistantStoppedResponding));
  }
  if (!status) {
    return std::unexpected("Couldn't reach Kelo: " +
                           (outcome ? std::string("no response") : outcome.error().display()));
  }
  // Comes before the check of the outcome, so a refusal whose body broke off is still named by its
  // status or the part received.
  if (!support::http::is_success_status(*status)) return std::unexpected(assistant_refusal_text(*status, refusal_body));
  // Pieces already passed to on_piece stay delivered when this error is returned.
  if (!outcome) return std::unexpected("Kelo stream interrupted: " + outcome.error().display());
  return {};
}

}  // namespace hesk::backend_client
