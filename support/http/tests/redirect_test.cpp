// Redirects: the rule for each hop as a table, then the rules against real loopback servers,
// where a second server (another port, so another origin) stands for another host.
#include "support/http/detail/redirect.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/http/client.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"

namespace support::http {
namespace {

using test_http::LoopbackServer;
using test_http::Reply;

TEST(RedirectedRequest, FollowsOnlyWhereNothingLeaksAndKeepsWhatTheStatusKeeps) {
  struct Case {
    const char* name;
    Request current;
    int status;
    std::string target;
    // Expected: none when refused; else the method, whether the body stays and which headers.
    bool followed;
    Method method = Method::Get;
    bool keeps_body = false;
    std::vector<std::string> kept_headers = {};
  };
  const auto with_auth = [](Request request) {
    request.header("Authorization", "Bearer s3cret").header("Accept", "text/plain");
    return request;
  };
  const Case cases[] = {
      {"https to http is refused", Request::get("https://a.test/x"), 302, "http://a.test/x", false},
      {"https to http is refused on another host too", Request::get("https://a.test/x"), 301, "http://b.test/", false},
      {"http to https is followed", Request::get("http://a.test/x"), 301, "https://a.test/x", true, Method::Get},
      {"another scheme is refused", Request::get("http://a.test/x"), 302, "ftp://a.test/x", false},
      {"same origin keeps the credentials",
       with_auth(Request::get("https://a.test/x")),
       302,
       "https://a.test/y",
       true,
       Method::Get,
       false,
       {"Authorization", "Accept"}},
      {"the default port is the same origin",
       with_auth(Request::get("https://a.test/x")),
       302,
       "https://a.test:443/y",
       true,
       Method::Get,
       false,
       {"Authorization", "Accept"}},
      {"another host drops the credentials",
       with_auth(Request::get("https://a.test/x")),
       302,
       "https://b.test/y",
       true,
       Method::Get,
       false,
       {"Accept"}},
      {"another port is another origin",
       with_auth(Request::get("http://127.0.0.1:8001/x")),
       307,
       "http://127.0.0.1:8002/x",
       true,
       Method::Get,
       false,
       {"Accept"}},
      {"cookies and key headers are credentials too",
       Request::get("https://a.test/x").header("Cookie", "sid=1").header("X-Api-Key", "k").header("Accept", "*/*"),
       302,
       "https://b.test/",
       true,
       Method::Get,
       false,
       {"Accept"}},
      {"307 keeps a POST and its body on the same origin",
       with_auth(Request::post("https://a.test/up").json_text("{}")),
       307,
       "https://a.test/up2",
       true,
       Method::Post,
       true,
       {"Authorization", "Accept"}},
      {"307 with credentials and a body to another host is refused",
       with_auth(Request::post("https://a.test/up").json_text(R"({"gemini_api_key":"k"})")), 307, "https://b.test/up",
       false},
      {"308 with credentials and a body to another port is refused",
       with_auth(Request::patch("http://127.0.0.1:8001/p").json_text("{}")), 308, "http://127.0.0.1:8002/p", false},
      {"307 without credentials takes its body to another host",
       Request::post("https://a.test/up").bytes("wav", "audio/wav"), 307, "https://b.test/up", true, Method::Post,
       true},
      {"303 to another host sends a GET without body or credentials",
       with_auth(Request::post("https://a.test/up").json_text("{}")),
       303,
       "https://b.test/done",
       true,
       Method::Get,
       false,
       {"Accept"}},
      {"302 turns a POST into a GET", Request::post("http://a.test/up").json_text("{}"), 302, "http://a.test/done",
       true, Method::Get, false},
      {"302 keeps a PATCH and its body", Request::patch("http://a.test/p").json_text("{}"), 302, "http://a.test/q",
       true, Method::Patch, true},
      {"303 keeps a HEAD", Request::head("http://a.test/x"), 303, "http://a.test/y", true, Method::Head, false},
  };
  for (const Case& c : cases) {
    auto next = detail::redirected_request(c.current, c.status, c.target);
    if (!c.followed) {
      ASSERT_FALSE(next) << c.name;
      EXPECT_EQ(next.error().kind(), HttpErrorKind::Redirect) << c.name;
      EXPECT_TRUE(next.error().display().starts_with("refused the redirect from " + c.current.url + " to " + c.target))
          << c.name << ": " << next.error();
      continue;
    }
    ASSERT_TRUE(next) << c.name << ": " << next.error();
    EXPECT_EQ(next->url, c.target) << c.name;
    EXPECT_EQ(next->method, c.method) << c.name;
    EXPECT_EQ(!std::holds_alternative<std::monostate>(next->body), c.keeps_body) << c.name;
    std::vector<std::string> names;
    for (const auto& entry : next->headers.entries()) names.push_back(entry.first);
    EXPECT_EQ(names, c.kept_headers) << c.name;
  }
}

class RedirectTest : public ::testing::Test {
 protected:
  HttpClient client{{std::make_shared<ManualClock>(), std::make_shared<const Env>(Env::hermetic())}};
  LoopbackServer first;
  LoopbackServer second;  // another port: another origin
};

TEST_F(RedirectTest, AGetToAnotherOriginArrivesWithoutItsCredentials) {
  first.reply("GET", "/file", Reply::redirect(second.url("/file"), 302));
  second.reply("GET", "/file", Reply::text("the file"));
  auto reply = client.send(Request::get(first.url("/file")).header("Authorization", "Bearer s3cret"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "the file");
  EXPECT_EQ(reply->url, second.url("/file"));
  ASSERT_EQ(second.request_count(), 1u);
  EXPECT_FALSE(second.requests()[0].header("Authorization").has_value());
  // On the same origin the credentials stay.
  first.reply("GET", "/old", Reply::redirect("/new", 301));
  first.reply("GET", "/new", Reply::text("moved"));
  auto same = client.send(Request::get(first.url("/old")).header("Authorization", "Bearer s3cret"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(first.requests().back().header("Authorization"), "Bearer s3cret");
}

TEST_F(RedirectTest, ABodyWithCredentialsIsNotSentToAnotherOrigin) {
  for (int status : {307, 308}) {
    first.reply("POST", "/v1/preferences", Reply::redirect(second.url("/v1/preferences"), status));
    auto reply = client.send(Request::post(first.url("/v1/preferences"))
                                 .header("Authorization", "Bearer s3cret")
                                 .json_text(R"({"groq_api_key":"gsk-live"})"));
    ASSERT_FALSE(reply) << status;
    EXPECT_EQ(reply.error().kind(), HttpErrorKind::Redirect) << status << ": " << reply.error();
  }
  EXPECT_EQ(second.request_count(), 0u);
  // Without credentials the body follows, as the status asks.
  first.reply("POST", "/drop", Reply::redirect(second.url("/drop"), 307));
  second.reply("POST", "/drop", Reply::text("kept"));
  auto plain = client.send(Request::post(first.url("/drop")).bytes("payload", "text/plain"));
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(second.request_count(), 1u);
  EXPECT_EQ(second.requests()[0].body, "payload");
}

TEST_F(RedirectTest, HttpsNeverLeadsToPlainHttp) {
  const test_http::TlsIdentity identity = test_http::TlsIdentity::self_signed();
  LoopbackServer secure(identity);
  const auto ca_file = std::filesystem::path(::testing::TempDir()) / "redirect-https-to-http.pem";
  std::ofstream(ca_file) << identity.certificate_pem;
  secure.reply("GET", "/v1/health", Reply::redirect(second.url("/v1/health"), 302));
  auto reply = client.send(Request::get(secure.url("/v1/health")).extra_ca_file(ca_file.string()));
  std::filesystem::remove(ca_file);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Redirect) << reply.error();
  EXPECT_EQ(reply.error().display(), "refused the redirect from " + secure.url("/v1/health") + " to " +
                                         second.url("/v1/health") + ": it would leave https for plain http");
  EXPECT_EQ(second.request_count(), 0u);
}

}  // namespace
}  // namespace support::http
