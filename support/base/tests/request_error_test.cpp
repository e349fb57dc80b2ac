/*
 * Checks the wording of failed requests and of replies that cannot be parsed, and how a long reply
 * body is shortened for an error text.
 */
#include "support/base/request_error.h"

#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(RequestError, NamesTheRequestThenTheCause) {
  EXPECT_EQ(request_failed("cloud status", "connection refused"), "cloud status failed: connection refused");
  EXPECT_EQ(parse_failed("cloud status", "expected value at line 1 column 1"),
            "parse cloud status: expected value at line 1 column 1");
}

TEST(RequestError, BodyExcerptCutsByCharactersOrBytes) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += e_acute;
  const std::string ascii(1000, 'a');
  struct Case {
    const char* name;
    std::string body;
    BodyCut cut;
    std::string expected;
  };
  // The limit is 300, counted in characters or in bytes. For 400 two-byte characters, 300
  // characters are 600 bytes, while 300 bytes hold 150 characters. With a leading "a", byte 300
  // would be the first half of a character, so the cut falls back to 1 + 298 = 299 bytes.
  const Case cases[] = {
      {"short body kept", "oops", BodyCut::Chars, "oops"},
      {"ascii chars", ascii, BodyCut::Chars, std::string(300, 'a')},
      {"ascii bytes", ascii, BodyCut::Bytes, std::string(300, 'a')},
      {"two-byte chars by chars", accents, BodyCut::Chars, accents.substr(0, 600)},
      {"two-byte chars by bytes", accents, BodyCut::Bytes, accents.substr(0, 300)},
      {"boundary inside a char", "a" + accents, BodyCut::Bytes, "a" + accents.substr(0, 298)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_body_excerpt(c.body, c.cut), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace support
