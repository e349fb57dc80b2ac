/*
 * Feeds byte chunks to split_stream_lines and checks what each call returns and what stays in the
 * caller's buffer. A table drives the first test, with render() turning each result into text so
 * that line lists and errors compare alike. The second test looks at the error's position and
 * message directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lines/stream_lines.h"
#include "support/base/text.h"

namespace hesk::core {
namespace {

// What one call answered: its lines in quotes, or the error's line and position.
std::string render(const std::expected<std::vector<std::string>, StreamLineError>& result) {
  if (!result) {
    return "error " + support::debug_quote(result.error().line_bytes) + "@" +
           std::to_string(result.error().valid_up_to);
  }
  std::string out = "[";
  for (const std::string& line : *result) {
    // Past the opening bracket, something has already been written, because even an empty line
    // adds its two quotes.
    if (out.size() > 1) out += ",";
    out += support::debug_quote(line);
  }
  return out + "]";
}

TEST(StreamLines, ChunkingsGiveTheirLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> calls;  // render() of each call
    std::string left;                // the buffer at the end
  };
  // The invalid-byte cases pin the position: in "b\xFFx" one good byte comes first, so it is 1; in
  // "\xC3\x28" the lead byte lacks its continuation, so it is 0.
  const Case cases[] = {
      {"no line feed only grows the buffer", {"data: x", "yz"}, {"[]", "[]"}, "data: xyz"},
      {"two lines and half of a third", {"a\nb\nhal", "f\n"}, {"[\"a\",\"b\"]", "[\"half\"]"}, ""},
      {"carriage return stays", {"event: x\r\n"}, {"[\"event: x\\r\"]"}, ""},
      {"empty lines", {"a\n\n\nb"}, {"[\"a\",\"\",\"\"]"}, "b"},
      {"line feed alone in a chunk", {"abc", "\n", "\n"}, {"[]", "[\"abc\"]", "[\"\"]"}, ""},
      {"character split across chunks", {"caf\xC3", "\xA9\n"}, {"[]", "[\"caf\xC3\xA9\"]"}, ""},
      {"four-byte character split three ways",
       {"\xF0\x9F", "\x98", "\x80!\n"},
       {"[]", "[]", "[\"\xF0\x9F\x98\x80!\"]"},
       ""},
      {"empty chunk", {"", "x"}, {"[]", "[]"}, "x"},
      {"bad line loses the lines before it in that call",
       {"ok\nb\xFFx\nnext\npart"},
       {"error \"b\\x{ff}x\"@1"},
       "next\npart"},
      {"lines after a bad line come with the next call",
       {"b\xFF\nnext\npart", "\n"},
       {"error \"b\\x{ff}\"@1", "[\"next\",\"part\"]"},
       ""},
      {"earlier calls keep their lines", {"ok\n", "\xC3\x28\n"}, {"[\"ok\"]", "error \"\\x{c3}(\"@0"}, ""},
  };
  for (const Case& c : cases) {
    // One buffer serves all chunks of a case, since an unfinished line must carry over to the next
    // call.
    std::string buffer;
    std::vector<std::string> calls;
    for (const std::string& chunk : c.chunks) calls.push_back(render(split_stream_lines(buffer, chunk)));
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(buffer, c.left) << c.name;
  }
}

TEST(StreamLines, ErrorMessageNamesThePosition) {
  std::string buffer;
  // The line is six bytes without its line feed, and the first three are valid, hence "byte 3 of
  // 6".
  auto result = split_stream_lines(buffer, "abc\xFF\xFEx\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().valid_up_to, 3u);
  EXPECT_NE(result.error().message().find("byte 3 of 6"), std::string::npos) << result.error().message();
}

}  // namespace
}  // namespace hesk::core
