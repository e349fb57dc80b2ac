#include "support/http/status.h"

#include <gtest/gtest.h>

namespace support::http {
namespace {

TEST(StatusText, RegisteredCodesGetTheirPhrase) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {511, "511 Network Authentication Required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.code), c.text) << c.code;
    EXPECT_TRUE(standard_reason(c.code).has_value()) << c.code;
  }
}

TEST(StatusText, UnregisteredCodesSayUnknown) {
  for (int code : {0, 99, 199, 209, 299, 306, 419, 499, 509, 599, 600, 1000, -1}) {
    EXPECT_EQ(status_reason(code), "<unknown status code>") << code;
    EXPECT_EQ(status_text(code), std::to_string(code) + " <unknown status code>") << code;
    EXPECT_FALSE(standard_reason(code).has_value()) << code;
  }
}

TEST(StatusClass, SuccessAndErrorRanges) {
  struct Case {
    int code;
    bool success;
    bool error;
  };
  const Case cases[] = {{199, false, false}, {200, true, false}, {299, true, false}, {300, false, false},
                        {399, false, false}, {400, false, true}, {599, false, true}, {600, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_success_status(c.code), c.success) << c.code;
    EXPECT_EQ(is_error_status(c.code), c.error) << c.code;
  }
}

}  // namespace
}  // namespace support::http
