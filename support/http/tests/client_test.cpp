/*
 * Tests HttpClient over loopback connections: what goes out, how replies come back and which
 * HttpErrorKind a failure yields. Most tests script routes on a LoopbackServer, send requests, and
 * then compare the returned Response with what the server recorded. A SilentListener takes its
 * place where the raw bytes matter, and a RefusedPort where no connection may succeed. Each client
 * is handed its Env, so the proxy test can set variables without touching the process environment.
 */
#include "support/http/client.h"

#include <gtest/gtest.h>

#include "support/http/tests/background_call.h"
#include "support/http/url.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"
#include "testing/http_server/silent_listener.h"

namespace support::http {
namespace {

using test_http::LoopbackServer;
using test_http::RecordedRequest;
using test_http::Reply;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  // No pool is passed, so these clients can use send and send_streaming, but send_async would
  // panic.
  HttpClient make_client(Env env = Env::hermetic(), RequestOptions defaults = {}) {
    return HttpClient({clock, std::make_shared<const Env>(std::move(env))}, std::move(defaults));
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // make_client reads `clock`, so this member has to be declared after it.
  HttpClient client = make_client();
  LoopbackServer server;
};

TEST_F(HttpClientTest, EachMethodReachesTheServerWithItsBody) {
  struct Case {
    Method method;
    const char* name;
    bool with_body;
  };
  // DELETE and POST each appear with and without a body, because the body depends on the request
  // and not on the method.
  const Case cases[] = {
      {Method::Get, "GET", false},      {Method::Head, "HEAD", false},       {Method::Post, "POST", true},
      {Method::Put, "PUT", true},       {Method::Patch, "PATCH", true},      {Method::Delete, "DELETE", false},
      {Method::Delete, "DELETE", true}, {Method::Options, "OPTIONS", false}, {Method::Post, "POST", false}};
  for (const auto& c : cases) {
    server.reply(c.name, "/m", Reply::text(std::string("answer to ") + c.name));
    Request request = Request::make(c.method, server.url("/m"));
    if (c.with_body) request.bytes("payload", "text/x-test");
    // The server's record grows over the whole loop, so each case checks for exactly one request
    // more than before.
    const std::size_t before = server.request_count();
    auto reply = client.send(request);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, 200) << c.name;
    // A reply to HEAD carries no body, even though the route is scripted with one.
    EXPECT_EQ(reply->body, c.method == Method::Head ? "" : std::string("answer to ") + c.name) << c.name;
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), before + 1) << c.name;
    EXPECT_EQ(recorded.back().method, c.name);
    EXPECT_EQ(recorded.back().body, c.with_body ? "payload" : "") << c.name;
    // Comparing with nullopt demands that the field is absent when there is no body; an empty
    // Content-Type would fail.
    EXPECT_EQ(recorded.back().header("Content-Type"),
              c.with_body ? std::optional<std::string>("text/x-test") : std::nullopt)
        << c.name;
    // With an Expect field a client may hold the body back until the server agrees to take it,
    // which would add a wait to each upload.
    EXPECT_FALSE(recorded.back().header("Expect").has_value()) << c.name;
  }
}

TEST_F(HttpClientTest, SendsHeadersJsonAndUserAgent) {
  server.reply("POST", "/v1/text/polish", Reply::json("{\"ok\":true}"));
  auto reply = client.send(Request::post(server.url("/v1/text/polish"))
                               .header("Authorization", "Bearer s3cret")
                               .header("X-Repeat", "one")
                               .header("X-Repeat", "two")
                               .json_text("{\"text\":\"hi\"}")
                               .user_agent("tolvane-test/1"));
  ASSERT_TRUE(reply) << reply.error();
  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.body, "{\"text\":\"hi\"}");
  // No header() call set this field: it comes from the JSON body. The lower-case name also shows
  // that the lookup ignores case.
  EXPECT_EQ(recorded.header("content-type"), "application/json");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(recorded.header_values("X-Repeat"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(recorded.header("User-Agent"), "tolvane-test/1");
}

TEST_F(HttpClientTest, RequestGoesOnTheWireAsBuilt) {
  // This listener records what it receives and gives no answer, so the call below can end only
  // through its timeout.
  test_http::SilentListener silent;
  // The slash and the blank inside the segment are encoded, so "a/b c" becomes "a%2Fb%20c" and
  // does not split the path.
  const std::string url = silent.url("/v1/items/" + path_segment("a/b c") + "/star");
  // send_streaming blocks, so it runs on a second thread while this one looks at the bytes. `call`
  // is declared after `url`, which the lambda captures by reference, so its destructor joins the
  // thread before the string goes away.
  testing_support::BackgroundCall call([&] {
    return client.send_streaming(
        Request::put(url).header("X-Empty", "").header("X-Id", "7").bytes("abc", "text/plain").timeout(5s), {});
  });
  // The empty line that ends the head, followed by the body: once this is seen, the whole request
  // has arrived.
  ASSERT_TRUE(silent.wait_received("\r\n\r\nabc"));
  const std::string wire = silent.received(0);
  EXPECT_EQ(wire.rfind("PUT /v1/items/a%2Fb%20c/star HTTP/1.1\r\n", 0), 0u) << wire;
  // The leading line break makes each pattern start at the beginning of a field line. An empty
  // value is sent as the name and colon with no blank after it, and the length 3 is that of "abc".
  for (const char* line :
       {"\r\nX-Empty:\r\n", "\r\nX-Id: 7\r\n", "\r\nContent-Length: 3\r\n", "\r\nContent-Type: text/plain\r\n"}) {
    EXPECT_NE(wire.find(line), std::string::npos) << line << " missing from\n" << wire;
  }
  EXPECT_EQ(wire.find("Expect:"), std::string::npos) << wire;
  // Reaches the 5 s timeout on the manual clock, which ends the call without a real wait.
  clock->advance(5s);
  auto result = call.result();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_timeout());
}

TEST_F(HttpClientTest, ClientDefaultsApplyUnlessTheRequestSetsItsOwn) {
  server.reply("GET", "/ua", Reply::text("ok"));
  RequestOptions defaults;
  defaults.user_agent = "default-agent";
  HttpClient with_defaults = make_client(Env::hermetic(), defaults);
  // This request leaves user_agent unset and so takes the client's; the next one sets its own,
  // which wins.
  ASSERT_TRUE(with_defaults.send(Request::get(server.url("/ua"))));
  ASSERT_TRUE(with_defaults.send(Request::get(server.url("/ua")).user_agent("own-agent")));
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header("User-Agent"), "default-agent");
  EXPECT_EQ(recorded[1].header("User-Agent"), "own-agent");
}

TEST_F(HttpClientTest, ResponseCarriesStatusReasonHeadersAndBody) {
  server.reply("GET", "/teapot",
               Reply::text("short and stout", 418)
                   .header("Set-Cookie", "a=1")
                   .header("Set-Cookie", "b=2")
                   .header("X-Request-Id", "r-7"));
  auto reply = client.send(Request::get(server.url("/teapot")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->reason(), "I'm a teapot");
  // 418 has a registered phrase but lies outside 200 to 299, the range that counts as success.
  EXPECT_FALSE(reply->is_success());
  EXPECT_EQ(reply->body, "short and stout");
  EXPECT_EQ(reply->headers.get("x-request-id"), "r-7");
  // Repeated fields stay separate and in order. This matters for Set-Cookie, whose values cannot
  // be joined with commas without becoming ambiguous.
  EXPECT_EQ(reply->headers.get_all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(reply->url, server.url("/teapot"));
}

TEST_F(HttpClientTest, ServerErrorIsAResponseUntilCheckedForStatus) {
  server.reply("GET", "/fail", Reply::json("{\"error\":\"boom\"}", 500));
  auto reply = client.send(Request::get(server.url("/fail")));
  ASSERT_TRUE(reply) << "a 500 answer is not a transport error: " << reply.error();
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->reason(), "Internal Server Error");
  // The same response becomes an error only here, and the error takes the status, body and URL
  // along for the caller's report.
  auto checked = error_for_status(*reply);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().status_code(), 500);
  EXPECT_EQ(checked.error().response_body(), "{\"error\":\"boom\"}");
  EXPECT_EQ(checked.error().display(), "HTTP status 500 Internal Server Error from " + server.url("/fail"));
}

TEST_F(HttpClientTest, MultipartPartsArriveByteExact) {
  server.reply("POST", "/v1/audio", Reply::json("{}"));
  // The length is given because the data contains NULs; without it the string would end after the
  // first five bytes. The line that looks like a multipart delimiter must come through as plain
  // content.
  std::string wav("RIFF\x24\0\0\0WAVEfmt \r\n--boundary\r\n\0\xff", 30);
  auto reply =
      client.send(Request::post(server.url("/v1/audio"))
                      .multipart({MultipartPart::file("file", wav, "audio.wav", "audio/wav"),
                                  MultipartPart::text("model", "whisper-large"), MultipartPart::text("empty", "")}));
  ASSERT_TRUE(reply) << reply.error();
  auto recorded = server.requests().at(0);
  // The rest of the value is the boundary, which the test does not know in advance, so only the
  // prefix is compared. A missing field becomes an empty string and fails the check.
  EXPECT_EQ(recorded.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(recorded.parts.size(), 3u);
  EXPECT_EQ(recorded.parts[0].name, "file");
  EXPECT_EQ(recorded.parts[0].file_name, "audio.wav");
  EXPECT_EQ(recorded.parts[0].content_type, "audio/wav");
  EXPECT_EQ(recorded.parts[0].content, wav);
  EXPECT_EQ(recorded.parts[1].name, "model");
  EXPECT_EQ(recorded.parts[1].content, "whisper-large");
  EXPECT_EQ(recorded.parts[1].file_name, "");
  // An empty value still travels as a part of its own and is not dropped.
  EXPECT_EQ(recorded.parts[2].name, "empty");
  EXPECT_EQ(recorded.parts[2].content, "");
}

// /hop/0 redirects to /hop/1 and so on; /hop/<total> answers "arrived".
void add_redirect_chain(LoopbackServer& server, int total) {
  // With total = 3 this redirects 0 to 1, 1 to 2 and 2 to 3, so a client follows three redirects
  // and makes four requests. With total = 0 there is only the final answer.
  for (int i = 0; i < total; ++i) {
    server.reply("GET", "/hop/" + std::to_string(i), Reply::redirect("/hop/" + std::to_string(i + 1)));
  }
  server.reply("GET", "/hop/" + std::to_string(total), Reply::text("arrived"));
}

TEST_F(HttpClientTest, RedirectPolicyLimitsTheHops) {
  struct Case {
    const char* name;
    int hops;
    std::optional<RedirectPolicy> policy;
    bool arrives;
  };
  // The cases sit on both sides of each limit, which is inclusive: 10 hops pass by default and 11
  // fail; 3 hops pass with limited(3) and fail with limited(2).
  const Case cases[] = {
      {"three hops by default", 3, std::nullopt, true},
      {"ten hops is the default limit", 10, std::nullopt, true},
      {"eleven hops are too many", 11, std::nullopt, false},
      {"limited to two, three hops", 3, RedirectPolicy::limited(2), false},
      {"limited to three, three hops", 3, RedirectPolicy::limited(3), true},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps routes of a longer chain, such as a redirect at /hop/3, out
    // of a shorter one.
    LoopbackServer chain;
    add_redirect_chain(chain, c.hops);
    Request request = Request::get(chain.url("/hop/0"));
    // Without a policy the option stays unset, so the default limit applies.
    if (c.policy) request.redirects(*c.policy);
    auto reply = client.send(request);
    if (c.arrives) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(reply->body, "arrived") << c.name;
      EXPECT_EQ(reply->status, 200) << c.name;
      EXPECT_EQ(reply->url, chain.url("/hop/" + std::to_string(c.hops))) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().kind(), HttpErrorKind::TooManyRedirects) << c.name;
      // A failed chain is reported under the URL first asked for, while a successful response
      // above names the last hop.
      EXPECT_EQ(reply.error().url(), chain.url("/hop/0")) << c.name;
    }
  }
}

TEST_F(HttpClientTest, RedirectNotFollowedGivesTheRedirectResponse) {
  server.reply("GET", "/old", Reply::redirect("/new", 301));
  // Not following makes the 301 itself the result. That differs from a limit that runs out, which
  // is an error.
  auto reply = client.send(Request::get(server.url("/old")).redirects(RedirectPolicy::none()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 301);
  EXPECT_EQ(reply->headers.get("Location"), "/new");
  EXPECT_EQ(server.request_count(), 1u);
}

// Status 303 tells the client to fetch the result with GET, so the second request must change its
// method and drop the JSON body.
TEST_F(HttpClientTest, SeeOtherTurnsAPostIntoAGet) {
  server.reply("POST", "/submit", Reply::redirect("/result", 303));
  server.reply("GET", "/result", Reply::text("done"));
  auto reply = client.send(Request::post(server.url("/submit")).json_text("{}"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "done");
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].method, "GET");
  EXPECT_EQ(recorded[1].body, "");
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  test_http::RefusedPort refused;
  auto reply = client.send(Request::get(refused.url("/v1/health")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Connect);
  EXPECT_TRUE(reply.error().is_connect());
  // is_connect() is also true when connecting times out, so this check is what tells a refusal
  // from a timeout.
  EXPECT_FALSE(reply.error().is_timeout());
  EXPECT_EQ(reply.error().display().rfind("could not connect to " + refused.url("/v1/health") + ": ", 0), 0u)
      << reply.error().display();
}

TEST_F(HttpClientTest, ConnectionClosedMidBodyIsABodyError) {
  server.reply("GET", "/short", Reply::cut_short("partial", 1000));
  server.reply("GET", "/closed", Reply::chunked({test_http::Step::send("partial"), test_http::Step::close()}));
  // In both replies "partial" is sent before the connection ends, yet send() must return an error
  // and not the fragment as if it were complete.
  for (const char* path : {"/short", "/closed"}) {
    auto reply = client.send(Request::get(server.url(path)));
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().kind(), HttpErrorKind::Body) << path << ": " << reply.error();
  }
}

TEST_F(HttpClientTest, BadRequestsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    Request request;
  };
  const std::string good = server.url("/x");
  // Each request has one fault. A line break let through in a header value, content type or part
  // type would turn the text after it into a field of its own.
  const Case cases[] = {
      {"no scheme", Request::get("127.0.0.1/x")},
      {"other scheme", Request::get("file:///etc/passwd")},
      {"space in URL", Request::get(server.url("/a b"))},
      {"line break in header value", Request::get(good).header("X-Id", "1\r\nX-Injected: yes")},
      {"bad header name", Request::get(good).header("Bad Name", "1")},
      {"line break in content type", Request::post(good).bytes("x", "text/plain\r\nX-Injected: yes")},
      {"line break in part type",
       Request::post(good).multipart({MultipartPart::file("f", "x", "a.txt", "text/plain\r\nX: y")})},
      {"body on HEAD", Request::head(good).bytes("x", "text/plain")},
  };
  for (const auto& c : cases) {
    auto reply = client.send(c.request);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), HttpErrorKind::InvalidRequest) << c.name << ": " << reply.error();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentCarriesRemoteRequests) {
  LoopbackServer proxy;
  // A client sends a proxy the absolute URL in the request line, so the route is registered under
  // the full URL. Names under .invalid never resolve, so this answer can be had only through the
  // proxy.
  proxy.reply("GET", "http://backend.invalid/v1/status", Reply::text("via proxy"));
  server.reply("GET", "/v1/status", Reply::text("direct"));
  struct Case {
    const char* name;
    const char* variable;
  };
  const Case cases[] = {{"lower case", "http_proxy"}, {"upper case", "HTTP_PROXY"}, {"all", "ALL_PROXY"}};
  for (const auto& c : cases) {
    // Only one variable is set at a time, which shows that each works without the others.
    HttpClient proxied = make_client(Env::hermetic().set(c.variable, proxy.url()));
    auto remote = proxied.send(Request::get("http://backend.invalid/v1/status"));
    ASSERT_TRUE(remote) << c.name << ": " << remote.error();
    EXPECT_EQ(remote->body, "via proxy") << c.name;
    // Loopback addresses never go through the proxy.
    auto local = proxied.send(Request::get(server.url("/v1/status")));
    ASSERT_TRUE(local) << c.name << ": " << local.error();
    EXPECT_EQ(local->body, "direct") << c.name;
  }
  // Each of the three clients sends one remote and one local request, so both servers must end
  // with three.
  EXPECT_EQ(proxy.request_count(), std::size(cases));
  EXPECT_EQ(server.request_count(), std::size(cases));
}

}  // namespace
}  // namespace support::http
