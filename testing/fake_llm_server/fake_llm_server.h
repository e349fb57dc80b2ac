#pragma once
// A stand-in for the chat-completions provider, for tests: an HTTP server on 127.0.0.1 (port
// chosen by the system) serving POST "/chat/completions". It tells the meeting features' requests
// apart by the opening of their system prompt and answers each route with the replies the test
// scripted for it, in turn; once those are used up, with the route's standing answer, else with a
// default reply (a stream when the request asked for one). Every request is recorded.
//
//   test_llm::FakeLlmServer provider;
//   provider.script(test_llm::Route::minutes, {test_llm::status_reply(503, "busy"), test_llm::completion("{}")});
//   env.set("TOLVANE_DEEPSEEK_BASE_URL", provider.base_url());

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_llm_server/llm_replies.h"
#include "testing/http_server/loopback_server.h"

namespace test_llm {

inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";

enum class Route {
  cleanup,
  transliteration,
  minutes,
  minutes_verify,
  digest,
  digest_verify,
  meeting_chat,
  digest_chat,
  other,  // a system prompt none of the above opens with
};

// "cleanup", "minutes_verify", ... and "other".
std::string_view route_name(Route route);
std::optional<Route> route_named(std::string_view name);
Route route_of_system_prompt(std::string_view system_prompt);

// A request as the fake read it. Fields the body lacks are left empty.
struct LlmRequest {
  test_http::RecordedRequest raw;
  Route route = Route::other;
  std::string authorization;
  std::string model;
  bool stream = false;
  std::string system_prompt;
  std::string user_message;
};

class FakeLlmServer {
 public:
  FakeLlmServer();
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>": the provider's base address, without the path.
  std::string base_url() const { return server_.url(); }

  // Replies for the next requests of `route`, after any still queued.
  void script(Route route, std::vector<test_http::Reply> replies);
  // What `route` answers once its script is used up.
  void answer(Route route, test_http::Reply reply);
  // Back to no scripts, no standing answers and nothing recorded.
  void reset();

  // A closed gate for Reply::held_by or a stream's Step::pause; stop() opens it.
  std::shared_ptr<test_http::Gate> gate() { return server_.gate(); }

  std::vector<LlmRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n) const { return server_.wait_for_requests(n); }

  void stop() { server_.stop(); }

  // For end-to-end runs of the program, where the test is another process: routes under
  // "/__fake/" that script and read back the fake over HTTP.
  //   POST /__fake/reset
  //   POST /__fake/script   {"route", "status"?, "body"?, "content"?, "stream"?, "retry_after"?}: the
  //                         route's next reply; "content" makes a whole reply (or, with "stream"
  //                         true, a stream of its words) with usage, otherwise "body" is sent as it is
  //                         with "status" (200 when left out)
  //   GET  /__fake/requests [{"route", "model", "stream", "system_prompt", "user_message"}]
  void enable_control_routes();

  // The reply of a route with nothing scripted: its name in a short text, as a whole reply or a
  // stream, with a usage block and the end marker.
  static test_http::Reply default_reply(Route route, bool stream);

 private:
  test_http::Reply serve(const test_http::RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<Route, std::vector<test_http::Reply>> scripts_;
  std::map<Route, test_http::Reply> answers_;
  std::vector<LlmRequest> requests_;
  test_http::LoopbackServer server_;
};

}  // namespace test_llm
