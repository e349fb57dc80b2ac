/*
 * Pins down the .env syntax that parse_dotenv accepts. Each case turns a text into a parse result,
 * which render flattens into one string so that names, values, order and the stopping line are
 * compared together.
 */
#include <gtest/gtest.h>

#include "core/paths/detail/dotenv_parser.h"

namespace hesk::core::detail {
namespace {

// The brackets make stray blanks in a value visible. Assignments before a bad line stay in the
// output, as in A=[1];stop@2.
std::string render(const DotenvParse& parse) {
  std::string out;
  for (const auto& a : parse.assignments) out += a.name + "=[" + a.value + "];";
  if (parse.bad_line) out += "stop@" + std::to_string(*parse.bad_line);
  return out;
}

TEST(DotenvParser, ReadsTheDialect) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Line numbers start at 1, and an unterminated quote is reported at the line that opens it. A #
  // starts a comment only after a blank, so x#y stays whole. An unknown escape such as \d keeps
  // its backslash. The byte-order mark is a separate literal because the A after it would be read
  // as another hex digit.
  const Case cases[] = {
      {"bare value trimmed", "A = one two  \n", "A=[one two];"},
      {"comments and blank lines", "# note\n\n  # indented\nA=1\n", "A=[1];"},
      {"inline comment after blank", "A=x #c\nB=x#y\n", "A=[x];B=[x#y];"},
      {"export prefix", "export A=1\nexported=2\n", "A=[1];exported=[2];"},
      {"double quotes with escapes", "A=\"a\\nb \\\"q\\\" \\\\ \\d\" # c\n", "A=[a\nb \"q\" \\ \\d];"},
      {"single quotes literal", "A='x \\n $B' \n", "A=[x \\n $B];"},
      {"empty values", "A=\nB=\"\"\n", "A=[];B=[];"},
      {"crlf line ends", "A=1\r\nB=2\r\n", "A=[1];B=[2];"},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "A=1",
       "A=[1];"},
      {"no substitution", "A=${HOME}/x", "A=[${HOME}/x];"},
      {"bad line stops the file", "A=1\nnot an assignment\nB=2\n", "A=[1];stop@2"},
      {"unterminated quote stops", "A=1\nB=\"open\nC=3\n", "A=[1];stop@2"},
      {"text after closing quote stops", "A='x' y\nB=2\n", "stop@1"},
      {"name must start with a letter", "1A=2\n", "stop@1"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(parse_dotenv(c.text)), c.expected) << c.name;
}

}  // namespace
}  // namespace hesk::core::detail
