#include "support/http/url.h"

#include <gtest/gtest.h>

namespace support::http {
namespace {

TEST(PathSegment, EncodesEverythingOutsideTheUnreservedSet) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"unreserved kept", "Az09-._~", "Az09-._~"},
      {"blank", "a b", "a%20b"},
      {"two-byte letter", "\xC3\xA9", "%C3%A9"},
      {"slash", "a/b", "a%2Fb"},
      {"query and fragment", "a?b#c", "a%3Fb%23c"},
      {"percent", "100%", "100%25"},
      {"plus and ampersand", "a+b&c", "a%2Bb%26c"},
      {"single dot", ".", "%2E"},
      {"double dot", "..", "%2E%2E"},
      {"dots inside a name", "v1.2", "v1.2"},
      {"three dots", "...", "..."},
      {"parent with slash", "../admin", "..%2Fadmin"},
      {"NUL and control", std::string("a\0\n", 3), "a%00%0A"},
      {"high byte", "\xFF", "%FF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_segment(c.input), c.expected) << c.name;
  }
}

TEST(Query, EncodesKeysAndValues) {
  EXPECT_EQ(query_component(".."), "..");
  EXPECT_EQ(Query().add("a", "1").add("b c", "d&e=f").encode(), "a=1&b%20c=d%26e%3Df");
  EXPECT_EQ(Query().add("k", "").encode(), "k=");
  EXPECT_TRUE(Query().empty());
}

TEST(WithQuery, AppendsWithTheRightSeparator) {
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  };
  Query query;
  query.add("n", "1 2");
  const Case cases[] = {
      {"no query yet", "http://h/p", "http://h/p?n=1%202"},
      {"query already", "http://h/p?x=y", "http://h/p?x=y&n=1%202"},
      {"trailing question mark", "http://h/p?", "http://h/p?n=1%202"},
      {"fragment stays last", "http://h/p#top", "http://h/p?n=1%202#top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_query(c.url, query), c.expected) << c.name;
  }
  EXPECT_EQ(with_query("http://h/p", Query()), "http://h/p");
}

TEST(SecureOrThisMachine, AllowsPlainHttpOnlyOnThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cloud.example.com", true},
      {"HTTPS://cloud.example.com/v1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.8.9.10", true},
      {"http://localhost:3000/", true},
      {"HTTP://LocalHost", true},
      {"http://[::1]:9000", true},
      {"http://cloud.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://user@127.0.0.1", true},
      {"http://127.0.0.1@evil.example", false},
      {"http://127.0.0.1#@evil.example", true},
      {"http://10.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1.2", false},
      {"http://127.0.0.256", false},
      {"http://127.-1.0.1", false},
      // Octal to some parsers: 87.0.0.1, another machine.
      {"http://0127.0.0.1", false},
      {"http://127.0.0.01", false},
      {"http://127.0.0.0", true},
      {"ftp://127.0.0.1", false},
      {"", false},
      {"https://", false},
      {"https://:443", false},
      {"cloud.example.com", false},
      {"http://[::2]", false},
      {"http://[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(secure_or_this_machine(c.url), c.allowed) << c.url;
}

TEST(UrlHost, TakesTheHostOutOfTheAuthority) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://a.example:8443/x?y#z", "a.example"},
      {"http://me:pw@b.example/", "b.example"},
      {"http://[::1]:9000/", "[::1]"},
      {"http://c.example?q=@d.example", "c.example"},
      {"no scheme", ""},
      {"http://[::1/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace support::http
