/*
 * Feeds error texts through redact_upstream_text with one fixed list of secrets and compares the
 * whole result, so a case fails for a leaked key and for ordinary text that was masked by mistake.
 * The rows cover the literal secrets, the key-shaped tokens and the credential words in turn.
 */
#include "core/reporter/upstream_redaction.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace hesk::core {
namespace {

TEST(UpstreamRedaction, KeysTheServiceQuotesAreMaskedAndTheRestKept) {
  constexpr std::string_view kKey = "cfg-Secret-Value-77";
  // The blank and the two-byte entry must be skipped: if "ab" counted, the last case would lose
  // the start of "ab cd".
  const std::array<std::string_view, 3> secrets = {kKey, "", "ab"};
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // The configured key has 19 characters and no known prefix, so only the literal search can mask
  // it. In the row that must stay, "sk-learn" has just five characters after its prefix, and the
  // 40-letter word holds no digit.
  const Case cases[] = {
      {"a provider's 401 quoting the key",
       "Incorrect API key provided: sk-proj-abc123def456ghi789. You can find your API key at "
       "https://platform.example/account/api-keys.",
       "Incorrect API key provided: [redacted]. You can find your API key at "
       "https://platform.example/account/api-keys."},
      {"the key masked in part by the service", R"({"error":"Invalid key sk-abc*************wxyz"})",
       R"({"error":"Invalid key [redacted]"})"},
      {"the configured key, of no known shape", "rejected key cfg-Secret-Value-77 (twice: cfg-Secret-Value-77)",
       "rejected key [redacted] (twice: [redacted])"},
      {"a long token of letters and digits", "token 9f8e7d6c5b4a39281706f5e4d3c2b1a0ffee given",
       "token [redacted] given"},
      {"other key prefixes", "gsk_0123456789abcdef AIzaSyA1b2C3d4E5f6 xai-ABCDEFGH12",
       "[redacted] [redacted] [redacted]"},
      {"credential words", "api_key=whatever1 and Bearer abcdefgh123", "api_key=[redacted] and Bearer [redacted]"},
      {"ordinary words, short prefixed words, long words without digits stay",
       "model deepseek-v4-pro not found; sk-learn; internationalizationandlocalizationwords",
       "model deepseek-v4-pro not found; sk-learn; internationalizationandlocalizationwords"},
      {"blank and tiny secrets are no secrets", "ab cd", "ab cd"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_upstream_text(c.input, secrets), c.expected) << c.name;
}

}  // namespace
}  // namespace hesk::core
