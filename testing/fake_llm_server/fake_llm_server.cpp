/*
 * Imitates a chat completions server that tells which feature is calling from the opening of the
 * system prompt. Each request is parsed, recorded and then answered from the first source that has
 * something: the route's queue of scripted replies, its standing answer, or a built-in default.
 * Tests set these through methods, or over HTTP once the control routes are enabled. One mutex
 * guards the queues, the answers and the recorded requests.
 */
#include "testing/fake_llm_server/fake_llm_server.h"

#include <utility>

#include "support/json/value.h"

namespace test_llm {

namespace {

struct RouteOpening {
  Route route;
  std::string_view name;
  std::string_view opening;  // empty: matches nothing
};

// The opening sentence of each feature's system prompt.
constexpr RouteOpening kRoutes[] = {
    {Route::cleanup, "cleanup", "You are a meeting transcript cleanup engine."},
    {Route::transliteration, "transliteration", "You transliterate meeting-transcript lines"},
    {Route::minutes, "minutes", "You are Tolvane's meeting intelligence engine."},
    {Route::minutes_verify, "minutes_verify", "You are Tolvane's strict meeting intelligence verifier."},
    {Route::digest, "digest", "You are Tolvane's cross-meeting digest engine."},
    {Route::digest_verify, "digest_verify", "You are Tolvane's strict cross-meeting digest verifier."},
    {Route::meeting_chat, "meeting_chat", "You are Tolvane's meeting Q&A engine."},
    {Route::digest_chat, "digest_chat", "You are Tolvane's cross-meeting Q&A engine."},
    {Route::other, "other", ""},
};

// A missing member and one that is not a string both come back as an empty string, so callers
// cannot tell them from a member that is really empty.
std::string string_member(const support::json::Value& object, std::string_view key) {
  const support::json::Value* member = object.find(key);
  const std::string* text = member ? member->get_string() : nullptr;
  return text ? *text : std::string();
}

// The content of the first message with that role.
std::string message_of(const support::json::Value& body, std::string_view role) {
  const support::json::Value* messages = body.find("messages");
  const support::json::Array* list = messages ? messages->get_array() : nullptr;
  if (!list) return {};
  for (const support::json::Value& message : *list) {
    // Entries that are not objects are skipped. The search ends at the first matching role even if
    // its content is not a string, and the result is then empty.
    if (message.is_object() && string_member(message, "role") == role) return string_member(message, "content");
  }
  return {};
}

// Never fails: a body that is not a JSON object still gives a record, with the raw request kept,
// the text fields empty and the route other.
LlmRequest read_request(const test_http::RecordedRequest& raw) {
  LlmRequest request;
  request.raw = raw;
  request.authorization = raw.header("Authorization").value_or("");
  auto body = support::json::Value::parse(raw.body);
  if (body && body->is_object()) {
    request.model = string_member(*body, "model");
    const support::json::Value* stream = body->find("stream");
    request.stream = stream && stream->as_bool().value_or(false);
    request.system_prompt = message_of(*body, "system");
    request.user_message = message_of(*body, "user");
  }
  // Must follow the parsing above, as the route is derived from the system prompt alone.
  request.route = route_of_system_prompt(request.system_prompt);
  return request;
}

// The reply a control script asks for, or none when the script is not understood.
std::optional<test_http::Reply> scripted_reply(const support::json::Value& script) {
  const support::json::Value* status = script.find("status");
  const int code = status ? static_cast<int>(status->as_i64().value_or(200)) : 200;
  const support::json::Value* stream = script.find("stream");
  const bool streamed = stream && stream->as_bool().value_or(false);
  std::optional<std::string> retry_after;
  // Only a string counts; a number here is ignored.
  if (const support::json::Value* header = script.find("retry_after"); header && header->get_string()) {
    retry_after = *header->get_string();
  }
  // Content wins over body when a script has both. The status and retry_after are used only for a
  // body.
  if (const support::json::Value* content = script.find("content"); content && content->get_string()) {
    const Usage usage{20, 4, 0, std::nullopt, std::nullopt};
    if (!streamed) return completion(*content->get_string(), usage);
    StreamScript pieces{{}, usage, true};
    const std::string& text = *content->get_string();
    for (std::size_t at = 0; at < text.size();) {
      // Searching from at + 1 passes over the space that starts a piece, and makes each piece at
      // least one byte long, so the loop always advances. "a b c" becomes "a", " b" and " c",
      // which join back to the exact text; empty content gives no pieces.
      std::size_t next = text.find(' ', at + 1);
      if (next == std::string::npos) next = text.size();
      pieces.pieces.push_back(text.substr(at, next - at));
      at = next;
    }
    return stream_cut_at(stream_wire(pieces), {});
  }
  if (const support::json::Value* body = script.find("body"); body && body->get_string()) {
    return status_reply(code, *body->get_string(), retry_after);
  }
  // A status alone is not enough to build a reply.
  return std::nullopt;
}

}  // namespace

std::string_view route_name(Route route) {
  for (const RouteOpening& entry : kRoutes) {
    if (entry.route == route) return entry.name;
  }
  return "other";
}

// The match is exact. "other" can be named too, which lets a script address requests whose prompt
// fits no feature.
std::optional<Route> route_named(std::string_view name) {
  for (const RouteOpening& entry : kRoutes) {
    if (entry.name == name) return entry.route;
  }
  return std::nullopt;
}

Route route_of_system_prompt(std::string_view system_prompt) {
  for (const RouteOpening& entry : kRoutes) {
    // Every text starts with the empty string, so an empty opening has to be passed over. No
    // opening in the table is the beginning of another, so the order of the entries does not
    // decide the result.
    if (!entry.opening.empty() && system_prompt.starts_with(entry.opening)) return entry.route;
  }
  return Route::other;
}

FakeLlmServer::FakeLlmServer() {
  server_.on("POST", std::string(kChatCompletionsPath),
             [this](const test_http::RecordedRequest& request) { return serve(request); });
}

// The handlers hold a pointer to this object, so the server is stopped while the members still
// exist.
FakeLlmServer::~FakeLlmServer() { server_.stop(); }

// Adds behind replies still waiting for that route; it does not replace them.
void FakeLlmServer::script(Route route, std::vector<test_http::Reply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[route];
  for (test_http::Reply& reply : replies) queue.push_back(std::move(reply));
}

// Replaces the route's earlier standing answer. It is used only while the route's queue is empty,
// and for any number of requests.
void FakeLlmServer::answer(Route route, test_http::Reply reply) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(route, std::move(reply));
}

// Also forgets the recorded requests, so counts start again from zero. The registered routes stay.
void FakeLlmServer::reset() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  answers_.clear();
  requests_.clear();
}

// These handlers bypass serve, so control calls do not show up among the recorded requests.
void FakeLlmServer::enable_control_routes() {
  server_.on("POST", "/__fake/reset", [this](const test_http::RecordedRequest&) {
    reset();
    return test_http::Reply::json("{}");
  });
  server_.on("POST", "/__fake/script", [this](const test_http::RecordedRequest& request) {
    auto script = support::json::Value::parse(request.body);
    // Each step yields null or none if the one before it failed, so bad JSON, an unknown route and
    // a script without content or body all end in the single 400 below.
    const support::json::Value* name = script ? script->find("route") : nullptr;
    std::optional<Route> route = name && name->get_string() ? route_named(*name->get_string()) : std::nullopt;
    std::optional<test_http::Reply> reply = route ? scripted_reply(*script) : std::nullopt;
    if (!reply) return test_http::Reply::json(R"({"error":"expected a route and a content or a body"})", 400);
    // The local variable script hides the method of that name, hence this->.
    this->script(*route, {std::move(*reply)});
    return test_http::Reply::json("{}");
  });
  server_.on("GET", "/__fake/requests", [this](const test_http::RecordedRequest&) {
    support::json::Array list;
    // requests() returns a copy, so the lock is not held while the list is built.
    for (const LlmRequest& request : requests()) {
      list.push_back(support::json::Object{{"route", route_name(request.route)},
                                           {"model", request.model},
                                           {"stream", request.stream},
                                           {"system_prompt", request.system_prompt},
                                           {"user_message", request.user_message}});
    }
    return test_http::Reply::json(support::json::Value(std::move(list)).dump());
  });
}

std::vector<LlmRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeLlmServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

test_http::Reply FakeLlmServer::default_reply(Route route, bool stream) {
  const std::string text = "fake " + std::string(route_name(route)) + " reply";
  const Usage usage{20, 4, 0, std::nullopt, std::nullopt};
  if (!stream) return completion(text, usage);
  // The three pieces join to the same text as the unstreamed reply, such as "fake minutes reply".
  return stream_cut_at(stream_wire({{"fake ", std::string(route_name(route)), " reply"}, usage, true}), {});
}

test_http::Reply FakeLlmServer::serve(const test_http::RecordedRequest& raw) {
  LlmRequest request = read_request(raw);
  // Route and stream are copied out because the request is moved into the list below.
  const Route route = request.route;
  const bool stream = request.stream;
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  auto queued = scripts_.find(route);
  // Each scripted reply is used once, oldest first. With two queued for minutes, the third minutes
  // request falls through to the standing answer or the default; a drained queue stays in the map,
  // hence the test for empty.
  if (queued != scripts_.end() && !queued->second.empty()) {
    test_http::Reply reply = std::move(queued->second.front());
    queued->second.erase(queued->second.begin());
    return reply;
  }
  // Returned as a copy, so the answer stays in place for the next request.
  if (auto standing = answers_.find(route); standing != answers_.end()) return standing->second;
  return default_reply(route, stream);
}

}  // namespace test_llm
