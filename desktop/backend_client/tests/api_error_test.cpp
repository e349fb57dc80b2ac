/*
 * Checks how a failed backend call becomes an ApiError and what that error shows. The body of an
 * error reply decides the kind and code, and an excerpt of it goes into the message. The other
 * tests cover the factory functions, the two text forms (`display` for the bare sentence, `debug`
 * with kind and code), and the shorter text taken from a plain "error" reply.
 */
#include "desktop/backend_client/api_error.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace hesk::backend_client {
namespace {

TEST(ApiErrorFromBody, KindMessageAndCodeFollowTheBody) {
  // 1037 bytes in all, so the 300-byte excerpt is "<html>" followed by 294 times 'y'.
  const std::string html = "<html>" + std::string(1024, 'y') + "</html>";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    ApiErrorKind kind;
    std::string message;
    std::optional<std::string> code;
  };
  // A string `error_code` is taken first. Failing that, the exact message "API keys required"
  // gives the missing-keys kind, under 401 as well as 403, so the status plays no part. The
  // comparison is case-sensitive: "api keys required" stays a plain status error without a code.
  const Case cases[] = {
      {"error_code wins over message", 500, R"({"error_code":"quota","message":"API keys required"})",
       ApiErrorKind::Status,
       R"(voice/polish error 500 Internal Server Error: {"error_code":"quota","message":"API keys required"})",
       "quota"},
      {"missing keys", 401, R"({"message":"API keys required"})", ApiErrorKind::MissingApiKeys,
       R"(voice/polish error 401 Unauthorized: {"message":"API keys required"})", "missing_api_keys"},
      {"another message gives no code", 400, R"({"message":"api keys required"})", ApiErrorKind::Status,
       R"(voice/polish error 400 Bad Request: {"message":"api keys required"})", std::nullopt},
      {"a non-string error_code falls back to message", 403, R"({"error_code":7,"message":"API keys required"})",
       ApiErrorKind::MissingApiKeys,
       R"(voice/polish error 403 Forbidden: {"error_code":7,"message":"API keys required"})", "missing_api_keys"},
      {"long HTML is cut to 300 bytes", 502, html, ApiErrorKind::Status,
       "voice/polish error 502 Bad Gateway: " + html.substr(0, 300), std::nullopt},
      {"a status without a phrase", 599, "down", ApiErrorKind::Status,
       "voice/polish error 599 <unknown status code>: down", std::nullopt},
      {"JSON that is not an object", 500, R"(["error_code"])", ApiErrorKind::Status,
       R"(voice/polish error 500 Internal Server Error: ["error_code"])", std::nullopt},
  };
  for (const Case& c : cases) {
    ApiError error = api_error_from_body("voice/polish", c.status, c.body);
    EXPECT_EQ(error.kind(), c.kind) << c.name;
    EXPECT_EQ(error.display(), c.message) << c.name;
    EXPECT_EQ(error.code(), c.code) << c.name;
  }
}

TEST(ApiErrorFromBody, ExcerptNeverSplitsACharacter) {
  // 299 ASCII bytes, then a three-byte character across the 300-byte limit.
  std::string body(299, 'a');
  // The character fills bytes 299 to 301 counted from zero, so only its first byte would fit. The
  // cut moves back to its start and 299 bytes remain.
  body.append("\xE2\x82\xAC").append("tail");
  ApiError error = api_error_from_body("text/polish", 500, body);
  EXPECT_EQ(error.display(), "text/polish error 500 Internal Server Error: " + std::string(299, 'a'));
}

TEST(ApiError, EachKindShowsItsMessageAndTellsItselfApartInDebug) {
  struct Case {
    ApiError error;
    ApiErrorKind kind;
    std::optional<std::string> code;
    std::string debug;
  };
  // The code appears in the debug text only when there is one. missing_api_keys takes no code
  // argument and sets its own, and quotes inside a message are escaped.
  const Case cases[] = {
      {ApiError::status("solve error 500", "solver_down"), ApiErrorKind::Status, "solver_down",
       R"(Status("solve error 500", code: "solver_down"))"},
      {ApiError::status("solve error 404", std::nullopt), ApiErrorKind::Status, std::nullopt,
       R"(Status("solve error 404"))"},
      {ApiError::missing_api_keys("solve error 401"), ApiErrorKind::MissingApiKeys, "missing_api_keys",
       R"(MissingApiKeys("solve error 401", code: "missing_api_keys"))"},
      {ApiError::transport("solve request failed: \"refused\""), ApiErrorKind::Transport, std::nullopt,
       R"(Transport("solve request failed: \"refused\""))"},
      {ApiError::parse("solve parse failed: eof"), ApiErrorKind::Parse, std::nullopt,
       R"(Parse("solve parse failed: eof"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.debug;
    EXPECT_EQ(c.error.code(), c.code) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
    std::ostringstream shown;
    // Streaming an error prints the debug form, not the bare sentence.
    shown << c.error;
    EXPECT_EQ(shown.str(), c.debug);
  }
  // The same sentence of another kind is another error.
  EXPECT_NE(ApiError::transport("x"), ApiError::parse("x"));
  EXPECT_EQ(ApiError::parse("x"), ApiError::parse("x"));
  EXPECT_EQ(ApiError::parse("parse failed: eof").display(), "parse failed: eof");
}

TEST(ApiErrorText, TakesTheErrorStringOrTheCutBody) {
  // Here the limit is 200 bytes. The character takes bytes 198 to 200 counted from zero, so its
  // last byte falls outside and the text ends after the 198 letters.
  std::string long_body(198, 'b');
  long_body.append("\xE2\x82\xAC").append(50, 'c');
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Only a string under "error" replaces the body; the number 42 leaves the raw JSON as the text,
  // and an empty body gives an empty text.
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
}  // namespace hesk::backend_client
