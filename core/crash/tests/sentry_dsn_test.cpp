#include "core/crash/sentry_dsn.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::core {
namespace {

TEST(SentryDsn, ValidFormsGiveEnvelopeUrls) {
  struct Case {
    const char* dsn;
    const char* envelope_url;
    const char* key;
    std::optional<std::string> secret;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/", "abc123",
       std::nullopt},
      {"http://key:sec@127.0.0.1:9000/prefix/sub/7", "http://127.0.0.1:9000/prefix/sub/api/7/envelope/", "key", "sec"},
      {"https://k_1-x@[::1]:8443/1", "https://[::1]:8443/api/1/envelope/", "k_1-x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto dsn = parse_sentry_dsn(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << c.dsn << ": " << dsn.error();
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.dsn;
    EXPECT_EQ(dsn->public_key, c.key) << c.dsn;
    EXPECT_EQ(dsn->secret_key, c.secret) << c.dsn;
  }
}

TEST(SentryDsn, MalformedFormsAreRefusedWithoutNamingTheKey) {
  const char* cases[] = {
      "",
      "not a dsn",
      "ftp://topsecretkey@host/1",
      "https://host/1",
      "https://@host/1",
      "https://topsecretkey@/1",
      "https://topsecretkey@host",
      "https://topsecretkey@host/",
      "https://topsecretkey@host:0/1",
      "https://topsecretkey@host:70000/1",
      "https://topsecretkey@host:x/1",
      "https://topsecretkey@host:/1",
      "https://topsecretkey,sentry_key=x@host/1",
      "https://topsecretkey:@host/1",
      "https://topsecretkey@host/1?x=y",
      "https://topsecretkey@host/1#frag",
      "https://topsecretkey@host/../1",
      "https://topsecretkey@host//1",
      "https://topsecretkey@ho st/1",
      "https://topsecretkey@[zz]/1",
      "https://topsecretkey@host/1 ",
  };
  for (const char* text : cases) {
    auto dsn = parse_sentry_dsn(text);
    ASSERT_FALSE(dsn.has_value()) << text;
    EXPECT_TRUE(dsn.error().starts_with("invalid crash-report DSN: ")) << text << ": " << dsn.error();
    EXPECT_EQ(dsn.error().find("topsecretkey"), std::string::npos) << text;
  }
}

TEST(SentryDsn, AuthHeaderCarriesKeyAndSecret) {
  struct Case {
    const char* dsn;
    const char* header;
  };
  const Case cases[] = {
      {"https://abc@h/1", "Sentry sentry_version=7, sentry_client=me/1, sentry_key=abc"},
      {"https://abc:def@h/1", "Sentry sentry_version=7, sentry_client=me/1, sentry_key=abc, sentry_secret=def"},
  };
  for (const Case& c : cases) {
    auto dsn = parse_sentry_dsn(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << c.dsn;
    EXPECT_EQ(dsn->auth_header("me/1"), c.header) << c.dsn;
    EXPECT_EQ(dsn->envelope_url().find("abc"), std::string::npos) << c.dsn;
  }
}

}  // namespace
}  // namespace hesk::core
