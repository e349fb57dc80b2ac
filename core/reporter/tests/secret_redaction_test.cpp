/*
 * Checks that credentials are replaced by [redacted] in place, first in plain text and then in the
 * strings inside a JSON value. The text cases mix forms that must be redacted with lookalikes that
 * must stay, so both a missed secret and a match that goes too far fail a case.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/reporter/detail/secret_redaction.h"
#include "support/json/value.h"

namespace hesk::core::detail {
namespace {

TEST(SecretRedaction, CredentialsInTextAreReplacedAndTheRestKept) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // What frames a secret survives: the key, the separator, the quotes and the "&" before the next
  // parameter. In the JSON member the escaped quote does not end the value, so the c after it goes
  // too. After "Authorization:" the scheme goes with the credential, while a lone "bearer" stays.
  const Case cases[] = {
      {"key equals value", "login failed api_key=sk-123 for user", "login failed api_key=[redacted] for user"},
      {"key colon value", "password: hunter2", "password: [redacted]"},
      {"json member", R"(body {"access_token":"ab\"c","n":1})", R"(body {"access_token":"[redacted]","n":1})"},
      {"query string", "GET /x?client_secret=s3&page=2", "GET /x?client_secret=[redacted]&page=2"},
      {"authorization header with scheme", "Authorization: Bearer eyJ.abc-def", "Authorization: [redacted]"},
      {"bearer alone", "sent bearer abc.DEF_123 upstream", "sent bearer [redacted] upstream"},
      {"url user info", "connect https://bob:pw@example.test/path", "connect https://[redacted]@example.test/path"},
      {"several secrets", "token=a secret=b", "token=[redacted] secret=[redacted]"},
      {"mention without a value stays", "password reset failed", "password reset failed"},
      {"key that only starts with the word stays", "tokenizer: missing vocab", "tokenizer: missing vocab"},
      {"counts stay", "token_count=12", "token_count=12"},
      {"plain url stays", "GET https://example.test:8443/a?b=c", "GET https://example.test:8443/a?b=c"},
      {"word bearer without credentials stays", "the bearer of news", "the bearer of news"},
      {"empty value stays", "password=", "password="},
      {"already redacted stays", "password=[redacted]", "password=[redacted]"},
  };
  for (const Case& c : cases) {
    std::string text = c.input;
    redact_secrets(text);
    EXPECT_EQ(text, c.expected) << c.name;
    std::string twice = text;
    // Redacting twice must equal redacting once, so the marker itself may not be taken for a
    // value.
    redact_secrets(twice);
    EXPECT_EQ(twice, text) << c.name << " (second pass)";
  }
}

TEST(SecretRedaction, EveryStringOfAValueIsRedactedAndKeysStay) {
  // The key "password=x" would match as text, so its survival shows that keys are not touched.
  auto value = support::json::Value::parse(
      R"({"password=x":"password=y","list":["Bearer abcdefgh123",3,null],"inner":{"m":"ok"}})");
  ASSERT_TRUE(value);
  redact_secrets_in_value(*value);
  EXPECT_EQ(value->dump(),
            R"({"password=x":"password=[redacted]","list":["Bearer [redacted]",3,null],"inner":{"m":"ok"}})");
}

}  // namespace
}  // namespace hesk::core::detail
