/*
 * Checks how the body of a failed answer turns into the message and code shown to the user. Two
 * tests run tables of bodies and report a mismatch under the case's name; the third feeds one body
 * whose multi-byte character straddles the cut. Texts are compared whole, so a change in wording,
 * status phrase or cut length shows up here.
 */
#include "desktop/backend/api_error.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::backend {
namespace {

TEST(ApiErrorFromBody, MessageAndCodeFollowTheBody) {
  // 6 + 1024 + 7 = 1037 bytes, so the 300-byte excerpt holds "<html>" and 294 of the y's, without
  // the closing tag.
  const std::string html = "<html>" + std::string(1024, 'y') + "</html>";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string message;
    // nullopt means no code at all; an empty string would not match it.
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"error_code wins over message", 500, R"({"error_code":"quota","message":"API keys required"})",
       R"(voice/polish error 500 Internal Server Error: {"error_code":"quota","message":"API keys required"})",
       "quota"},
      {"missing keys", 401, R"({"message":"API keys required"})",
       R"(voice/polish error 401 Unauthorized: {"message":"API keys required"})", "missing_api_keys"},
      {"another message gives no code", 400, R"({"message":"api keys required"})",
       R"(voice/polish error 400 Bad Request: {"message":"api keys required"})", std::nullopt},
      {"a non-string error_code falls back to message", 403, R"({"error_code":7,"message":"API keys required"})",
       R"(voice/polish error 403 Forbidden: {"error_code":7,"message":"API keys required"})", "missing_api_keys"},
      {"long HTML is cut to 300 bytes", 502, html, "voice/polish error 502 Bad Gateway: " + html.substr(0, 300),
       std::nullopt},
      {"a status without a phrase", 599, "down", "voice/polish error 599 <unknown status code>: down", std::nullopt},
      {"JSON that is not an object", 500, R"(["error_code"])",
       R"(voice/polish error 500 Internal Server Error: ["error_code"])", std::nullopt},
  };
  for (const Case& c : cases) {
    ApiError error = api_error_from_body("voice/polish", c.status, c.body);
    // EXPECT rather than ASSERT lets the remaining cases run after one mismatch.
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name;
  }
}

TEST(ApiErrorFromBody, ExcerptNeverSplitsACharacter) {
  // 299 ASCII bytes, then a three-byte character across the 300-byte limit.
  std::string body(299, 'a');
  body.append("\xE2\x82\xAC").append("tail");
  ApiError error = api_error_from_body("text/polish", 500, body);
  // The character would end at byte 302, so all three of its bytes go and 299 remain.
  EXPECT_EQ(error.message, "text/polish error 500 Internal Server Error: " + std::string(299, 'a'));
}

TEST(ApiErrorText, TakesTheErrorStringOrTheCutBody) {
  std::string long_body(198, 'b');
  // The character takes bytes 199 to 201, one past the 200-byte limit, so the cut falls back to
  // 198.
  long_body.append("\xE2\x82\xAC").append(50, 'c');
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"error string", R"({"error":"model overloaded","code":3})", "model overloaded"},
      {"error number gives the raw body", R"({"error":42})", R"({"error":42})"},
      {"empty body", "", ""},
      {"not JSON", "plain failure", "plain failure"},
      {"character at byte 200 is left out whole", long_body, std::string(198, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(api_error_text(c.body), c.expected) << c.name;
}

}  // namespace
}  // namespace hesk::backend
