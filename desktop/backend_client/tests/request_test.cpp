/*
 * Exercises the steps the backend routes are built from: making a request with or without the
 * bearer secret, sending it, turning a failure into text, reading a record from a body, and
 * copying the current endpoint out of shared state. Requests go to a loopback server with canned
 * replies or to a port that refuses connections. Where a text depends on the transport or the JSON
 * reader, the expected value is obtained by asking that layer directly, so the tests fix the
 * prefix and not the wording below it.
 */
#include "desktop/backend_client/request.h"

#include <gtest/gtest.h>

#include <regex>

#include "desktop/backend_client/api_error.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/tests/hermetic_client.h"
#include "support/http/status.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"

namespace hesk::backend_client {
namespace {

using support::http::Method;

// A record as the routes read them.
struct Term {
  std::string term;
  // Unsigned, so the strict reader refuses the -1 that the /v1/odd reply carries.
  std::uint32_t uses = 0;
  static support::json::RecordDescriptor<Term> describe() {
    namespace json = support::json;
    return json::record("Term", json::field("term", &Term::term), json::field("uses", &Term::uses));
  }
};

support::http::RequestOptions request_test_options() {
  support::http::RequestOptions options;
  options.timeout = std::chrono::seconds(20);
  return options;
}

TEST(BackendRequest, CarriesTheBearerSecretExceptForHealthChecks) {
  test_http::LoopbackServer server;
  server.reply("GET", "/v1/vocabulary", test_http::Reply::json("{}"));
  server.reply("GET", "/v1/health", test_http::Reply::empty(204));
  const BackendEndpoint endpoint{server.url(), "s3cret"};
  auto client = testing::hermetic_client(request_test_options());

  // The last argument is the request name used in a failure text. Both calls are expected to
  // succeed, so a placeholder is enough.
  ASSERT_TRUE(send_to_backend(client, backend_request(Method::Get, endpoint, "/v1/vocabulary"), "x"));
  ASSERT_TRUE(send_to_backend(client, backend_request(Method::Get, endpoint, "/v1/health", Auth::None), "x"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret");
  EXPECT_FALSE(requests[1].header("Authorization").has_value());
}

TEST(BackendRequest, FailuresBecomeTheRouteTexts) {
  test_http::LoopbackServer server;
  // 100 characters longer than the 300 kept in the error text, so a missing cut would show.
  const std::string html = std::string(400, 'h');
  server.reply("GET", "/v1/down", test_http::Reply::text(html, 503));
  server.reply("GET", "/v1/odd", test_http::Reply::json(R"({"term":"x","uses":-1})"));
  server.reply("GET", "/v1/good", test_http::Reply::json(R"({"term":"x","uses":3})"));
  test_http::RefusedPort refused;
  auto client = testing::hermetic_client(request_test_options());

  // Refused connection: the transport text and the client's own description.
  auto no_answer =
      send_to_backend(client, backend_request(Method::Get, {refused.url(), "s"}, "/v1/vocabulary"), "list vocab");
  ASSERT_FALSE(no_answer);
  // A second attempt at the same URL through the same client, without the helper, supplies the
  // description expected after "list vocab failed: ".
  auto direct = client.send(support::http::Request::get(refused.url("/v1/vocabulary")));
  ASSERT_FALSE(direct);
  // curl names how long the attempt took, which differs between the two attempts.
  const std::regex elapsed(" after [0-9]+ ms");
  EXPECT_EQ(std::regex_replace(no_answer.error(), elapsed, ""),
            std::regex_replace("list vocab failed: " + direct.error().display(), elapsed, ""));

  // An error status, tested: the request name, the status and 300 bytes of the body.
  auto down = send_to_backend(client, backend_request(Method::Get, {server.url(), "s"}, "/v1/down"), "t");
  // A 503 is still an answer, so sending succeeds; judging the status is left to the caller, here
  // through api_error_from_body.
  ASSERT_TRUE(down);
  ApiError error = api_error_from_body("problem/solve", static_cast<std::uint16_t>(down->status), down->body);
  EXPECT_EQ(error.display(), "problem/solve error 503 Service Unavailable: " + html.substr(0, 300));

  // A body that fails the strict record reader: the parse text and the reader's sentence.
  auto odd = send_to_backend(client, backend_request(Method::Get, {server.url(), "s"}, "/v1/odd"), "t");
  ASSERT_TRUE(odd);
  auto term = read_record<Term>(odd->body, "parse vocab list: ");
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error(), "parse vocab list: " + support::json::decode<Term>(odd->body).error().text());

  auto good = send_to_backend(client, backend_request(Method::Get, {server.url(), "s"}, "/v1/good"), "t");
  ASSERT_TRUE(good);
  auto read = read_record<Term>(good->body, "parse vocab list: ");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->uses, 3u);
}

TEST(CurrentBackendEndpoint, CopiesOrNamesWhyNot) {
  BackendState state;
  EXPECT_EQ(current_backend_endpoint(state).error(), "backend not started");
  *state.endpoint.lock() = BackendEndpoint{"http://127.0.0.1:1", "k"};
  EXPECT_EQ(current_backend_endpoint(state).value(), (BackendEndpoint{"http://127.0.0.1:1", "k"}));
  // Throwing while the guard is alive unwinds through it and leaves the lock marked as failed.
  // From then on the endpoint is not handed out, although a valid one was stored just before.
  try {
    auto guard = state.endpoint.lock();
    throw std::runtime_error("a holder unwinds");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_backend_endpoint(state).error(), "lock failed");
}

}  // namespace
}  // namespace hesk::backend_client
