#include "core/dictation_trace/text_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::core {
namespace {

const std::string kMarker = "[REDACTED_SECRET]";

struct LineCase {
  const char* name;
  std::string line;
  std::string expected;
  bool redacted;
};

TEST(TextRedaction, LinesAreCutOrNormalised) {
  const LineCase cases[] = {
      {"exact bearer header drops the rest", "curl -H Authorization: Bearer abc123 then more words",
       "curl -H Authorization: Bearer " + kMarker, true},
      {"lower-case bearer header", "x authorization: bearer tok rest", "x authorization: bearer " + kMarker, true},
      {"mixed-case header kept when exact form also present", "AUTHORIZATION: BEARER a; Authorization: Bearer b",
       "AUTHORIZATION: BEARER a; Authorization: Bearer " + kMarker, true},
      {"capital keyword cut after first equals", "PASSWORD=hunter2 and more", "PASSWORD= " + kMarker, true},
      {"equals wins over an earlier colon", "note: my password=abc x", "note: my password= " + kMarker, true},
      {"capital header without equals cut after first colon", "AUTHORIZATION: BEARER abcdef",
       "AUTHORIZATION: " + kMarker, true},
      {"api key in a sentence without separator", "my api key is in the drawer", kMarker, true},
      {"token keyword", "set token=abc; x=1", "set token= " + kMarker, true},
      {"secret keyword keeps leading white space before the cut", "  client Secret=xyz", "  client Secret= " + kMarker,
       true},
      {"api_key keyword", "export API_KEY=123", "export API_KEY= " + kMarker, true},
      {"api_key with a colon is no keyword", "Api_Key: foo", "Api_Key: foo", false},
      {"bearer without its space is no keyword", "authorization: bearer", "authorization: bearer", false},
      {"runs of spaces and tabs collapse", "  hello \t  world  ", "hello world", false},
      {"white space only becomes empty", " \t ", "", false},
      {"empty stays empty", "", "", false},
      {"no-break and ideographic spaces split words", "a\u00A0b\u3000c", "a b c", false},
      {"token word inside a plain line", "see sk-abcdefghijklmnopqrstu now", "see " + kMarker + " now", true},
      {"digest word inside a plain line", "sum 0123456789abcdef0123456789abcdef ok", "sum " + kMarker + " ok", true},
  };
  for (const LineCase& c : cases) {
    Redacted result = redact_trace_line(c.line);
    EXPECT_EQ(result.text, c.expected) << c.name;
    EXPECT_EQ(result.redacted, c.redacted) << c.name;
  }
}

struct TokenCase {
  const char* name;
  std::string word;
  bool replaced;
};

TEST(TextRedaction, TokensMatchPrefixOrLengthRules) {
  const std::string run31 = "abcdefghijklmnopqrstuvwxyz01234";
  const TokenCase cases[] = {
      {"32-digit hex digest", "0123456789abcdef0123456789abcdef", true},
      {"31 token characters", run31, false},
      {"32 characters with dash and underscore", "abc-def_ghi-jkl_mno-pqr_stu-vwx_", true},
      {"secret-key prefix at 20 bytes", "sk-abcdefghijklmnopq", true},
      {"secret-key prefix at 19 bytes", "sk-abcdefghijklmnop", false},
      {"access-token prefix at 20 bytes", "ghp_abcdefghijklmnop", true},
      {"chat-token prefix at 20 bytes", "xoxb-abcdefghijklmno", true},
      {"web-token prefix at 20 bytes", "eyJhbGciOiJIUzI1NiJ9", true},
      {"prefix compared with exact case", "SK-abcdefghijklmnopq", false},
      {"prefixed token with dots inside", "sk-abcd.efgh.ijkl.mnop", true},
      {"bracketed run followed by comma", "[" + run31 + "5],", true},
      {"surrounding punctuation does not count toward length", "((" + run31 + "))", false},
      {"guillemets around a long run", "\u00AB" + run31 + "5\u00BB", true},
      {"long path", "/home/someone/projects/long/path/to/file.txt", false},
      {"long address", "https://example.com/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"dot inside a long run", "abcdefghijklmnop.qrstuvwxyz0123456", false},
      {"non-ASCII letters",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},
      {"ordinary word", "hello,", false},
  };
  for (const TokenCase& c : cases) {
    Redacted result = redact_secret_token(c.word);
    EXPECT_EQ(result.text, c.replaced ? kMarker : c.word) << c.name;
    EXPECT_EQ(result.redacted, c.replaced) << c.name;
  }
}

}  // namespace
}  // namespace hesk::core
