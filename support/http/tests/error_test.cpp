#include "support/http/error.h"

#include <gtest/gtest.h>

namespace support::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpError, DisplayNamesTheUrlAndTheCause) {
  struct Case {
    const char* name;
    HttpError error;
    std::string display;
    bool timeout;
    bool connect;
  };
  const std::string url = "http://127.0.0.1:9/v1/health";
  const Case cases[] = {
      {"connect", HttpError::connect(url, "Connection refused"),
       "could not connect to http://127.0.0.1:9/v1/health: Connection refused", false, true},
      {"total timeout", HttpError::timeout(url, TimeoutPhase::Total, 30s),
       "request to http://127.0.0.1:9/v1/health timed out after 30 s", true, false},
      {"connect timeout", HttpError::timeout(url, TimeoutPhase::Connect, 10s),
       "connecting to http://127.0.0.1:9/v1/health timed out after 10 s", true, true},
      {"read timeout", HttpError::timeout(url, TimeoutPhase::Read, 1500ms),
       "request to http://127.0.0.1:9/v1/health timed out: no data for 1.5 s", true, false},
      {"redirects", HttpError::too_many_redirects(url, 10),
       "too many redirects (more than 10) from http://127.0.0.1:9/v1/health", false, false},
      {"body", HttpError::body(url, "transfer closed"),
       "reading the response body from http://127.0.0.1:9/v1/health failed: transfer closed", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.name;
    EXPECT_EQ(c.error.is_timeout(), c.timeout) << c.name;
    EXPECT_EQ(c.error.is_connect(), c.connect) << c.name;
    EXPECT_NE(c.error.debug().find(c.display), std::string::npos) << c.name;
  }
}

TEST(HttpError, UrlLosesItsCredentials) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"https://user:secret@host:8443/p?q=1", "https://host:8443/p?q=1"},
      {"http://token@host/", "http://host/"},
      {"http://host/a@b", "http://host/a@b"},
      {"http://host", "http://host"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
    EXPECT_EQ(HttpError::connect(c.url, "x").url(), c.shown) << c.url;
  }
}

TEST(DescribeDuration, PicksAReadableUnit) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {{0ms, "0 ms"},     {250ms, "250 ms"},  {1s, "1 s"},
                        {1500ms, "1.5 s"}, {1250ms, "1.25 s"}, {120s, "120 s"}};
  for (const auto& c : cases) EXPECT_EQ(describe_duration(c.d), c.text);
}

TEST(ErrorForStatus, FourAndFiveHundredsBecomeStatusErrors) {
  struct Case {
    int status;
    bool error;
  };
  const Case cases[] = {{200, false}, {204, false}, {302, false}, {399, false},
                        {400, true},  {404, true},  {500, true},  {599, true}};
  for (const auto& c : cases) {
    Response response;
    response.status = c.status;
    response.body = "body text";
    response.url = "http://h/x";
    auto checked = error_for_status(response);
    ASSERT_EQ(!checked.has_value(), c.error) << c.status;
    if (!checked) {
      EXPECT_TRUE(checked.error().is_status());
      EXPECT_EQ(checked.error().status_code(), c.status);
      EXPECT_EQ(checked.error().response_body(), "body text");
      EXPECT_EQ(checked.error().display(), "HTTP status " + status_text(c.status) + " from http://h/x");
    } else {
      EXPECT_EQ(checked->body, "body text");
    }
  }
}

}  // namespace
}  // namespace support::http
