#include "support/http/headers.h"

#include <gtest/gtest.h>

#include "support/http/detail/head_parser.h"

namespace support::http {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsRepeats) {
  Headers headers{{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(headers.get("content-type"), "text/plain");
  EXPECT_EQ(headers.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(headers.get_all("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(headers.get("Missing").has_value());
  EXPECT_FALSE(headers.contains("Missing"));

  headers.set("SET-cookie", "c=3");
  EXPECT_EQ(headers.get_all("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(headers.size(), 2u);
  headers.remove("content-TYPE");
  EXPECT_FALSE(headers.contains("Content-Type"));
}

TEST(HeadParser, KeepsTheLatestResponsesHead) {
  detail::HeadParser parser;
  for (const char* line :
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n",
        "X-Long: first\r\n", "\tsecond\r\n", "Link: <a>\r\n", "link: <b>\r\n"}) {
    parser.feed(line);
  }
  EXPECT_FALSE(parser.complete());
  parser.feed("\r\n");
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.status(), 200);
  Headers headers = parser.headers();
  EXPECT_FALSE(headers.contains("Location")) << "a header of the redirect leaked into the final head";
  EXPECT_EQ(headers.get("content-type"), "text/plain");
  EXPECT_EQ(headers.get("X-Long"), "first second");
  EXPECT_EQ(headers.get_all("Link"), (std::vector<std::string>{"<a>", "<b>"}));

  parser.feed("X-Trailer: late\r\n");  // a trailer after the body
  EXPECT_FALSE(parser.headers().contains("X-Trailer"));
}

TEST(HeadParser, ReadsStatusOfEachProtocolVersion) {
  struct Case {
    const char* line;
    int status;
  };
  const Case cases[] = {{"HTTP/1.0 204 No Content", 204},
                        {"HTTP/2 503", 503},
                        {"HTTP/1.1 200", 200},
                        {"HTTP/1.1 20 OK", 0},
                        {"HTTP/1.1 abc", 0}};
  for (const auto& c : cases) {
    detail::HeadParser parser;
    parser.feed(c.line);
    EXPECT_EQ(parser.status(), c.status) << c.line;
  }
}

}  // namespace
}  // namespace support::http
